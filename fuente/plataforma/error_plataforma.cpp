#include "plataforma/error_plataforma.h"

#include <cstring>

namespace quorvia::plataforma {

ErrorPlataforma errorPosix(int numero, const std::string& contexto) {
  char memoria[256];
  // GNU strerror_r: returns the text, which may or may not live in the buffer.
  const char* texto = strerror_r(numero, memoria, sizeof memoria);
  std::string descripcion = contexto.empty() ? std::string(texto) : contexto + ": " + texto;
  return ErrorPlataforma(kDominioPosix, numero, std::move(descripcion));
}

}  // namespace quorvia::plataforma
