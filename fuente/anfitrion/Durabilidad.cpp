/*
 * Makes files and copies outlive a power cut: the flush helpers open a path only to fsync its
 * descriptor, and copiarDurable writes a hidden temporary beside the destination through
 * copiarDescriptor, flushes it, renames it over the destination, then flushes the folder so the
 * new name lasts. copiarDescriptor copies in the kernel and falls back to read and write when the
 * file systems refuse it.
 */
#include "anfitrion/Durabilidad.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "plataforma/error_plataforma.h"

namespace quorvia::anfitrion {

namespace fs = std::filesystem;

namespace {

// For destino "a/doc.txt" temporalDeCopia gives "a/.doc.txt.copiando", which esTemporalDeCopia
// recognises by its leading dot and this suffix.
constexpr const char* kSufijoCopia = ".copiando";

// Copies with read and write, for file systems that cannot copy in the kernel.
int copiarPorPartes(int desde, int hacia) {
  // A 1 MiB buffer; each read is written out whole, looping over short writes, before the next
  // read.
  std::vector<char> buf(1 << 20);
  while (true) {
    const ssize_t n = ::read(desde, buf.data(), buf.size());
    if (n == 0) return 0;
    if (n < 0) {
      // Interrupted calls are retried; any other failure is returned as its errno rather than
      // thrown.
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

// Flushes the file or folder at `ruta`, opened with `banderas`.
void sincronizarRuta(const fs::path& ruta, int banderas) {
  const int fd = ::open(ruta.c_str(), banderas | O_CLOEXEC);
  if (fd < 0) throw plataforma::errorPosix(errno, "fsync de " + ruta.string());
  try {
    sincronizarDescriptor(fd, ruta);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

}  // namespace

void sincronizarDescriptor(int fd, const fs::path& ruta) {
  // An fsync interrupted by a signal is retried; any other failure throws with the path.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) throw plataforma::errorPosix(errno, "fsync de " + ruta.string());
  }
}

void sincronizarArchivo(const fs::path& ruta) { sincronizarRuta(ruta, O_RDONLY); }

void sincronizarCarpeta(const fs::path& carpeta) {
  sincronizarRuta(carpeta, O_RDONLY | O_DIRECTORY);
}

int copiarDescriptor(int desde, int hacia) {
  while (true) {
    // Null offsets copy from and advance each descriptor's own position, up to 1 GiB per call,
    // until 0 marks the end of the source.
    const ssize_t n = ::copy_file_range(desde, nullptr, hacia, nullptr, 1 << 30, 0);
    if (n == 0) return 0;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // File systems that cannot copy in the kernel (nothing was copied yet).
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
      return copiarPorPartes(desde, hacia);
    }
    return errno;
  }
}

fs::path temporalDeCopia(const fs::path& destino) {
  return destino.parent_path() / ("." + destino.filename().string() + kSufijoCopia);
}

bool esTemporalDeCopia(const fs::path& ruta) {
  const std::string nombre = ruta.filename().string();
  return nombre.starts_with(".") && nombre.ends_with(kSufijoCopia);
}

void copiarDurable(const fs::path& origen, const fs::path& destino) {
  const fs::path temporal = temporalDeCopia(destino);
  const int desde = ::open(origen.c_str(), O_RDONLY | O_CLOEXEC);
  if (desde < 0) throw plataforma::errorPosix(errno, "copiar " + origen.string());
  // O_TRUNC overwrites a temporary left by an earlier copy that was cut short.
  const int hacia = ::open(temporal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (hacia < 0) {
    const int e = errno;
    ::close(desde);
    throw plataforma::errorPosix(e, "copiar a " + destino.string());
  }
  int error = copiarDescriptor(desde, hacia);
  ::close(desde);
  // The mode given to open applies only when the file is created, so fchmod makes a reused
  // temporary 0600 as well.
  if (error == 0 && ::fchmod(hacia, 0600) != 0) error = errno;
  if (error == 0 && ::fsync(hacia) != 0) error = errno;
  // close always runs, and only the first error is kept.
  if (::close(hacia) != 0 && error == 0) error = errno;
  // rename replaces destino in one step, so readers see either the old file or the whole flushed
  // copy.
  if (error == 0 && ::rename(temporal.c_str(), destino.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporal.c_str());
    throw plataforma::errorPosix(error, "copiar " + origen.string() + " a " + destino.string());
  }
  // Without this flush the renamed entry could be lost in a power cut; a failure here throws after
  // destino already holds the new bytes.
  sincronizarCarpeta(destino.parent_path());
}

}  // namespace quorvia::anfitrion
