/*
 * Binds a Unix stream socket in the current XDG_RUNTIME_DIR and serves it from one background
 * thread. That thread takes connections one at a time, reads each to its end and appends its
 * complete lines under the mutex. Readers copy the lines or wait on the condition variable for a
 * count. The destructor shuts the socket to stop the thread, joins it and removes the socket file.
 */
#include "apoyo/oyente_anfitrion.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace quorvia::pruebas {

OyenteAnfitrion::OyenteAnfitrion() {
  const char* ejecucion = std::getenv("XDG_RUNTIME_DIR");
  if (ejecucion == nullptr) throw std::runtime_error("sin XDG_RUNTIME_DIR");
  ruta_ = std::filesystem::path(ejecucion) / "quorvia-drive.sock";
  sockaddr_un direccion{};
  direccion.sun_family = AF_UNIX;
  const std::string texto = ruta_.string();
  // sun_path must also hold the terminating NUL, so a path exactly its size is refused.
  if (texto.size() >= sizeof direccion.sun_path) throw std::runtime_error("ruta larga");
  std::memcpy(direccion.sun_path, texto.c_str(), texto.size() + 1);
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  if (bind(fd_, reinterpret_cast<const sockaddr*>(&direccion), sizeof direccion) != 0 ||
      listen(fd_, 16) != 0) {
    close(fd_);
    throw std::runtime_error(std::string("bind/listen: ") + std::strerror(errno));
  }
  // The thread starts only after bind and listen succeeded; a throw above leaves no thread to
  // join.
  hilo_ = std::thread([this] { atender(); });
}

OyenteAnfitrion::~OyenteAnfitrion() {
  // Wakes the blocked accept().
  shutdown(fd_, SHUT_RDWR);
  hilo_.join();
  close(fd_);
  std::error_code ignorado;
  std::filesystem::remove(ruta_, ignorado);
}

void OyenteAnfitrion::atender() {
  for (;;) {
    const int cliente = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (cliente < 0) {
      // Any other error ends the thread, and the shutdown in the destructor stops it this way.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // One signal per connection: read until the sender closes.
    std::string recibido;
    char memoria[512];
    for (;;) {
      const ssize_t n = read(cliente, memoria, sizeof memoria);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      recibido.append(memoria, static_cast<std::size_t>(n));
    }
    close(cliente);
    std::lock_guard l(cerrojo_);
    // Text after the last newline is dropped, so a connection's unfinished final line is never
    // kept.
    for (std::size_t inicio = 0, fin; (fin = recibido.find('\n', inicio)) != std::string::npos;
         inicio = fin + 1) {
      lineas_.push_back(recibido.substr(inicio, fin - inicio));
    }
    // Notified once per connection, after all of its lines are stored, so a waiter never sees half
    // of a connection's lines.
    llegada_.notify_all();
  }
}

std::vector<std::string> OyenteAnfitrion::lineas() const {
  std::lock_guard l(cerrojo_);
  return lineas_;
}

bool OyenteAnfitrion::esperarLineas(std::size_t n, std::chrono::milliseconds limite) const {
  std::unique_lock l(cerrojo_);
  return llegada_.wait_for(l, limite, [&] { return lineas_.size() >= n; });
}

}  // namespace quorvia::pruebas
