/*
 * Publishes the host's status as a JSON object holding its pid and its list of domain states, and
 * reads such a file back. The reader accepts the file only when the pid is an int64 that fits
 * pid_t and names a live process; it skips any domain entry that estadoDesdeJson rejects.
 * PublicadorEstado polls its source on its own thread and rewrites the file only when the
 * serialized text differs from the last successful write. Its destructor stops and joins that
 * thread before removing the file.
 */
#include "anfitrion/ArchivoEstado.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/json.hpp>

#include "anfitrion/EstadoJson.h"
#include "anfitrion/Registro.h"
#include "plataforma/archivos.h"
#include "plataforma/error_plataforma.h"
#include "plataforma/ubicaciones.h"

namespace quorvia::anfitrion {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// kill with signal 0 only checks the target. Success, or EPERM for a process owned by someone
// else, both mean the process exists. Zero and negative values are refused because kill would then
// address process groups.
bool procesoVivo(pid_t pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

void escribir(const fs::path& archivo, const std::string& texto) {
  const fs::path directorio = archivo.parent_path();
  std::error_code error;
  fs::create_directories(directorio, error);
  if (error) throw plataforma::errorPosix(error.value(), "no se pudo crear " + directorio.string());
  ::chmod(directorio.c_str(), 0700);
  plataforma::escribirAtomico(archivo, texto, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace

std::optional<fs::path> rutaArchivoEstado() {
  const auto ejecucion = plataforma::Ubicaciones::ejecucion();
  if (!ejecucion) return std::nullopt;
  return *ejecucion / "quorvia-anfitrion" / "estado.json";
}

std::string documentoEstado(pid_t pid, const std::vector<EstadoDominio>& dominios) {
  json::array lista;
  for (const auto& d : dominios) lista.push_back(estadoAJson(d));
  return json::serialize(json::object{{"pid", static_cast<std::int64_t>(pid)}, {"dominios", lista}});
}

std::optional<EstadoPublicado> leerEstadoPublicado(const fs::path& archivo) {
  const auto texto = plataforma::leerArchivo(archivo);
  if (!texto) return std::nullopt;
  boost::system::error_code error;
  const json::value valor = json::parse(*texto, error);
  if (error || !valor.is_object()) return std::nullopt;
  const auto& o = valor.as_object();
  const auto* pid = o.if_contains("pid");
  if (pid == nullptr || !pid->is_int64()) return std::nullopt;
  EstadoPublicado e;
  e.pid = static_cast<pid_t>(pid->as_int64());
  // Rejects values that do not survive the narrowing: with a 32-bit pid_t, 4294967297 becomes 1
  // and fails the comparison.
  if (static_cast<std::int64_t>(e.pid) != pid->as_int64() || !procesoVivo(e.pid)) return std::nullopt;
  if (const auto* d = o.if_contains("dominios"); d != nullptr && d->is_array()) {
    for (const auto& v : d->as_array()) {
      if (auto dominio = estadoDesdeJson(v)) e.dominios.push_back(std::move(*dominio));
    }
  }
  return e;
}

PublicadorEstado::PublicadorEstado(fs::path archivo, Fuente fuente,
                                   std::chrono::milliseconds intervalo)
    : archivo_(std::move(archivo)), fuente_(std::move(fuente)), intervalo_(intervalo) {
  hilo_ = std::thread([this] { bucle(); });
}

PublicadorEstado::~PublicadorEstado() {
  {
    std::lock_guard l(cerrojo_);
    parar_ = true;
  }
  despertar_.notify_all();
  hilo_.join();
  std::error_code ignorado;
  // Removed only after the join, so the thread cannot write it back afterwards.
  fs::remove(archivo_, ignorado);
}

void PublicadorEstado::bucle() {
  std::string escrito;
  bool avisado = false;
  while (true) {
    try {
      const std::string texto = documentoEstado(::getpid(), fuente_());
      // On a failed write, escrito keeps the old text, so the next round tries again even if the
      // states did not change.
      if (texto != escrito) {
        escribir(archivo_, texto);
        escrito = texto;
        avisado = false;
      }
    } catch (const std::exception& e) {
      // Told once until a write works again: the status is not worth a flood.
      if (!avisado) registro().error(std::string("No se pudo escribir el estado: ") + e.what());
      avisado = true;
    }
    std::unique_lock l(cerrojo_);
    if (despertar_.wait_for(l, intervalo_, [this] { return parar_; })) return;
  }
}

}  // namespace quorvia::anfitrion
