/*
 * Sorts any caught failure into one of six ClaseError cases, each carrying only what its message
 * needs: a user-facing text for rejections, a wait in seconds for rate limits.
 * ClasificadorErrores::clase rethrows the exception_ptr and dispatches on its type. An ApiError
 * goes through deApi, which maps HTTP statuses and the error's own cases. Platform URL
 * cancellation and cancelled tasks become cancelacion, and everything unrecognised, including a
 * null pointer, falls back to sinRespuesta.
 */
#include "Compartido/ClasificadorErrores.h"

#include <ostream>

#include "Compartido/ApiError.h"
#include "plataforma/cancelacion.h"
#include "plataforma/error_plataforma.h"

namespace quorvia {

// Only rechazo and espera set a payload; the other factories leave mensaje empty and segundos 0,
// which the defaulted equality also compares.
ClaseError ClaseError::rechazo(std::string mensaje) {
  ClaseError c(Caso::rechazo);
  c.mensaje_ = std::move(mensaje);
  return c;
}

ClaseError ClaseError::espera(double segundos) {
  ClaseError c(Caso::espera);
  c.segundos_ = segundos;
  return c;
}

ClaseError ClaseError::sinSesion() { return ClaseError(Caso::sinSesion); }
ClaseError ClaseError::sinRespuesta() { return ClaseError(Caso::sinRespuesta); }
ClaseError ClaseError::inexistente() { return ClaseError(Caso::inexistente); }
ClaseError ClaseError::cancelacion() { return ClaseError(Caso::cancelacion); }

std::ostream& operator<<(std::ostream& salida, const ClaseError& clase) {
  switch (clase.caso()) {
    case ClaseError::Caso::rechazo:
      return salida << "ClaseError.rechazo(" << clase.mensaje() << ")";
    case ClaseError::Caso::espera:
      return salida << "ClaseError.espera(" << clase.segundos() << ")";
    case ClaseError::Caso::sinSesion:
      return salida << "ClaseError.sinSesion";
    case ClaseError::Caso::sinRespuesta:
      return salida << "ClaseError.sinRespuesta";
    case ClaseError::Caso::inexistente:
      return salida << "ClaseError.inexistente";
    case ClaseError::Caso::cancelacion:
      return salida << "ClaseError.cancelacion";
  }
  // Reached only for a Caso value outside the enumerators, e.g. one cast from an integer.
  return salida << "ClaseError";
}

namespace {

ClaseError deApi(const ApiError& e) {
  switch (e.caso()) {
    case ApiError::Caso::http:
      // An HTTP failure is sorted by status: 413 becomes rechazo with "… (HTTP 413)", while 500 or
      // any unlisted status falls to sinRespuesta.
      switch (e.status()) {
        case 401:
          return ClaseError::sinSesion();
        case 404:
          return ClaseError::inexistente();
        case 400:
        case 403:
        case 413:
        case 422:
          return ClaseError::rechazo("El servidor rechazó la operación (HTTP " +
                                     std::to_string(e.status()) + ")");
        default:
          return ClaseError::sinRespuesta();
      }
    case ApiError::Caso::rechazo:
      // The service's own words, when it gave any (even none at all), go to the user as they are.
      if (e.mensaje()) return ClaseError::rechazo(*e.mensaje());
      // Without a message, the service's code is appended to the status when present; otherwise
      // only the status is shown.
      if (e.codigo()) {
        return ClaseError::rechazo("El servidor rechazó el archivo (HTTP " +
                                   std::to_string(e.status()) + ", " + *e.codigo() + ")");
      }
      return ClaseError::rechazo("El servidor rechazó el archivo (HTTP " +
                                 std::to_string(e.status()) + ")");
    case ApiError::Caso::limitado:
      return ClaseError::espera(e.reintentarEn());
    case ApiError::Caso::sinSesion:
      return ClaseError::sinSesion();
    case ApiError::Caso::respuestaInvalida:
      return ClaseError::sinRespuesta();
  }
  return ClaseError::sinRespuesta();
}

}  // namespace

namespace ClasificadorErrores {

ClaseError clase(std::exception_ptr error) {
  // A null pointer means no failure was captured and is treated like an unrecognised one.
  if (!error) return ClaseError::sinRespuesta();
  try {
    std::rethrow_exception(error);
  } catch (const ApiError& e) {
    return deApi(e);
  } catch (const plataforma::ErrorPlataforma& e) {
    // Only the URL domain's cancelled code counts as a cancellation; any other platform error is
    // treated as no response.
    if (e.dominio() == plataforma::kDominioUrl && e.codigo() == plataforma::codigo_url::cancelado) {
      return ClaseError::cancelacion();
    }
    return ClaseError::sinRespuesta();
  } catch (const plataforma::TareaCancelada&) {
    return ClaseError::cancelacion();
  } catch (...) {
    return ClaseError::sinRespuesta();
  }
}

}  // namespace ClasificadorErrores

}  // namespace quorvia
