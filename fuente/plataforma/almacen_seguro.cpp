#include "plataforma/almacen_seguro.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "plataforma/archivos.h"
#include "plataforma/bus_sesion.h"
#include "plataforma/error_plataforma.h"
#include "plataforma/registro.h"

namespace quorvia::plataforma {

namespace {

constexpr const char* kNombreEsquema = "com.quorvia.desktop.drive";
constexpr const char* kCuenta = "clave";
constexpr const char* kEtiqueta = "Quorvia Drive";
constexpr const char* kArchivoSinServicio = ".clave-sin-llavero";
constexpr const char* kMarcaBorradoPendiente = ".clave-por-borrar";

// Items are written with our schema name and found by their attributes alone,
// so an item that an administrator or a test stored with another tool (for
// instance `secret-tool store ... grupo <group> cuenta clave`) is read and
// deleted too. Writing with our schema replaces our own item in place.
SecretSchema hacerEsquema(SecretSchemaFlags banderas) {
  SecretSchema s{};
  s.name = kNombreEsquema;
  s.flags = banderas;
  s.attributes[0] = {"grupo", SECRET_SCHEMA_ATTRIBUTE_STRING};
  s.attributes[1] = {"cuenta", SECRET_SCHEMA_ATTRIBUTE_STRING};
  return s;
}

const SecretSchema* esquemaEscritura() {
  static const SecretSchema instancia = hacerEsquema(SECRET_SCHEMA_NONE);
  return &instancia;
}

const SecretSchema* esquemaBusqueda() {
  static const SecretSchema instancia = hacerEsquema(SECRET_SCHEMA_DONT_MATCH_NAME);
  return &instancia;
}

struct LiberarError {
  void operator()(GError* e) const { g_error_free(e); }
};
using Error = std::unique_ptr<GError, LiberarError>;

// An error from the D-Bus or I/O layer means the service did not answer (not
// reachable, not activatable, no reply). An error of the service itself, or a
// cancelled prompt, is its answer: a refusal, not a reason to leave the store.
bool servicioAusente(const GError* error) {
  if (error->domain == SECRET_ERROR) return false;
  if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED) return false;
  return true;
}

void avisarSinServicio(const std::string& motivo) {
  static std::atomic<bool> avisado{false};
  if (avisado.exchange(true)) return;
  auto archivo = archivoClaveSinServicio();
  CanalRegistro("com.quorvia.desktop.drive", "sesion")
      .defecto("Secret Service no disponible (" + motivo + "); la clave se guarda en el archivo " +
               (archivo ? archivo->string() : std::string("(sin contenedor)")) + " (modo 0600)");
}

std::optional<std::string> leerClaveDelArchivo() {
  auto archivo = archivoClaveSinServicio();
  if (!archivo) return std::nullopt;
  int fd = open(archivo->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  // Whoever made it, it stays readable by its owner only.
  fchmod(fd, 0600);
  auto clave = leerDescriptor(fd);
  close(fd);
  if (!clave || clave->empty()) return std::nullopt;
  return clave;
}

// Atomic replace of a file readable by its owner only, so a reader sees the old
// or the new password, never part of one.
bool guardarArchivo(const std::string& clave) {
  auto archivo = archivoClaveSinServicio();
  if (!archivo) return false;
  try {
    escribirAtomico(*archivo, clave,
                    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return true;
  } catch (const ErrorPlataforma&) {
    return false;
  }
}

CanalRegistro canalSesion() { return CanalRegistro("com.quorvia.desktop.drive", "sesion"); }

// False when a file that is there could not be removed (and says so).
bool borrarArchivo() {
  auto archivo = archivoClaveSinServicio();
  if (!archivo || unlink(archivo->c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return true;
  canalSesion().error("No se pudo borrar el archivo de la clave " + archivo->string() + ": " +
                      std::strerror(errno));
  return false;
}

std::optional<std::filesystem::path> marcaBorradoPendiente() {
  auto contenedor = Ubicaciones::contenedorGrupo();
  if (!contenedor) return std::nullopt;
  return *contenedor / kMarcaBorradoPendiente;
}

bool hayBorradoPendiente() {
  auto marca = marcaBorradoPendiente();
  struct stat estado {};
  return marca && stat(marca->c_str(), &estado) == 0;
}

// The service could not remove the item: say so, and leave the removal for
// the next call that reaches it.
void anotarBorradoPendiente(const std::string& motivo) {
  auto marca = marcaBorradoPendiente();
  bool anotado = false;
  if (marca) {
    try {
      escribirAtomico(*marca, "",
                      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      anotado = true;
    } catch (const ErrorPlataforma&) {
    }
  }
  canalSesion().error("No se pudo borrar la clave del Secret Service (" + motivo + "); " +
                      (anotado ? "se borrará en el próximo inicio con el servicio"
                               : "tampoco se pudo anotar para el próximo inicio"));
}

// Removes our item from the service; the reason when it could not.
std::optional<std::string> borrarDelServicio(const std::string& grupo) {
  if (!hayBusDeSesion()) return "sin bus de sesión";
  GError* crudo = nullptr;
  secret_password_clear_sync(esquemaBusqueda(), nullptr, &crudo, "grupo", grupo.c_str(), "cuenta",
                             kCuenta, nullptr);
  Error error(crudo);
  if (error) return std::string(error->message);
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> archivoClaveSinServicio() {
  auto contenedor = Ubicaciones::contenedorGrupo();
  if (!contenedor) return std::nullopt;
  return *contenedor / kArchivoSinServicio;
}

AlmacenSeguro& AlmacenSeguro::compartido() {
  static auto* instancia = new AlmacenLlavero;
  return *instancia;
}

AlmacenLlavero::AlmacenLlavero(std::string grupo) : grupo_(std::move(grupo)) {}

void AlmacenLlavero::completarBorradoPendiente() {
  if (!hayBorradoPendiente() || !hayBusDeSesion()) return;
  if (borrarDelServicio(grupo_)) return;  // still out of reach: the marker stays
  if (auto marca = marcaBorradoPendiente()) unlink(marca->c_str());
  canalSesion().defecto("Borrada del Secret Service la clave que quedó pendiente de borrar");
}

std::optional<std::string> AlmacenLlavero::leer() {
  completarBorradoPendiente();
  // A password in the file is the one saved last (see the header).
  if (auto delArchivo = leerClaveDelArchivo()) return delArchivo;
  if (!hayBusDeSesion()) {
    avisarSinServicio("sin bus de sesión");
    return std::nullopt;
  }
  GError* crudo = nullptr;
  gchar* clave = secret_password_lookup_sync(esquemaBusqueda(), nullptr, &crudo, "grupo",
                                             grupo_.c_str(), "cuenta", kCuenta, nullptr);
  Error error(crudo);
  if (clave != nullptr) {
    std::string resultado(clave);
    secret_password_free(clave);
    if (!resultado.empty()) return resultado;
  }
  if (error && servicioAusente(error.get())) avisarSinServicio(error->message);
  return std::nullopt;
}

bool AlmacenLlavero::guardar(const std::string& clave) {
  completarBorradoPendiente();
  if (!hayBusDeSesion()) {
    avisarSinServicio("sin bus de sesión");
    return guardarArchivo(clave);
  }
  GError* crudo = nullptr;
  gboolean guardado = secret_password_store_sync(esquemaEscritura(), SECRET_COLLECTION_DEFAULT,
                                                 kEtiqueta, clave.c_str(), nullptr, &crudo, "grupo",
                                                 grupo_.c_str(), "cuenta", kCuenta, nullptr);
  Error error(crudo);
  if (guardado) {
    // The service holds it now: no copy stays on disk. A copy that stays
    // would be read instead of this password, so then the save has failed.
    return borrarArchivo();
  }
  if (error && servicioAusente(error.get())) {
    avisarSinServicio(error->message);
    return guardarArchivo(clave);
  }
  return false;
}

void AlmacenLlavero::borrar() {
  borrarArchivo();
  if (const auto motivo = borrarDelServicio(grupo_)) {
    anotarBorradoPendiente(*motivo);
    return;
  }
  if (auto marca = marcaBorradoPendiente()) unlink(marca->c_str());
}

}  // namespace quorvia::plataforma
