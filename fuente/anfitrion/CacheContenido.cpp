#include "anfitrion/CacheContenido.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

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

// A copy that lands under its final name only once complete.
void copiarEntero(const fs::path& origen, const fs::path& destino) {
  fs::path temporal = destino;
  temporal += ".parcial";
  std::error_code error;
  fs::copy_file(origen, temporal, fs::copy_options::overwrite_existing, error);
  if (error) throw plataforma::errorPosix(error.value(), "copiar a la caché " + destino.string());
  ::chmod(temporal.c_str(), 0600);
  if (::rename(temporal.c_str(), destino.c_str()) != 0) {
    const int e = errno;
    ::unlink(temporal.c_str());
    throw plataforma::errorPosix(e, "copiar a la caché " + destino.string());
  }
  ::unlink(origen.c_str());
}

// Copies what is left of `desde` to `hacia`; 0 or the errno.
int copiarPorPartes(int desde, int hacia) {
  std::vector<char> buf(1 << 20);
  while (true) {
    const ssize_t n = ::read(desde, buf.data(), buf.size());
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (ssize_t hecho = 0; hecho < n;) {
      const ssize_t m = ::write(hacia, buf.data() + hecho, static_cast<size_t>(n - hecho));
      if (m < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      hecho += m;
    }
  }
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

CacheContenido::CacheContenido(fs::path directorio)
    : directorio_(std::move(directorio)),
      preparados_(directorio_.parent_path().parent_path() / "preparados" / directorio_.filename()) {
  crearPrivado(directorio_);
  crearPrivado(preparados_);
}

fs::path CacheContenido::nuevoPreparado(const fs::path* origen) const {
  const fs::path ruta = preparados_ / plataforma::uuidAleatorio();
  const int fd = ::open(ruta.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw plataforma::errorPosix(errno, "copia de trabajo " + ruta.string());
  if (origen != nullptr) {
    const int desde = ::open(origen->c_str(), O_RDONLY | O_CLOEXEC);
    int error = desde < 0 ? errno : 0;
    bool porPartes = false;
    while (error == 0 && !porPartes) {
      const ssize_t n = ::copy_file_range(desde, nullptr, fd, nullptr, 1 << 30, 0);
      if (n == 0) break;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        porPartes = true;  // file systems that cannot copy in the kernel
      } else if (n < 0) {
        error = errno;
      }
    }
    if (porPartes) error = copiarPorPartes(desde, fd);
    if (desde >= 0) ::close(desde);
    if (error != 0) {
      ::close(fd);
      ::unlink(ruta.c_str());
      throw plataforma::errorPosix(error, "copia de trabajo de " + origen->string());
    }
  }
  ::close(fd);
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

std::int64_t CacheContenido::adoptar(const std::string& id, const fs::path& archivo) const {
  const fs::path destino = ruta(id);
  ::chmod(archivo.c_str(), 0600);
  if (::rename(archivo.c_str(), destino.c_str()) != 0) {
    if (errno != EXDEV) throw plataforma::errorPosix(errno, "mover a la caché " + destino.string());
    copiarEntero(archivo, destino);
  }
  struct stat st {};
  if (::stat(destino.c_str(), &st) != 0) throw plataforma::errorPosix(errno, destino.string());
  return st.st_size;
}

std::int64_t CacheContenido::enlazar(const std::string& id, const fs::path& archivo) const {
  const fs::path destino = ruta(id);
  const fs::path temporal = directorio_ / ("." + plataforma::uuidAleatorio());
  ::chmod(archivo.c_str(), 0600);
  if (::link(archivo.c_str(), temporal.c_str()) != 0) {
    if (errno == ENOENT) throw plataforma::errorPosix(errno, archivo.string());
    copiarEntero(archivo, temporal);
  }
  if (::rename(temporal.c_str(), destino.c_str()) != 0) {
    const int e = errno;
    ::unlink(temporal.c_str());
    throw plataforma::errorPosix(e, "enlazar en la caché " + destino.string());
  }
  struct stat st {};
  if (::stat(destino.c_str(), &st) != 0) throw plataforma::errorPosix(errno, destino.string());
  return st.st_size;
}

void CacheContenido::quitar(const std::string& id) const { ::unlink(ruta(id).c_str()); }

}  // namespace quorvia::anfitrion
