/*
 * Runs each accepted TCP connection of httplib's TLS server through a loop of its own. It sets
 * socket time-outs, does the TLS handshake, then serves requests through FlujoTls until the
 * keep-alive count runs out, the client closes, a request fails or a handler cuts the connection.
 * FlujoTls appends every decrypted byte to the connection's Conexion, which handlers reach through
 * a thread-local pointer that is set only while that loop runs. Every wait for input polls in 25
 * ms slices and ends as soon as the listening socket is invalid, so stopping the server also ends
 * idle connections.
 */
#include "servidor_tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace quorvia::pruebas {
namespace {

// Set only while process_and_close_socket serves requests on this thread, so conexionActual gives
// nullptr anywhere else.
thread_local ServidorTls::Conexion* conexionDelHilo = nullptr;

using std::chrono::milliseconds;

// Joins httplib's seconds-plus-microseconds pair into milliseconds, truncating: 5 s and 500000 µs
// give 5500 ms.
milliseconds plazo(time_t segundos, time_t microsegundos) {
  return std::chrono::duration_cast<milliseconds>(std::chrono::seconds(segundos) +
                                                  std::chrono::microseconds(microsegundos));
}

// A single poll with no slicing; an error or hang-up event also counts as writable, and the write
// that follows then reports the failure.
bool esperarEscribible(int sock, milliseconds limite) {
  pollfd p{sock, POLLOUT, 0};
  return ::poll(&p, 1, static_cast<int>(limite.count())) > 0;
}

// When the getpeername or getsockname call fails, `ip` and `puerto` are left as they were; for a
// family other than IPv4 or IPv6, `ip` becomes empty and `puerto` is left unchanged.
void direccion(int sock, bool remota, std::string& ip, int& puerto) {
  sockaddr_storage dir{};
  socklen_t largo = sizeof dir;
  const int r = remota ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&dir), &largo)
                       : ::getsockname(sock, reinterpret_cast<sockaddr*>(&dir), &largo);
  if (r != 0) return;
  char texto[INET6_ADDRSTRLEN] = {};
  if (dir.ss_family == AF_INET) {
    const auto* d4 = reinterpret_cast<const sockaddr_in*>(&dir);
    ::inet_ntop(AF_INET, &d4->sin_addr, texto, sizeof texto);
    puerto = ntohs(d4->sin_port);
  } else if (dir.ss_family == AF_INET6) {
    const auto* d6 = reinterpret_cast<const sockaddr_in6*>(&dir);
    ::inet_ntop(AF_INET6, &d6->sin6_addr, texto, sizeof texto);
    puerto = ntohs(d6->sin6_port);
  }
  ip = texto;
}

// Bounds the blocking reads and writes inside OpenSSL (the handshake, a TLS
// record that arrives in pieces) so a silent client cannot hold a thread.
void limitarBloqueos(int sock, milliseconds lectura, milliseconds escritura) {
  // Splits milliseconds into a timeval: 1500 ms gives tv_sec 1 and tv_usec 500000.
  auto tv = [](milliseconds m) {
    timeval t{};
    t.tv_sec = static_cast<time_t>(m.count() / 1000);
    t.tv_usec = static_cast<suseconds_t>((m.count() % 1000) * 1000);
    return t;
  };
  const timeval l = tv(lectura), e = tv(escritura);
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &l, sizeof l);
  ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &e, sizeof e);
}

}  // namespace

// httplib's view of one TLS connection; every byte read is kept for the handler.
class FlujoTls final : public httplib::Stream {
 public:
  FlujoTls(const ServidorTls& servidor, SSL* ssl, int sock, ServidorTls::Conexion& conexion,
           milliseconds lectura, milliseconds escritura)
      : servidor_(servidor),
        ssl_(ssl),
        sock_(sock),
        conexion_(conexion),
        lectura_(lectura),
        escritura_(escritura) {}

  // Bytes OpenSSL has already decrypted do not show up on the socket, so SSL_pending is checked
  // first; otherwise poll could wait even though a request is already buffered.
  bool is_readable() const override {
    return SSL_pending(ssl_) > 0 || servidor_.esperarLegible(sock_, lectura_);
  }
  bool is_writable() const override {
    // Once a handler has cut the connection, every later write fails, so nothing more reaches the
    // client.
    return !conexion_.cortada_ && esperarEscribible(sock_, escritura_);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (!is_readable()) return -1;
    const int n = SSL_read(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT_MAX)));
    if (n > 0) {
      // Keeps exactly what httplib consumed for the current request; the connection loop clears it
      // before each request.
      conexion_.leido_.append(ptr, static_cast<size_t>(n));
      return n;
    }
    // Only a TLS close_notify maps to 0 (end of stream); time-outs and every other failure give
    // -1. The error queue is cleared so it does not leak into the next SSL call on this thread.
    const bool fin = SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN;
    ERR_clear_error();
    return fin ? 0 : -1;
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    const int n = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT_MAX)));
    if (n > 0) return n;
    ERR_clear_error();
    return -1;
  }

  void get_remote_ip_and_port(std::string& ip, int& puerto) const override {
    direccion(sock_, true, ip, puerto);
  }
  void get_local_ip_and_port(std::string& ip, int& puerto) const override {
    direccion(sock_, false, ip, puerto);
  }
  socket_t socket() const override { return sock_; }

 private:
  const ServidorTls& servidor_;
  SSL* ssl_;
  int sock_;
  ServidorTls::Conexion& conexion_;
  milliseconds lectura_;
  milliseconds escritura_;
};

ServidorTls::ServidorTls(X509* certificado, EVP_PKEY* clave, int hilos)
    : httplib::SSLServer(certificado, clave) {
  // Headers and body go out in separate writes; without this, the client's
  // delayed acknowledgement holds every answer for about 40 ms.
  set_tcp_nodelay(true);
  new_task_queue = [hilos] {
    // The pool's threads inherit this mask. A write to a socket the client has
    // closed then fails with EPIPE instead of killing the process; the signal
    // stays pending on that thread, which never unblocks it.
    sigset_t tubo;
    sigemptyset(&tubo);
    sigaddset(&tubo, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &tubo, nullptr);
    return new httplib::ThreadPool(static_cast<size_t>(hilos));
  };
}

ServidorTls::Conexion* ServidorTls::conexionActual() { return conexionDelHilo; }

// svr_sock_ is checked on every slice, so a server that stops is noticed within 25 ms.
bool ServidorTls::esperarLegible(int sock, milliseconds limite) const {
  constexpr milliseconds rebanada{25};
  const auto hasta = std::chrono::steady_clock::now() + limite;
  for (;;) {
    if (svr_sock_ == INVALID_SOCKET) return false;
    const auto queda =
        std::chrono::duration_cast<milliseconds>(hasta - std::chrono::steady_clock::now());
    // With a 60 ms limit, the loop polls for 25 ms, then 25 ms, then the remaining 10 ms, then
    // returns false.
    if (queda.count() <= 0) return false;
    pollfd p{sock, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min(queda, rebanada).count()));
    if (r > 0) return true;  // data, or the peer's close: the read will tell
    // EINTR retries within the same deadline; a return of 0 only means the slice ran out.
    if (r < 0 && errno != EINTR) return false;
  }
}

bool ServidorTls::process_and_close_socket(socket_t sock) {
  const milliseconds lectura = plazo(read_timeout_sec_, read_timeout_usec_);
  const milliseconds escritura = plazo(write_timeout_sec_, write_timeout_usec_);
  // The keep-alive time-out, in whole seconds, bounds the idle wait between requests; `lectura`
  // bounds the wait for the handshake and for each read.
  const milliseconds reposo = plazo(keep_alive_timeout_sec_, 0);
  limitarBloqueos(sock, lectura, escritura);
  // Also on the accepted socket itself, whatever it inherits from the listener.
  const int si = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &si, sizeof si);

  bool bien = false;
  Conexion conexion;
  SSL* ssl = SSL_new(ssl_context());
  // The client must send something within the read time-out before SSL_accept runs, so one that
  // connects and stays silent is dropped, and a stop aborts the wait.
  if (ssl != nullptr && SSL_set_fd(ssl, sock) == 1 && esperarLegible(sock, lectura) &&
      SSL_accept(ssl) == 1) {
    FlujoTls flujo(*this, ssl, sock, conexion, lectura, escritura);
    conexionDelHilo = &conexion;
    // At most keep_alive_max_count_ requests per connection; on the last one (quedan == 1)
    // process_request is told to close the connection.
    for (size_t quedan = keep_alive_max_count_; quedan > 0; --quedan) {
      // Pending decrypted bytes mean a pipelined request is already here, so the idle wait is
      // skipped.
      if (SSL_pending(ssl) <= 0 && !esperarLegible(sock, reposo)) break;
      conexion.leido_.clear();
      bool cerradaPorCliente = false;
      bien = process_request(flujo, quedan == 1, cerradaPorCliente,
                             [ssl](httplib::Request& req) { req.ssl = ssl; });
      if (!bien || cerradaPorCliente || conexion.cortada_) break;
    }
    // Cleared before `conexion` goes out of scope, so the thread-local pointer never outlives it.
    conexionDelHilo = nullptr;
    // close_notify is sent only after a clean loop; a cut connection closes without it, so the
    // client sees an abrupt end.
    if (bien && !conexion.cortada_) SSL_shutdown(ssl);
  }
  // Runs on every path, including a failed handshake; SSL_free accepts nullptr.
  ERR_clear_error();
  SSL_free(ssl);
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return bien;
}

}  // namespace quorvia::pruebas
