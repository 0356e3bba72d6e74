/*
 * Reads whole files through raw descriptors, replaces files by writing a temporary and renaming
 * it, and sweeps away temporaries left by a writer that was killed. leerArchivo and leerSiExiste
 * both open the file and hand the descriptor to leerDescriptor; they differ only in whether a
 * failure other than absence throws. escribirAtomico and quitarTemporalesAbandonados build
 * temporary names the same way, so the sweep only matches names a writer could have made.
 */
#include "plataforma/archivos.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "plataforma/error_plataforma.h"

namespace quorvia::plataforma {

std::optional<std::string> leerArchivo(const std::filesystem::path& ruta) {
  const int fd = ::open(ruta.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto contenido = leerDescriptor(fd);
  ::close(fd);
  return contenido;
}

std::optional<std::string> leerSiExiste(const std::filesystem::path& ruta) {
  const int fd = ::open(ruta.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw errorPosix(errno, "no se pudo abrir " + ruta.string());
  }
  auto contenido = leerDescriptor(fd);
  // errno is saved before close because close may overwrite it, so the thrown error reports why
  // the read failed.
  const int numero = errno;
  ::close(fd);
  if (!contenido) throw errorPosix(numero, "no se pudo leer " + ruta.string());
  return contenido;
}

std::optional<std::string> leerDescriptor(int fd) {
  std::string contenido;
  // A regular file's size is known: one buffer of that size instead of a
  // growing one, which would hold a large file two or three times over while
  // it grows (the tree snapshot is tens of megabytes).
  struct stat estado {};
  if (::fstat(fd, &estado) == 0 && S_ISREG(estado.st_mode) && estado.st_size > 0) {
    contenido.reserve(static_cast<std::size_t>(estado.st_size));
  }
  char memoria[65536];
  for (;;) {
    const ssize_t n = ::read(fd, memoria, sizeof memoria);
    // An interrupted read is retried. A read of zero bytes is end of file and returns what has
    // gathered, so an empty file gives an empty string rather than none.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return contenido;
    contenido.append(memoria, static_cast<std::size_t>(n));
  }
}

namespace {

// The name escribirAtomico gives its temporary: "." + the file's name + "." + 6 characters.
constexpr std::size_t kSufijoTemporal = 6;
// For "/a/datos.json" the template becomes "/a/.datos.json.XXXXXX".
std::string prefijoTemporal(const std::filesystem::path& ruta) {
  return "." + ruta.filename().string() + ".";
}

}  // namespace

void escribirAtomico(const std::filesystem::path& ruta, std::string_view contenido,
                     std::filesystem::perms modo) {
  const std::filesystem::path directorio =
      ruta.has_parent_path() ? ruta.parent_path() : std::filesystem::path(".");
  std::string temporal =
      (directorio / (prefijoTemporal(ruta) + std::string(kSufijoTemporal, 'X'))).string();
  // mkostemp fills in the X's inside temporal's own buffer, so temporal then names the real file
  // for every later unlink and for the rename.
  const int fd = mkostemp(temporal.data(), O_CLOEXEC);
  if (fd < 0) throw errorPosix(errno, "no se pudo crear un temporal para " + ruta.string());
  // The shared failure path once the temporary exists: it keeps errno from the failed call, closes
  // and removes the temporary, and returns the exception for the caller to throw.
  auto fallar = [&](const char* que) {
    const int numero = errno;
    ::close(fd);
    ::unlink(temporal.c_str());
    return errorPosix(numero, std::string(que) + " " + ruta.string());
  };
  if (::fchmod(fd, static_cast<mode_t>(modo)) != 0) throw fallar("chmod de");
  for (size_t escrito = 0; escrito < contenido.size();) {
    const ssize_t n = ::write(fd, contenido.data() + escrito, contenido.size() - escrito);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fallar("escritura de");
    }
    escrito += static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so after a crash the target name cannot point at an
  // empty or partial file.
  if (::fsync(fd) != 0) throw fallar("fsync de");
  if (::close(fd) != 0) {
    const int numero = errno;
    ::unlink(temporal.c_str());
    throw errorPosix(numero, "cierre de " + ruta.string());
  }
  if (::rename(temporal.c_str(), ruta.c_str()) != 0) {
    const int numero = errno;
    ::unlink(temporal.c_str());
    throw errorPosix(numero, "no se pudo reemplazar " + ruta.string());
  }
  // Flushing the directory makes the rename itself durable. Failing to open the directory is
  // ignored, because the replacement has already happened.
  if (const int dir = ::open(directorio.c_str(), O_RDONLY | O_DIRECTORY); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

void quitarTemporalesAbandonados(const std::filesystem::path& ruta) noexcept {
  try {
    const std::filesystem::path directorio =
        ruta.has_parent_path() ? ruta.parent_path() : std::filesystem::path(".");
    const std::string prefijo = prefijoTemporal(ruta);
    std::error_code error;
    std::vector<std::filesystem::path> abandonados;
    for (std::filesystem::directory_iterator it(directorio, error), fin; !error && it != fin;
         it.increment(error)) {
      const std::string nombre = it->path().filename().string();
      // Both the prefix and the exact length must match, so for "datos.json" only names shaped
      // like ".datos.json.a1B2c3" are taken.
      if (nombre.size() == prefijo.size() + kSufijoTemporal && nombre.starts_with(prefijo)) {
        abandonados.push_back(it->path());
      }
    }
    // Entries are removed only after the scan ends, so the directory is not changed while it is
    // being iterated. Removal errors go into the error code and are not raised.
    for (const auto& abandonado : abandonados) std::filesystem::remove(abandonado, error);
  } catch (...) {
    // Best effort: what stays is removed another time.
  }
}

}  // namespace quorvia::plataforma
