/*
 * Serves the host's signal socket. The constructor refuses to start when a process already answers
 * at the path, replaces a stale socket file, binds it owner-only and starts atender on its own
 * thread. atender accepts one connection at a time, keeps only those from this user, and
 * leerConexion reads each to its end, splits it into lines and hands every line leerSenal accepts
 * to the handler on that same thread. The destructor stops the thread through a pipe before
 * closing and removing the socket.
 */
#include "anfitrion/Senales.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "anfitrion/Registro.h"
#include "plataforma/error_plataforma.h"

namespace quorvia::anfitrion {

namespace json = boost::json;

namespace {

// A sender writes one short line and closes; one that stalls is dropped.
constexpr int kLimiteLecturaMs = 2000;
// Checked before each read of up to 1024 bytes, so one connection yields at most 5119 bytes.
constexpr std::size_t kLargoMaximo = 4096;
// How long the socket rests when no descriptor is left to accept with.
constexpr int kPausaSinRecursosMs = 250;

sockaddr_un direccion(const std::filesystem::path& ruta) {
  sockaddr_un d{};
  d.sun_family = AF_UNIX;
  const std::string texto = ruta.string();
  // sun_path must also hold the terminating NUL: with Linux's 108 bytes, a 108-character path is
  // refused.
  if (texto.size() >= sizeof d.sun_path) {
    throw plataforma::errorPosix(ENAMETOOLONG, "enchufe del anfitrión " + texto);
  }
  std::memcpy(d.sun_path, texto.c_str(), texto.size() + 1);
  return d;
}

std::string textoDe(const json::object& o, std::string_view clave) {
  const auto* v = o.if_contains(clave);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

std::optional<Senal> leerSenal(std::string_view linea) {
  boost::system::error_code ec;
  const json::value v = json::parse(linea, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.as_object();
  Senal s;
  s.senal = textoDe(o, "senal");
  s.dominio = textoDe(o, "dominio");
  s.identificador = textoDe(o, "identificador");
  s.errorDominio = textoDe(o, "errorDominio");
  if (const auto* c = o.if_contains("codigo"); c != nullptr && c->is_int64()) {
    s.codigo = static_cast<long>(c->as_int64());
  }
  // A domain is always required; signalEnumerator also needs an identifier, while
  // signalErrorResolved needs nothing more.
  if (s.dominio.empty()) return std::nullopt;
  if (s.senal == "signalEnumerator" && !s.identificador.empty()) return s;
  if (s.senal == "signalErrorResolved") return s;
  return std::nullopt;
}

Senales::Senales(std::filesystem::path ruta, Manejador manejador)
    : ruta_(std::move(ruta)), manejador_(std::move(manejador)) {
  const sockaddr_un d = direccion(ruta_);
  // Somebody answering there is another host of this user.
  {
    const int prueba = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (prueba >= 0) {
      // A refused connection or a missing file is taken as no listener, and the leftover file is
      // unlinked below so bind can succeed.
      const bool ocupado = ::connect(prueba, reinterpret_cast<const sockaddr*>(&d), sizeof d) == 0;
      ::close(prueba);
      if (ocupado) {
        throw plataforma::errorPosix(EADDRINUSE, "otro anfitrión escucha ya en " + ruta_.string());
      }
    }
  }
  ::unlink(ruta_.c_str());
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw plataforma::errorPosix(errno, "enchufe del anfitrión");
  // The mask 0177 makes bind create the socket file as 0600 from the start.
  const mode_t antes = ::umask(0177);
  const int rc = ::bind(fd_, reinterpret_cast<const sockaddr*>(&d), sizeof d);
  // Saved before umask runs, so a bind failure reports bind's own error.
  const int e = errno;
  ::umask(antes);
  if (rc != 0 || ::listen(fd_, 16) != 0 || ::pipe2(parar_, O_CLOEXEC) != 0) {
    const int error = rc != 0 ? e : errno;
    ::close(fd_);
    throw plataforma::errorPosix(error, "enchufe del anfitrión " + ruta_.string());
  }
  ::chmod(ruta_.c_str(), 0600);
  hilo_ = std::thread([this] { atender(); });
}

Senales::~Senales() {
  const char uno = 1;
  (void)!::write(parar_[1], &uno, 1);
  // Joined before the descriptors close, so the thread never polls a closed descriptor.
  hilo_.join();
  ::close(fd_);
  ::close(parar_[0]);
  ::close(parar_[1]);
  ::unlink(ruta_.c_str());
}

void Senales::atender() {
  bool sinRecursos = false;  // told once per spell
  while (true) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {parar_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      registro().error("El enchufe de señales falló: " + std::string(std::strerror(errno)));
      return;
    }
    // Stopping wins over a pending connection.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // Other failures, such as an aborted connection, are dropped and the loop goes on.
      if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM) continue;
      // Out of descriptors or memory: the connection waits in the backlog and
      // the socket stays ready, so polling again at once would only spin.
      // A pause (cut short to stop), then another try.
      if (!sinRecursos) {
        registro().error("El enchufe de señales no puede aceptar conexiones por ahora: " +
                         std::string(std::strerror(errno)));
      }
      sinRecursos = true;
      pollfd p{parar_[0], POLLIN, 0};
      if (::poll(&p, 1, kPausaSinRecursosMs) > 0) return;
      continue;
    }
    sinRecursos = false;
    ucred par{};
    socklen_t largo = sizeof par;
    // Only a peer running as this process's effective user id is heard.
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &par, &largo) == 0 && par.uid == ::geteuid()) {
      // Handled on this thread, so one slow sender holds the others back for up to
      // kLimiteLecturaMs.
      leerConexion(c);
    } else {
      registro().error("Señal rechazada de un proceso de otro usuario");
    }
    ::close(c);
  }
}

void Senales::leerConexion(int fd) {
  std::string datos;
  // One deadline for the whole connection, not per read: a sender trickling bytes is still cut off
  // after 2 seconds.
  const auto limite =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimiteLecturaMs);
  char buf[1024];
  while (datos.size() < kLargoMaximo) {
    const auto quedan = std::chrono::duration_cast<std::chrono::milliseconds>(
                            limite - std::chrono::steady_clock::now())
                            .count();
    if (quedan <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quedan)) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    datos.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t inicio = 0;
  while (inicio < datos.size()) {
    auto fin = datos.find('\n', inicio);
    // The last line may lack its newline; a line cut short by the size limit fails to parse and is
    // dropped.
    if (fin == std::string::npos) fin = datos.size();
    if (const auto s = leerSenal(std::string_view(datos).substr(inicio, fin - inicio))) {
      manejador_(*s);
    }
    // For "a\nb" the lines are "a" then "b"; an empty line fails to parse and is skipped.
    inicio = fin + 1;
  }
}

}  // namespace quorvia::anfitrion
