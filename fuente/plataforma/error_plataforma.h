// Platform-style failure: an error domain, a code and a localized description.
// Every failure that can leave the system carries this identity.
#pragma once

#include <stdexcept>
#include <string>

namespace quorvia::plataforma {

// Error domains as the desktop host and the command line print them.
inline constexpr const char* kDominioUrl = "NSURLErrorDomain";
inline constexpr const char* kDominioPosix = "NSPOSIXErrorDomain";
inline constexpr const char* kDominioCocoa = "NSCocoaErrorDomain";
inline constexpr const char* kDominioFileProvider = "NSFileProviderErrorDomain";

// URL-loading codes that transport failures map onto.
namespace codigo_url {
inline constexpr long desconocido = -1;
inline constexpr long cancelado = -999;
inline constexpr long urlInvalida = -1000;
inline constexpr long tiempoAgotado = -1001;
inline constexpr long anfitrionNoEncontrado = -1003;
inline constexpr long noSePuedeConectar = -1004;
inline constexpr long conexionPerdida = -1005;
inline constexpr long sinConexion = -1009;
inline constexpr long respuestaIncorrecta = -1011;
inline constexpr long conexionSeguraFallida = -1200;
inline constexpr long certificadoNoConfiable = -1202;
inline constexpr long noSePuedeEscribirArchivo = -3003;
}  // namespace codigo_url

// File Provider error codes (domain kDominioFileProvider).
namespace codigo_file_provider {
inline constexpr long noAutenticado = -1000;
inline constexpr long colisionNombre = -1001;
inline constexpr long servidorInalcanzable = -1004;
inline constexpr long elementoInexistente = -1005;
inline constexpr long noSePuedeSincronizar = -2005;
inline constexpr long dominioDeshabilitado = -2011;
inline constexpr long extensionNoEncontrada = -2014;
}  // namespace codigo_file_provider

// Cocoa codes used by the system.
namespace codigo_cocoa {
inline constexpr long canceladoPorUsuario = 3072;
inline constexpr long datosCorruptos = 4864;
inline constexpr long noSoportado = 3328;
}  // namespace codigo_cocoa

class ErrorPlataforma : public std::runtime_error {
 public:
  ErrorPlataforma(std::string dominio, long codigo, std::string descripcion)
      : std::runtime_error(descripcion),
        dominio_(std::move(dominio)),
        codigo_(codigo),
        descripcion_(std::move(descripcion)) {}

  const std::string& dominio() const { return dominio_; }
  long codigo() const { return codigo_; }
  const std::string& descripcion() const { return descripcion_; }

 private:
  std::string dominio_;
  long codigo_;
  std::string descripcion_;
};

// A POSIX failure with the current errno (or the given one) and what was being done.
ErrorPlataforma errorPosix(int numero, const std::string& contexto);

}  // namespace quorvia::plataforma
