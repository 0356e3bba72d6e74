/*
 * Implements the clients that the double's tests use. One is an httplib TLS client aimed at the
 * double's port and trusting its CA. The other is a raw exchange over a loopback socket using
 * OpenSSL. cabezaCruda builds header text that enviarCrudo then sends byte for byte.
 */
#include "clientes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvia::pruebas {

std::unique_ptr<httplib::SSLClient> clienteHttplib(const ServicioDoble& doble,
                                                   const std::string& anfitrion, std::string ca) {
  auto cliente = std::make_unique<httplib::SSLClient>(anfitrion, doble.puerto());
  cliente->set_hostname_addr_map({{anfitrion, "127.0.0.1"}});
  // An empty ca selects the double's own CA file, and a non-empty one replaces it.
  cliente->set_ca_cert_path(ca.empty() ? doble.archivoCA().string() : ca);
  cliente->enable_server_certificate_verification(true);
  cliente->set_connection_timeout(std::chrono::seconds(10));
  cliente->set_read_timeout(std::chrono::seconds(10));
  return cliente;
}

std::string cabezaCruda(const std::string& linea, const Pares& cabeceras) {
  std::string cabeza = linea + "\r\n";
  // Headers are written in the order Pares yields them, with no escaping, so duplicate names stay
  // duplicated.
  for (const auto& [nombre, valor] : cabeceras) cabeza += nombre + ": " + valor + "\r\n";
  return cabeza + "\r\n";
}

IntercambioCrudo enviarCrudo(const ServicioDoble& doble, const std::string& bytes) {
  IntercambioCrudo r;
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  // The ten-second receive timeout bounds each SSL_read when the server never closes.
  timeval plazo{10, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &plazo, sizeof plazo);
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_port = htons(doble.puerto());
  dir.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, doble.archivoCA().c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  // SNI and the certificate's host check both use acme.localhost. With SSL_VERIFY_PEER, a mismatch
  // makes SSL_connect fail and leaves tls false.
  SSL_set_tlsext_host_name(ssl, "acme.localhost");
  SSL_set1_host(ssl, "acme.localhost");
  // The && short-circuits, so a failure at any step skips the exchange and leaves respuesta empty.
  if (::connect(sock, reinterpret_cast<sockaddr*>(&dir), sizeof dir) == 0 &&
      SSL_set_fd(ssl, sock) == 1 && SSL_connect(ssl) == 1) {
    r.tls = true;
    // The bytes go out in one SSL_write call.
    if (SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0) {
      char buf[4096];
      // Reading stops at the first SSL_read result of zero or less: a close, an error or the
      // timeout.
      for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) r.respuesta.append(buf, n);
    }
  }
  // Clearing the thread's OpenSSL error queue keeps this exchange's failures from surfacing in
  // later OpenSSL calls.
  ERR_clear_error();
  // Cleanup runs on every path, successful or not. The SSL object is freed before the context it
  // was made from.
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(sock);
  return r;
}

}  // namespace quorvia::pruebas
