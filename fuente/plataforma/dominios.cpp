/*
 * Keeps a JSON registry of file provider domains and tells a host process about changes over a
 * Unix socket. Every change goes through modificarRegistro: it creates the folder, takes an flock
 * on a sibling lock file, reads and validates the registry with leerRegistro, and applies the
 * change. It rewrites the file with escribirAtomico only when the change reports that it altered
 * something. Readers such as para, getDomains and getUserVisibleURL read without the lock and rely
 * on the atomic replace to see a whole file. Each signal is one JSON object per line, sent on a
 * new connection.
 */
#include "plataforma/dominios.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "plataforma/archivos.h"
#include "plataforma/ubicaciones.h"

namespace quorvia::plataforma {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kVariableExtension = "QUORVIA_EXTENSION";
constexpr const char* kArchivoExtension = "OrvelDriveExtension.so";
constexpr const char* kNombreEnchufe = "quorvia-drive.sock";
// A host that accepts but does not read must not hold a caller for ever.
constexpr int kLimiteEnvioSegundos = 10;


std::optional<fs::path> ejecutableEnCurso() {
  std::error_code error;
  // On Linux /proc/self/exe is a symlink to the running binary; any error reading it gives none.
  auto ruta = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return ruta;
}

std::optional<fs::path> extensionEsperada() {
  const char* dada = std::getenv(kVariableExtension);
  if (dada != nullptr && dada[0] != '\0') return fs::path(dada);
  const auto ejecutable = ejecutableEnCurso();
  if (!ejecutable) return std::nullopt;
  // For an executable at /opt/q/bin/app this gives /opt/q/lib/quorvia/<extension file>, with the
  // ".." folded away by lexically_normal.
  return (ejecutable->parent_path() / ".." / "lib" / "quorvia" / kArchivoExtension)
      .lexically_normal();
}

// The drive's folder name from the display name: one path component.
std::string nombreCarpeta(const DominioArchivos& dominio) {
  // Slashes become dashes so the name stays one path component, turning "Work/Home" into
  // "Work-Home". An empty name, ".", or ".." would not name a child folder, so the identifier is
  // used instead.
  std::string nombre = dominio.displayName;
  std::replace(nombre.begin(), nombre.end(), '/', '-');
  if (nombre.empty() || nombre == "." || nombre == "..") nombre = dominio.identifier;
  return nombre;
}

ErrorPlataforma registroCorrupto(const fs::path& archivo, const std::string& motivo) {
  return ErrorPlataforma(
      kDominioCocoa, codigo_cocoa::datosCorruptos,
      "El registro de dominios " + archivo.string() + " no es válido: " + motivo);
}

// The registry as stored; a missing file is an empty registry. Anything we
// could not rewrite without losing what a person put there is an error.
json::object leerRegistro(const fs::path& archivo) {
  std::error_code error;
  // exists sets an error instead of returning false when the path cannot be checked. That case
  // throws rather than being taken for an empty registry.
  if (!fs::exists(archivo, error)) {
    if (error) throw errorPosix(error.value(), "registro de dominios " + archivo.string());
    return {};
  }
  const auto contenido = leerArchivo(archivo);
  // The code falls back to EIO when errno is zero, so the thrown error never carries code zero.
  if (!contenido) throw errorPosix(errno ? errno : EIO, "registro de dominios " + archivo.string());
  boost::system::error_code ec;
  json::value valor = json::parse(*contenido, ec);
  if (ec) throw registroCorrupto(archivo, ec.message());
  if (!valor.is_object()) throw registroCorrupto(archivo, "no es un objeto");
  auto& objeto = valor.as_object();
  if (const auto* dominios = objeto.if_contains("dominios")) {
    if (!dominios->is_array()) throw registroCorrupto(archivo, "\"dominios\" no es una lista");
    // Every entry must be an object with a string identifier. The lookups below call as_object and
    // at("identifier") without checking, and they depend on this.
    for (const auto& entrada : dominios->as_array()) {
      const auto* id =
          entrada.is_object() ? entrada.as_object().if_contains("identifier") : nullptr;
      if (id == nullptr || !id->is_string()) {
        throw registroCorrupto(archivo, "un dominio sin \"identifier\"");
      }
    }
  }
  if (const auto* deshabilitados = objeto.if_contains("deshabilitados")) {
    if (!deshabilitados->is_array()) {
      throw registroCorrupto(archivo, "\"deshabilitados\" no es una lista");
    }
  }
  return std::move(objeto);
}

std::string textoDe(const json::object& o, std::string_view clave) {
  const auto* v = o.if_contains(clave);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

const json::object* buscarEntrada(const json::object& registro, std::string_view identificador) {
  const auto* dominios = registro.if_contains("dominios");
  if (dominios == nullptr) return nullptr;
  for (const auto& entrada : dominios->as_array()) {
    if (entrada.as_object().at("identifier").as_string() == identificador)
      return &entrada.as_object();
  }
  return nullptr;
}

bool deshabilitado(const json::object& registro, std::string_view identificador) {
  const auto* lista = registro.if_contains("deshabilitados");
  if (lista == nullptr) return false;
  const auto& a = lista->as_array();
  return std::any_of(a.begin(), a.end(), [&](const json::value& v) {
    return v.is_string() && v.get_string() == identificador;
  });
}

// The registry's advisory lock (flock on "dominios.json.lock", never deleted,
// so every writer locks the same inode).
class CerrojoRegistro {
 public:
  explicit CerrojoRegistro(const fs::path& archivo) {
    auto ruta = archivo;
    ruta += ".lock";
    // The lock file is created if it is missing and stays open for the lock's lifetime. The flock
    // is released when the destructor closes the descriptor.
    fd_ = open(ruta.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw errorPosix(errno, "cerrojo del registro de dominios");
    // Blocks until any other holder releases the lock; only an interrupted wait is retried.
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        const int e = errno;
        close(fd_);
        throw errorPosix(e, "cerrojo del registro de dominios");
      }
    }
  }
  ~CerrojoRegistro() { close(fd_); }
  CerrojoRegistro(const CerrojoRegistro&) = delete;
  CerrojoRegistro& operator=(const CerrojoRegistro&) = delete;

 private:
  int fd_ = -1;
};

// Read, change and replace the registry under its lock.
template <typename Cambio>
void modificarRegistro(const fs::path& archivo, Cambio&& cambio) {
  std::error_code error;
  // The parent is created first, so the lock file and the registry can be made when their folder
  // does not exist yet.
  fs::create_directories(archivo.parent_path(), error);
  if (error) throw errorPosix(error.value(), "directorio del registro de dominios");
  CerrojoRegistro cerrojo(archivo);
  json::object registro = leerRegistro(archivo);
  // A change that returns false leaves the file untouched, so an unchanged registry is never
  // rewritten.
  if (!cambio(registro)) return;
  escribirAtomico(archivo, json::serialize(registro));
}

}  // namespace

ErrorPlataforma errorFileProvider(long codigo, std::string descripcion) {
  return ErrorPlataforma(kDominioFileProvider, codigo, std::move(descripcion));
}

UbicacionesGestor UbicacionesGestor::delUsuario() {
  UbicacionesGestor u;
  u.registro = Ubicaciones::registroDominios();
  u.extension = extensionEsperada();
  if (auto ejecucion = Ubicaciones::ejecucion()) u.enchufe = *ejecucion / kNombreEnchufe;
  u.casa = Ubicaciones::casa();
  return u;
}

std::optional<GestorArchivos> GestorArchivos::para(const DominioArchivos& dominio,
                                                   const UbicacionesGestor& u) {
  // Any registry error, a corrupt file included, is treated as the domain not being registered.
  try {
    if (buscarEntrada(leerRegistro(u.registro), dominio.identifier) == nullptr) return std::nullopt;
  } catch (const ErrorPlataforma&) {
    return std::nullopt;
  }
  return GestorArchivos(dominio, u);
}

void GestorArchivos::add(const DominioArchivos& dominio, const UbicacionesGestor& u) {
  std::error_code error;
  // The extension must exist as a regular file before the registry is touched, so a missing
  // extension adds nothing.
  if (!u.extension || !fs::is_regular_file(*u.extension, error)) {
    throw errorFileProvider(codigo_file_provider::extensionNoEncontrada,
                            "No se encontró la extensión del proveedor de archivos" +
                                (u.extension ? " en " + u.extension->string() : std::string()));
  }
  bool desactivado = false;
  // desactivado is recorded inside the locked change but thrown only after the registry is
  // written. A disabled domain is therefore still added or renamed, and the caller then gets
  // dominioDeshabilitado.
  modificarRegistro(u.registro, [&](json::object& registro) {
    desactivado = deshabilitado(registro, dominio.identifier);
    auto& dominios = registro["dominios"];
    if (!dominios.is_array()) dominios = json::array();
    for (auto& entrada : dominios.as_array()) {
      auto& o = entrada.as_object();
      if (o.at("identifier").as_string() != dominio.identifier) continue;
      // When the name is the same, this returns false and nothing is rewritten. Otherwise only
      // displayName changes, and the stored "carpeta" keeps its first value.
      if (textoDe(o, "displayName") == dominio.displayName) return false;
      o["displayName"] = dominio.displayName;
      return true;
    }
    json::object nueva;
    nueva["identifier"] = dominio.identifier;
    nueva["displayName"] = dominio.displayName;
    // The folder is fixed when the entry is first made, as u.casa / nombreCarpeta at that moment.
    nueva["carpeta"] = (u.casa / nombreCarpeta(dominio)).string();
    dominios.as_array().push_back(std::move(nueva));
    return true;
  });
  if (desactivado) {
    throw errorFileProvider(codigo_file_provider::dominioDeshabilitado,
                            "El usuario deshabilitó el dominio " + dominio.identifier);
  }
}

void GestorArchivos::remove(const DominioArchivos& dominio, const UbicacionesGestor& u) {
  modificarRegistro(u.registro, [&](json::object& registro) {
    auto* dominios = registro.if_contains("dominios");
    if (dominios == nullptr) return false;
    auto& a = dominios->as_array();
    const auto antes = a.size();
    // Every entry with the identifier is erased, duplicates included. The size comparison decides
    // whether the file is rewritten, so removing an unknown domain writes nothing.
    for (auto it = a.begin(); it != a.end();) {
      it =
          it->as_object().at("identifier").as_string() == dominio.identifier ? a.erase(it) : it + 1;
    }
    return a.size() != antes;
  });
}

std::vector<DominioArchivos> GestorArchivos::getDomains(const UbicacionesGestor& u) {
  const json::object registro = leerRegistro(u.registro);
  std::vector<DominioArchivos> lista;
  if (const auto* dominios = registro.if_contains("dominios")) {
    for (const auto& entrada : dominios->as_array()) {
      const auto& o = entrada.as_object();
      DominioArchivos d;
      d.identifier = std::string(o.at("identifier").as_string());
      d.displayName = textoDe(o, "displayName");
      // A domain is enabled unless its identifier is in "deshabilitados". An identifier listed
      // there with no entry in "dominios" is not returned.
      d.userEnabled = !deshabilitado(registro, d.identifier);
      lista.push_back(std::move(d));
    }
  }
  return lista;
}

fs::path GestorArchivos::getUserVisibleURL(std::string_view identificador) const {
  const json::object registro = leerRegistro(u_.registro);
  const auto* entrada = buscarEntrada(registro, dominio_.identifier);
  // Only kIdContenedorRaiz resolves. Any other item, or a domain no longer registered, throws
  // elementoInexistente.
  if (entrada == nullptr || identificador != kIdContenedorRaiz) {
    throw errorFileProvider(codigo_file_provider::elementoInexistente,
                            "No existe el elemento " + std::string(identificador));
  }
  const std::string carpeta = textoDe(*entrada, "carpeta");
  // An absolute stored folder is returned as it is. A missing or relative one falls back to the
  // path derived from the current display name.
  if (!carpeta.empty() && carpeta.front() == '/') return carpeta;
  return u_.casa / nombreCarpeta(dominio_);
}

void GestorArchivos::signalEnumerator(std::string_view identificador) const {
  json::object mensaje;
  mensaje["senal"] = "signalEnumerator";
  mensaje["dominio"] = dominio_.identifier;
  mensaje["identificador"] = identificador;
  enviar(json::serialize(mensaje) + "\n");
}

void GestorArchivos::signalErrorResolved(const ErrorPlataforma& error) const {
  json::object mensaje;
  mensaje["senal"] = "signalErrorResolved";
  mensaje["dominio"] = dominio_.identifier;
  mensaje["errorDominio"] = error.dominio();
  mensaje["codigo"] = error.codigo();
  enviar(json::serialize(mensaje) + "\n");
}

void GestorArchivos::enviar(const std::string& linea) const {
  if (!u_.enchufe) return;
  sockaddr_un direccion{};
  direccion.sun_family = AF_UNIX;
  const std::string ruta = u_.enchufe->string();
  // sun_path must hold the path plus its terminating NUL, hence the >= check.
  if (ruta.size() >= sizeof direccion.sun_path) {
    throw errorPosix(ENAMETOOLONG, "enchufe del anfitrión " + ruta);
  }
  std::memcpy(direccion.sun_path, ruta.c_str(), ruta.size() + 1);

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw errorPosix(errno, "enchufe del anfitrión");
  // Closes the socket on every exit, including throws and the early return when nobody listens.
  struct Cierre {
    int fd;
    ~Cierre() { close(fd); }
  } cierre{fd};
  const timeval limite{kLimiteEnvioSegundos, 0};
  // With this timeout, a send blocked by a host that does not read fails after
  // kLimiteEnvioSegundos, and the error is thrown below.
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limite, sizeof limite);

  while (connect(fd, reinterpret_cast<const sockaddr*>(&direccion), sizeof direccion) != 0) {
    if (errno == EINTR) continue;
    // Nobody listens: there is no host to tell, and that is not a failure.
    if (errno == ENOENT || errno == ECONNREFUSED || errno == ENOTDIR) return;
    throw errorPosix(errno, "enchufe del anfitrión " + ruta);
  }
  const char* p = linea.data();
  std::size_t quedan = linea.size();
  while (quedan > 0) {
    // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error instead of a SIGPIPE that
    // would end the process. A partial send advances p, and the rest is sent again.
    const ssize_t n = send(fd, p, quedan, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw errorPosix(errno, "enchufe del anfitrión " + ruta);
    }
    p += n;
    quedan -= static_cast<std::size_t>(n);
  }
}

}  // namespace quorvia::plataforma
