/*
 * Keeps one domain's cached document contents under names derived from each identifier, keeps
 * staging copies in a separate folder, and compares files byte for byte. Replacing an identifier's
 * contents runs under one of 64 striped mutexes chosen by hashing the identifier, so two
 * identifiers can share a stripe. adoptar and enlazar both clear the replica's version mark before
 * the bytes change. adoptar then records the new version itself, while enlazar leaves that to the
 * caller holding the lock.
 */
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

}  // namespace

bool mismoContenido(const fs::path& a, const fs::path& b) {
  std::error_code e1, e2;
  // Sizes first: differing lengths, or either size lookup failing, settle it without opening
  // anything.
  if (fs::file_size(a, e1) != fs::file_size(b, e2) || e1 || e2) return false;
  const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  const int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  bool iguales = fa >= 0 && fb >= 0;
  std::vector<char> ba(1 << 18), bb(1 << 18);
  while (iguales) {
    const ssize_t na = ::read(fa, ba.data(), ba.size());
    ssize_t nb = 0;
    // Reads b until it holds as many bytes as this chunk of a, since read may return fewer; a
    // short b means differing lengths or an error.
    while (na > 0 && nb < na) {
      const ssize_t m = ::read(fb, bb.data() + nb, static_cast<size_t>(na - nb));
      if (m <= 0) break;
      nb += m;
    }
    // At end of file na is 0, so nb must be 0 too; a negative na is a read error and counts as
    // different.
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
  // Example: a hash of 130 picks stripe 130 % 64 = 2.
  return franjas_[std::hash<std::string>{}(id) % franjas_.size()];
}

CacheContenido::Bloqueo CacheContenido::bloquear(const std::string& id) const {
  return Bloqueo(franja(id));
}

fs::path CacheContenido::nuevoPreparado(const fs::path* origen) const {
  const fs::path ruta = preparados_ / plataforma::uuidAleatorio();
  // O_EXCL with a random name fails rather than reuse an existing staging file.
  const int fd = ::open(ruta.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw plataforma::errorPosix(errno, "copia de trabajo " + ruta.string());
  int error = 0;
  if (origen != nullptr) {
    const int desde = ::open(origen->c_str(), O_RDONLY | O_CLOEXEC);
    error = desde < 0 ? errno : copiarDescriptor(desde, fd);
    if (desde >= 0) ::close(desde);
    // The copy is the document the edit starts from: a pending change must
    // never name a copy a power cut could leave short.
    if (error == 0 && ::fsync(fd) != 0) error = errno;
  }
  ::close(fd);
  // Any failure here, whether from the copy or from the folder sync, unlinks the new file before
  // the error goes on.
  try {
    // error is only nonzero when origen was given, so origen is dereferenced here only in that
    // case.
    if (error != 0) throw plataforma::errorPosix(error, "copia de trabajo de " + origen->string());
    sincronizarCarpeta(preparados_);
  } catch (...) {
    ::unlink(ruta.c_str());
    throw;
  }
  return ruta;
}

fs::path CacheContenido::raizDelUsuario() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  // XDG_CACHE_HOME counts only when it is absolute; unset, empty or relative values fall back to
  // the home's .cache.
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
  if (::rename(archivo.c_str(), destino.c_str()) == 0) {
    sincronizarCarpeta(directorio_);
  } else {
    // EXDEV means another file system: the bytes are copied and the source unlinked instead. Any
    // other rename error throws with the version mark already cleared.
    if (errno != EXDEV) throw plataforma::errorPosix(errno, "mover a la caché " + destino.string());
    copiarDurable(archivo, destino);
    ::unlink(archivo.c_str());
  }
  const auto tamano = tamanoDe(destino);
  replica.marcarEnDisco(id, version, tamano);
  return tamano;
}

std::int64_t CacheContenido::enlazar(const Bloqueo& bloqueo, const std::string& id,
                                     const fs::path& archivo, Replica& replica) const {
  // The caller must hold the stripe of this very id, not just any lock.
  assert(bloqueo.owns_lock() && bloqueo.mutex() == &franja(id));
  (void)bloqueo;
  const fs::path destino = ruta(id);
  ::chmod(archivo.c_str(), 0600);
  sincronizarArchivo(archivo);
  replica.marcarEnDisco(id, std::nullopt);
  // The file is first hard-linked under a dot-prefixed random name, then renamed over the
  // destination. This way destino changes in one step and archivo keeps its own name.
  const fs::path temporal = directorio_ / ("." + plataforma::uuidAleatorio());
  if (::link(archivo.c_str(), temporal.c_str()) == 0) {
    if (::rename(temporal.c_str(), destino.c_str()) != 0) {
      const int e = errno;
      ::unlink(temporal.c_str());
      throw plataforma::errorPosix(e, "enlazar en la caché " + destino.string());
    }
    sincronizarCarpeta(directorio_);
  } else {
    // A missing source is an error; any other link failure falls back to a copy.
    if (errno == ENOENT) throw plataforma::errorPosix(errno, archivo.string());
    // Another file system (or one without hard links): a copy, and the
    // staging file stays as it is.
    copiarDurable(archivo, destino);
  }
  return tamanoDe(destino);
}

void CacheContenido::quitar(const std::string& id) const { ::unlink(ruta(id).c_str()); }

}  // namespace quorvia::anfitrion
