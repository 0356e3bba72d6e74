// httplib's TLS server with a connection loop of our own. httplib hands a
// handler its headers sorted by name; this loop keeps the bytes of each request
// as they came off the wire, so the double can record the order the client
// used, and it lets a handler drop the connection without any answer.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <string>
#include <string_view>

#include <httplib.h>

namespace quorvia::pruebas {

class ServidorTls : public httplib::SSLServer {
 public:
  // The connection of the request being handled.
  class Conexion {
   public:
    // Bytes read for the current request: its head, then whatever of its body
    // httplib has read.
    std::string_view leido() const { return leido_; }
    // Leaves without answering: nothing more is written, the socket is closed
    // without a TLS close_notify.
    void cortar() { cortada_ = true; }
    bool cortada() const { return cortada_; }

   private:
    friend class ServidorTls;
    friend class FlujoTls;
    std::string leido_;
    bool cortada_ = false;
  };

  // Takes its own references to `certificado` and `clave`.
  ServidorTls(X509* certificado, EVP_PKEY* clave, int hilos);

  // Inside a handler: the connection of the request this thread handles.
  static Conexion* conexionActual();

  // Waits until `sock` has data, in short slices so that a stopping server is
  // noticed at once. False on time-out or when the server stops.
  bool esperarLegible(int sock, std::chrono::milliseconds plazo) const;

 private:
  bool process_and_close_socket(socket_t sock) override;
};

}  // namespace quorvia::pruebas
