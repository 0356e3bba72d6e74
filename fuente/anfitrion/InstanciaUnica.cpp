/*
 * Takes an exclusive, non-blocking flock on a per-user lock file and keeps the descriptor open for
 * as long as the object lives. On success it writes its own pid into the file. When another
 * process holds the lock, it reads that pid back to name it in the error. The destructor closes
 * the descriptor, which releases the lock.
 */
#include "anfitrion/InstanciaUnica.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "plataforma/archivos.h"
#include "plataforma/error_plataforma.h"
#include "plataforma/ubicaciones.h"

namespace quorvia::anfitrion {

namespace fs = std::filesystem;

InstanciaUnica::InstanciaUnica(const fs::path& archivo) {
  std::error_code error;
  fs::create_directories(archivo.parent_path(), error);
  if (error) {
    throw plataforma::errorPosix(error.value(), "no se pudo crear " + archivo.parent_path().string());
  }
  ::chmod(archivo.parent_path().c_str(), 0700);
  fd_ = ::open(archivo.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw plataforma::errorPosix(errno, "no se pudo abrir " + archivo.string());
  // With LOCK_NB, a lock already held fails at once with EWOULDBLOCK instead of waiting.
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    std::string otro;
    if (e == EWOULDBLOCK) {
      // The holder writes its pid once it has the lock: read what is there.
      if (const auto texto = plataforma::leerDescriptor(fd_)) {
        long pid = 0;
        // from_chars stops at the trailing newline. An empty or half-written file gives no pid,
        // and the message then leaves it out.
        const auto [fin, ec] = std::from_chars(texto->data(), texto->data() + texto->size(), pid);
        if (ec == std::errc{} && pid > 0) otro = " (pid " + std::to_string(pid) + ")";
      }
    }
    ::close(fd_);
    fd_ = -1;
    if (e == EWOULDBLOCK) {
      throw plataforma::ErrorPlataforma(
          plataforma::kDominioPosix, e,
          "ya hay otro anfitrión de Quorvia Drive en marcha para este usuario" + otro +
              "; este no arranca");
    }
    throw plataforma::errorPosix(e, "no se pudo tomar " + archivo.string());
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Truncating first keeps a shorter pid from leaving digits of a longer one behind.
  if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, pid.data(), pid.size(), 0) < 0) {
    // The lock holds all the same; only the message of a second host loses the pid.
  }
}

InstanciaUnica::~InstanciaUnica() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path InstanciaUnica::archivoDelUsuario() {
  return plataforma::Ubicaciones::datos() / "quorvia" / "anfitrion" / "anfitrion.lock";
}

}  // namespace quorvia::anfitrion
