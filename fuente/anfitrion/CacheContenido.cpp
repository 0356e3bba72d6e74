#include "anfitrion/CacheContenido.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <system_error>

#include "anfitrion/Durabilidad.h"
#include "plataforma/cripto.h"
#include "plataforma/error_plataforma.h"
#include "plataforma/ubicaciones.h"

namespace quorvia::anfitrion {

namespace fs = std::filesystem;

namespace {

void crearPrivado(const fs::path& directorio) {
  std::error_code error;
  fs::create_directories(directorio, error);
  if (error)
    throw plataforma::errorPosix(error.value(), "caché de contenidos " + directorio.string());
  ::chmod(directorio.c_str(), 0700);
}

std::int64_t tamanoDe(const fs::path& archivo) {
  struct stat st {};
  if (::stat(archivo.c_str(), &st) != 0) throw plataforma::errorPosix(errno, archivo.string());
  return st.st_size;
}

// 0 when there is no such file.
std::int64_t tamanoSiHay(const fs::path& archivo) {
  struct stat st {};
  return ::stat(archivo.c_str(), &st) == 0 ? st.st_size : 0;
}

}  // namespace

bool mismoContenido(const fs::path& a, const fs::path& b) {
  std::error_code e1, e2;
  if (fs::file_size(a, e1) != fs::file_size(b, e2) || e1 || e2) return false;
  const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  const int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  bool iguales = fa >= 0 && fb >= 0;
  std::vector<char> ba(1 << 18), bb(1 << 18);
  while (iguales) {
    const ssize_t na = ::read(fa, ba.data(), ba.size());
    ssize_t nb = 0;
    while (na > 0 && nb < na) {
      const ssize_t m = ::read(fb, bb.data() + nb, static_cast<size_t>(na - nb));
      if (m <= 0) break;
      nb += m;
    }
    if (na < 0 || nb != std::max<ssize_t>(na, 0)) iguales = false;
    if (na <= 0) break;
    if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) iguales = false;
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return iguales;
}

CacheContenido::CacheContenido(fs::path directorio, fs::path preparados)
    : directorio_(std::move(directorio)), preparados_(std::move(preparados)) {
  crearPrivado(directorio_);
  crearPrivado(preparados_);
}

std::mutex& CacheContenido::franja(const std::string& id) const {
  return franjas_[std::hash<std::string>{}(id) % franjas_.size()];
}

CacheContenido::Bloqueo CacheContenido::bloquear(const std::string& id) const {
  return Bloqueo(franja(id));
}

fs::path CacheContenido::nuevoPreparado(const fs::path* origen) const {
  if (origen == nullptr) return copiaDe(-1, "");
  const int desde = ::open(origen->c_str(), O_RDONLY | O_CLOEXEC);
  if (desde < 0) throw plataforma::errorPosix(errno, "copia de trabajo de " + origen->string());
  try {
    auto ruta = copiaDe(desde, origen->string());
    ::close(desde);
    return ruta;
  } catch (...) {
    ::close(desde);
    throw;
  }
}

fs::path CacheContenido::nuevoPreparado(int desde) const {
  if (::lseek(desde, 0, SEEK_SET) != 0) throw plataforma::errorPosix(errno, "copia de trabajo");
  return copiaDe(desde, "");
}

fs::path CacheContenido::copiaDe(int desde, const std::string& nombre) const {
  const fs::path ruta = preparados_ / plataforma::uuidAleatorio();
  const int fd = ::open(ruta.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw plataforma::errorPosix(errno, "copia de trabajo " + ruta.string());
  int error = 0;
  if (desde >= 0) {
    error = copiarDescriptor(desde, fd);
    // The copy is the document the edit starts from: a pending change must
    // never name a copy a power cut could leave short.
    if (error == 0 && ::fsync(fd) != 0) error = errno;
  }
  ::close(fd);
  try {
    if (error != 0) throw plataforma::errorPosix(error, "copia de trabajo de " + nombre);
    sincronizarCarpeta(preparados_);
  } catch (...) {
    ::unlink(ruta.c_str());
    throw;
  }
  return ruta;
}

fs::path CacheContenido::raizDelUsuario() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  fs::path base = cache != nullptr && cache[0] == '/' ? fs::path(cache)
                                                      : plataforma::Ubicaciones::casa() / ".cache";
  return base / "quorvia" / "contenido";
}

fs::path CacheContenido::ruta(const std::string& id) const {
  // Identifiers hold any character; their digest is a safe file name.
  return directorio_ / plataforma::hexadecimal(plataforma::sha256(id));
}

std::int64_t CacheContenido::adoptar(const std::string& id, const fs::path& archivo,
                                     const std::string& version, Replica& replica) const {
  const auto bloqueo = bloquear(id);
  const fs::path destino = ruta(id);
  ::chmod(archivo.c_str(), 0600);
  sincronizarArchivo(archivo);
  // The old version's mark goes before its bytes do: a host stopped in
  // between leaves contents the replica does not vouch for, never contents
  // under another version's name.
  replica.marcarEnDisco(id, std::nullopt);
  const auto antes = tamanoSiHay(destino);
  if (::rename(archivo.c_str(), destino.c_str()) == 0) {
    sincronizarCarpeta(directorio_);
  } else {
    if (errno != EXDEV) throw plataforma::errorPosix(errno, "mover a la caché " + destino.string());
    copiarDurable(archivo, destino);
    ::unlink(archivo.c_str());
  }
  const auto tamano = tamanoDe(destino);
  replica.marcarEnDisco(id, version, tamano);
  usar(id);
  cambio(tamano - antes);
  return tamano;
}

std::int64_t CacheContenido::enlazar(const Bloqueo& bloqueo, const std::string& id,
                                     const fs::path& archivo, Replica& replica) const {
  assert(bloqueo.owns_lock() && bloqueo.mutex() == &franja(id));
  (void)bloqueo;
  const fs::path destino = ruta(id);
  ::chmod(archivo.c_str(), 0600);
  sincronizarArchivo(archivo);
  replica.marcarEnDisco(id, std::nullopt);
  const auto antes = tamanoSiHay(destino);
  const fs::path temporal = directorio_ / ("." + plataforma::uuidAleatorio());
  if (::link(archivo.c_str(), temporal.c_str()) == 0) {
    if (::rename(temporal.c_str(), destino.c_str()) != 0) {
      const int e = errno;
      ::unlink(temporal.c_str());
      throw plataforma::errorPosix(e, "enlazar en la caché " + destino.string());
    }
    sincronizarCarpeta(directorio_);
  } else {
    if (errno == ENOENT) throw plataforma::errorPosix(errno, archivo.string());
    // Another file system (or one without hard links): a copy, and the
    // staging file stays as it is.
    copiarDurable(archivo, destino);
  }
  const auto tamano = tamanoDe(destino);
  usar(id);
  cambio(tamano - antes);
  return tamano;
}

void CacheContenido::quitar(const std::string& id) const {
  const auto destino = ruta(id);
  const auto tamano = tamanoSiHay(destino);
  olvidarUso(id);
  if (::unlink(destino.c_str()) == 0) cambio(-tamano);
}

void CacheContenido::abierto(const std::string& id) {
  std::lock_guard l(abiertosM_);
  ++abiertos_[id];
}

void CacheContenido::cerrado(const std::string& id) {
  std::lock_guard l(abiertosM_);
  const auto it = abiertos_.find(id);
  if (it != abiertos_.end() && --it->second <= 0) abiertos_.erase(it);
}

bool CacheContenido::estaAbierto(const std::string& id) const {
  std::lock_guard l(abiertosM_);
  return abiertos_.count(id) != 0;
}

void CacheContenido::leido(const std::string& id) const {
  // The access time, set by hand: file systems mounted relatime or
  // noatime do not keep it for us.
  const timespec tiempos[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
  ::utimensat(AT_FDCWD, ruta(id).c_str(), tiempos, 0);
  usar(id);
}

void CacheContenido::usar(const std::string& id) const {
  std::lock_guard l(abiertosM_);
  ultimoUso_[id] = ++usos_;
}

void CacheContenido::olvidarUso(const std::string& id) const {
  std::lock_guard l(abiertosM_);
  ultimoUso_.erase(id);
}

std::uint64_t CacheContenido::ultimoUso(const std::string& id) const {
  std::lock_guard l(abiertosM_);
  const auto it = ultimoUso_.find(id);
  return it == ultimoUso_.end() ? 0 : it->second;
}

std::optional<std::int64_t> CacheContenido::desalojar(const std::string& id, Replica& replica,
                                                      const std::function<bool()>& retener) const {
  const auto bloqueo = bloquear(id);
  if (estaAbierto(id) || retener()) return std::nullopt;
  const auto destino = ruta(id);
  struct stat st {};
  if (::stat(destino.c_str(), &st) != 0) return std::nullopt;
  const std::int64_t tamano = st.st_size;
  // The mark goes first: contents the replica no longer vouches for are
  // fetched again, never served under a version they may not be.
  replica.olvidarEnDisco(id);
  if (::unlink(destino.c_str()) != 0) return std::nullopt;
  olvidarUso(id);
  cambio(-tamano);
  return tamano;
}

}  // namespace quorvia::anfitrion
