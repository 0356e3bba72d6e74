// Clients the double's own tests talk to it with: httplib's TLS client, and a
// raw one that writes request bytes exactly as given (header order, escapes).
#pragma once

#include <memory>
#include <string>

#include <httplib.h>

#include "servicio_doble.h"

namespace quorvia::pruebas {

inline constexpr const char* kBasicAna =
    "Basic YW5hQGFjbWUudGVzdDpzZWNyZXRv";  // ana@acme.test:secreto

// Trusts `ca` only, verifies the certificate for `anfitrion`, and reaches it on
// 127.0.0.1 (the C library does not resolve *.localhost).
std::unique_ptr<httplib::SSLClient> clienteHttplib(const ServicioDoble& doble,
                                                   const std::string& anfitrion = "acme.localhost",
                                                   std::string ca = {});

struct IntercambioCrudo {
  bool tls = false;       // the handshake, certificate checks included, succeeded
  std::string respuesta;  // every byte read until the server closed
};

// "LINE\r\nName: value\r\n...\r\n": a request head written as given.
std::string cabezaCruda(const std::string& linea, const Pares& cabeceras);

// Sends `bytes` over one TLS connection to acme.localhost and reads until the
// server closes it (send "Connection: close" in the last request).
IntercambioCrudo enviarCrudo(const ServicioDoble& doble, const std::string& bytes);

}  // namespace quorvia::pruebas
