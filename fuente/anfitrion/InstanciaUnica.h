// One drive host per user: the host holds an exclusive lock (flock) on a
// file of its data directory for as long as it runs; the kernel lets it go
// however the host ends, so a host that died never keeps another from
// starting, and two started at the same moment cannot both take it. The file
// names the pid of the host that holds it, for the message of the one that
// cannot start.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace quorvia::anfitrion {

class InstanciaUnica {
 public:
  // Takes the lock of `archivo` (its directory is created 0700). Throws
  // ErrorPlataforma: EWOULDBLOCK, naming the other host, when one holds it.
  explicit InstanciaUnica(const std::filesystem::path& archivo);
  // Lets the lock go.
  ~InstanciaUnica();
  InstanciaUnica(const InstanciaUnica&) = delete;
  InstanciaUnica& operator=(const InstanciaUnica&) = delete;

  // DATA/quorvia/anfitrion/anfitrion.lock
  static std::filesystem::path archivoDelUsuario();

 private:
  int fd_ = -1;
};

}  // namespace quorvia::anfitrion
