#include "plataforma/ubicaciones.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace quorvia::plataforma {

namespace {

// A variable that is set, not empty and absolute (the XDG rule: a relative
// value is ignored as if it were unset).
std::optional<std::filesystem::path> rutaDeVariable(const char* nombre) {
  const char* valor = std::getenv(nombre);
  if (valor == nullptr || valor[0] != '/') return std::nullopt;
  return std::filesystem::path(valor);
}

std::filesystem::path casaDelUsuario() {
  if (auto ruta = rutaDeVariable("HOME")) return *ruta;
  // No HOME: the password database, as every desktop library does.
  std::vector<char> memoria(16384);
  passwd entrada{};
  passwd* resultado = nullptr;
  if (getpwuid_r(getuid(), &entrada, memoria.data(), memoria.size(), &resultado) == 0 &&
      resultado != nullptr && resultado->pw_dir != nullptr) {
    return resultado->pw_dir;
  }
  return "/";
}

// Creates every missing component with mode 0700; an existing one is left as
// it is. False when the path cannot be made a directory.
bool crearDirectorioPrivado(const std::filesystem::path& ruta) {
  struct stat estado {};
  if (stat(ruta.c_str(), &estado) == 0) return S_ISDIR(estado.st_mode);
  if (errno != ENOENT) return false;
  if (ruta.has_parent_path() && ruta.parent_path() != ruta &&
      !crearDirectorioPrivado(ruta.parent_path())) {
    return false;
  }
  if (mkdir(ruta.c_str(), 0700) == 0) return true;
  // Another process may have created it meanwhile.
  return errno == EEXIST && stat(ruta.c_str(), &estado) == 0 && S_ISDIR(estado.st_mode);
}

}  // namespace

std::filesystem::path Ubicaciones::casa() { return casaDelUsuario(); }

std::optional<std::filesystem::path> Ubicaciones::ejecucion() {
  return rutaDeVariable("XDG_RUNTIME_DIR");
}

std::string Ubicaciones::grupoApp() { return QUORVIA_GRUPO_APP; }

std::filesystem::path Ubicaciones::datos() {
  if (auto ruta = rutaDeVariable("XDG_DATA_HOME")) return *ruta;
  return casaDelUsuario() / ".local" / "share";
}

std::filesystem::path Ubicaciones::configuracion() {
  if (auto ruta = rutaDeVariable("XDG_CONFIG_HOME")) return *ruta;
  return casaDelUsuario() / ".config";
}

std::filesystem::path Ubicaciones::suitePreferencias(std::string_view suite) {
  return configuracion() / "quorvia" / "preferencias" / (std::string(suite) + ".json");
}

std::filesystem::path Ubicaciones::suiteGrupo() { return suitePreferencias(grupoApp()); }

std::optional<std::filesystem::path> Ubicaciones::contenedorGrupo() {
  auto ruta = datos() / "quorvia" / grupoApp();
  if (!crearDirectorioPrivado(ruta)) return std::nullopt;
  return ruta;
}

std::filesystem::path Ubicaciones::soporteExtension() { return datos() / "quorvia" / "extension"; }

std::filesystem::path Ubicaciones::registroDominios() {
  return datos() / "quorvia" / "dominios.json";
}

std::filesystem::path Ubicaciones::temporal() {
  if (auto ruta = rutaDeVariable("TMPDIR")) return *ruta;
  return "/tmp";
}

}  // namespace quorvia::plataforma
