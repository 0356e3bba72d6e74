#include "plataforma/preferencias.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <system_error>

#include "plataforma/archivos.h"
#include "plataforma/error_plataforma.h"
#include "plataforma/ubicaciones.h"
#include "plataforma/utf8.h"

namespace json = boost::json;

namespace quorvia::plataforma {

namespace {

// How a read of the suite's file went.
enum class Lectura { correcta, ausente, corrupta, fallida };

struct Contenido {
  Lectura estado = Lectura::ausente;
  json::object objeto;
  std::optional<ErrorPlataforma> error;  // with `fallida`
};

// Reads the whole file in one go. Writers replace it by rename, so the open
// descriptor sees one complete version, never a mix.
Contenido leerSuite(const std::filesystem::path& archivo) {
  Contenido contenido;
  std::optional<std::string> texto;
  try {
    texto = leerSiExiste(archivo);
  } catch (const ErrorPlataforma& error) {
    contenido.estado = Lectura::fallida;
    contenido.error = error;
    return contenido;
  }
  if (!texto) return contenido;
  json::error_code error;
  json::value valor = json::parse(*texto, error);
  if (error || !valor.is_object()) {
    contenido.estado = Lectura::corrupta;
    return contenido;
  }
  contenido.estado = Lectura::correcta;
  contenido.objeto = std::move(valor.as_object());
  return contenido;
}

// The suite's keys for a typed read; a file that is there but cannot be read
// now is that failure, never a suite without keys.
json::object leerParaConsulta(const std::filesystem::path& archivo) {
  auto contenido = leerSuite(archivo);
  if (contenido.error) throw *contenido.error;
  return std::move(contenido.objeto);
}

const json::value* buscar(const json::object& objeto, std::string_view clave) {
  return objeto.if_contains(clave);
}

json::value aJson(const ValorPreferencia& valor) {
  return std::visit(
      [](const auto& v) -> json::value {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return json::string(v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v;
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          json::array arreglo;
          for (const auto& texto : v) arreglo.emplace_back(json::string(texto));
          return arreglo;
        } else {
          json::object objeto;
          for (const auto& [clave, entero] : v) objeto[clave] = entero;
          return objeto;
        }
      },
      valor);
}

// Holds the suite's advisory lock (flock on "<file>.lock", kept beside it and
// never deleted, so every writer locks the same inode).
class CerrojoSuite {
 public:
  explicit CerrojoSuite(const std::filesystem::path& archivo) {
    auto ruta = archivo;
    ruta += ".lock";
    fd_ = open(ruta.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~CerrojoSuite() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock
  }
  CerrojoSuite(const CerrojoSuite&) = delete;
  CerrojoSuite& operator=(const CerrojoSuite&) = delete;
  bool tomado() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Whole-file replace (temporary file, fsync, rename, fsync of the directory),
// readable by the owner only.
bool reemplazar(const std::filesystem::path& archivo, std::string_view datos) {
  try {
    escribirAtomico(archivo, datos,
                    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return true;
  } catch (const ErrorPlataforma&) {
    return false;
  }
}

// Read, change, replace, all under the suite's lock so that two writers (in
// any process) never lose each other's keys.
template <typename Cambio>
bool modificar(const std::filesystem::path& archivo, Cambio&& cambio) {
  std::error_code error;
  std::filesystem::create_directories(archivo.parent_path(), error);
  if (error) return false;
  CerrojoSuite cerrojo(archivo);
  if (!cerrojo.tomado()) return false;
  auto contenido = leerSuite(archivo);
  switch (contenido.estado) {
    case Lectura::correcta:
    case Lectura::ausente:
      break;
    case Lectura::fallida:
      // Unreadable but present: writing would drop every key we cannot see.
      return false;
    case Lectura::corrupta: {
      // A corrupt suite reads as empty and is replaced by this write; its bytes
      // are kept beside it as "<file>.corrupto" (the latest one) so nothing is
      // lost for good. Without that copy we do not replace it.
      auto copia = archivo;
      copia += ".corrupto";
      std::filesystem::copy_file(archivo, copia, std::filesystem::copy_options::overwrite_existing,
                                 error);
      if (error) return false;
      break;
    }
  }
  if (!cambio(contenido.objeto)) return true;  // nothing to change
  return reemplazar(archivo, json::serialize(contenido.objeto));
}

}  // namespace

Preferencias::Preferencias(std::filesystem::path archivo) : archivo_(std::move(archivo)) {}

Preferencias Preferencias::grupo() { return Preferencias(Ubicaciones::suiteGrupo()); }

Preferencias Preferencias::suite(std::string_view nombre) {
  return Preferencias(Ubicaciones::suitePreferencias(nombre));
}

std::optional<std::string> Preferencias::texto(std::string_view clave) const {
  const auto objeto = leerParaConsulta(archivo_);
  const auto* valor = buscar(objeto, clave);
  if (valor == nullptr || !valor->is_string()) return std::nullopt;
  return std::string(valor->get_string());
}

std::optional<std::int64_t> Preferencias::entero(std::string_view clave) const {
  const auto objeto = leerParaConsulta(archivo_);
  const auto* valor = buscar(objeto, clave);
  // Only a JSON integer that fits in 64 signed bits: 1.5, true, "3" and 2^63 are not.
  if (valor == nullptr || !valor->is_int64()) return std::nullopt;
  return valor->as_int64();
}

std::optional<bool> Preferencias::booleano(std::string_view clave) const {
  const auto objeto = leerParaConsulta(archivo_);
  const auto* valor = buscar(objeto, clave);
  if (valor == nullptr || !valor->is_bool()) return std::nullopt;
  return valor->as_bool();
}

std::optional<std::vector<std::string>> Preferencias::textos(std::string_view clave) const {
  const auto objeto = leerParaConsulta(archivo_);
  const auto* valor = buscar(objeto, clave);
  if (valor == nullptr || !valor->is_array()) return std::nullopt;
  std::vector<std::string> resultado;
  for (const auto& elemento : valor->get_array()) {
    if (!elemento.is_string()) return std::nullopt;  // whole or nothing
    resultado.emplace_back(elemento.get_string());
  }
  return resultado;
}

std::optional<DiccionarioEnteros> Preferencias::enteros(std::string_view clave) const {
  const auto objeto = leerParaConsulta(archivo_);
  const auto* valor = buscar(objeto, clave);
  if (valor == nullptr || !valor->is_object()) return std::nullopt;
  DiccionarioEnteros resultado;
  for (const auto& miembro : valor->get_object()) {
    if (!miembro.value().is_int64()) return std::nullopt;  // whole or nothing
    resultado.emplace(std::string(miembro.key()), miembro.value().get_int64());
  }
  return resultado;
}

namespace {

bool textosUtf8(const ValorPreferencia& valor) {
  if (const auto* texto = std::get_if<std::string>(&valor)) return esUtf8Valido(*texto);
  if (const auto* lista = std::get_if<std::vector<std::string>>(&valor)) {
    for (const auto& t : *lista) {
      if (!esUtf8Valido(t)) return false;
    }
  }
  if (const auto* mapa = std::get_if<DiccionarioEnteros>(&valor)) {
    for (const auto& [clave, entero] : *mapa) {
      if (!esUtf8Valido(clave)) return false;
    }
  }
  return true;
}

}  // namespace

bool Preferencias::contiene(std::string_view clave) const {
  return buscar(leerParaConsulta(archivo_), clave) != nullptr;
}

bool Preferencias::poner(std::string_view clave, const ValorPreferencia& valor) {
  // Text that is not UTF-8 would make the whole file unreadable JSON, and with
  // it every other key: such a value is refused, not written.
  if (!esUtf8Valido(clave) || !textosUtf8(valor)) return false;
  auto nuevo = aJson(valor);
  return modificar(archivo_, [&](json::object& objeto) {
    objeto[clave] = std::move(nuevo);
    return true;
  });
}

bool Preferencias::quitar(std::string_view clave) {
  return modificar(archivo_, [&](json::object& objeto) { return objeto.erase(clave) > 0; });
}

}  // namespace quorvia::plataforma
