/*
 * Maps caught failures to the errors handed to the system. traducir first reads the failure as a
 * platform error and passes File Provider ones through unchanged. Otherwise ClasificadorErrores
 * sorts it into a case: a cancellation becomes the Cocoa user-cancelled error, and the other cases
 * go through errorParaElSistema. A wait request also launches a task on the Reanudador's tasks
 * that schedules a retry signal for the domain, and each error translated here is logged with its
 * incoming domain and code.
 */
#include "Extension/ErroresSistema.h"

#include <cmath>
#include <string>

#include "Compartido/ClasificadorErrores.h"
#include "Compartido/ErrorComoPlataforma.h"
#include "Compartido/RegistroDrive.h"
#include "Extension/Reanudador.h"

namespace quorvia::ErroresSistema {

namespace {

namespace fp = plataforma::codigo_file_provider;
using plataforma::ErrorPlataforma;

// The wait as the user reads it: whole seconds, never less than asked.
long segundosEnteros(double segundos) {
  // The negated comparison also turns NaN into 0; waits above 1e9 s are capped so they fit a long;
  // e.g. 2.1 s reads as 3 s.
  if (!(segundos > 0)) return 0;
  if (segundos > 1e9) return 1000000000;
  return static_cast<long>(std::ceil(segundos));
}

ErrorPlataforma errorParaElSistema(const ClaseError& clase) {
  switch (clase.caso()) {
    case ClaseError::Caso::rechazo:
      return plataforma::errorFileProvider(fp::noSePuedeSincronizar, clase.mensaje());
    case ClaseError::Caso::espera:
      return plataforma::errorFileProvider(fp::servidorInalcanzable,
                                           "QUORVIA pidió esperar " +
                                               std::to_string(segundosEnteros(clase.segundos())) +
                                               " s (HTTP 429); se reintentará al vencer la espera");
    case ClaseError::Caso::sinSesion:
      return plataforma::errorFileProvider(
          fp::noAutenticado,
          "Quorvia Drive no tiene la sesión disponible; se reintentará cuando vuelva");
    case ClaseError::Caso::inexistente:
      return plataforma::errorFileProvider(fp::elementoInexistente,
                                           "El elemento ya no está en QUORVIA");
    // No response and cancellation both fall through to the unreachable-server error below.
    case ClaseError::Caso::sinRespuesta:
    case ClaseError::Caso::cancelacion:
      break;
  }
  return plataforma::errorFileProvider(fp::servidorInalcanzable,
                                       "QUORVIA no respondió; se reintentará");
}

}  // namespace

ErrorPlataforma traducir(std::exception_ptr error, const plataforma::DominioArchivos& dominio) {
  // Uses the process's shared Reanudador.
  return traducir(std::move(error), dominio, Reanudador::compartido());
}

ErrorPlataforma traducir(std::exception_ptr error, const plataforma::DominioArchivos& dominio,
                         Reanudador& reanudador) {
  const ErrorPlataforma entrante = comoErrorPlataforma(error);
  // A File Provider error, errorSinElemento included, returns here unlogged and schedules no
  // retry.
  if (entrante.dominio() == plataforma::kDominioFileProvider) return entrante;

  const ClaseError clase = ClasificadorErrores::clase(error);
  if (clase.caso() == ClaseError::Caso::cancelacion) {
    return ErrorPlataforma(plataforma::kDominioCocoa, plataforma::codigo_cocoa::canceladoPorUsuario,
                           "");
  }

  ErrorPlataforma traducido = errorParaElSistema(clase);
  if (clase.caso() == ClaseError::Caso::espera) {
    // The task holds the reanudador by reference and copies the wait, the translated error and the
    // domain.
    reanudador.tareas().lanzar([&reanudador, segundos = clase.segundos(), traducido, dominio] {
      reanudador.programar(segundos, traducido, dominio);
    });
  }
  // The log names the translated code and the incoming domain and code, not the message.
  RegistroDrive::errores().error("error devuelto al sistema: código " +
                                 std::to_string(traducido.codigo()) + " desde " +
                                 entrante.dominio() + " " + std::to_string(entrante.codigo()));
  return traducido;
}

}  // namespace quorvia::ErroresSistema
