#include "anfitrion/ErroresPosix.h"

#include <cerrno>
#include <string_view>

namespace quorvia::anfitrion {

namespace fp = plataforma::codigo_file_provider;
namespace cocoa = plataforma::codigo_cocoa;
namespace url = plataforma::codigo_url;

namespace {

struct Fila {
  std::string_view dominio;
  long codigo;
  int numero;
};

// Anything not listed is EIO: the call needed the service and did not get
// what it asked for.
constexpr Fila kTabla[] = {
    {plataforma::kDominioFileProvider, fp::elementoInexistente, ENOENT},
    {plataforma::kDominioFileProvider, fp::noAutenticado, EACCES},
    {plataforma::kDominioFileProvider, fp::colisionNombre, EEXIST},
    {plataforma::kDominioFileProvider, fp::servidorInalcanzable, EIO},
    {plataforma::kDominioFileProvider, fp::noSePuedeSincronizar, EIO},
    {plataforma::kDominioFileProvider, fp::dominioDeshabilitado, ENODEV},
    {plataforma::kDominioFileProvider, fp::extensionNoEncontrada, ENODEV},
    {plataforma::kDominioCocoa, cocoa::noSoportado, EPERM},
    {plataforma::kDominioCocoa, cocoa::canceladoPorUsuario, ECANCELED},
    {plataforma::kDominioCocoa, cocoa::datosCorruptos, EIO},
    {plataforma::kDominioUrl, url::tiempoAgotado, ETIMEDOUT},
};

}  // namespace

int errnoDe(const plataforma::ErrorPlataforma& error) {
  for (const auto& fila : kTabla) {
    if (fila.dominio == error.dominio() && fila.codigo == error.codigo()) return fila.numero;
  }
  // A POSIX failure already is an errno; only a plausible one passes through.
  if (error.dominio() == plataforma::kDominioPosix && error.codigo() > 0 && error.codigo() < 4096) {
    return static_cast<int>(error.codigo());
  }
  return EIO;
}

}  // namespace quorvia::anfitrion
