/*
 * Checks, row by row, how ClasificadorErrores::clase turns a captured failure into a ClaseError,
 * across HTTP statuses, rechazo and limitado errors, session loss, platform errors from the URL,
 * POSIX and Cocoa domains, task cancellation, JSON decoding and thrown values that are not
 * exceptions. Each row holds its failure as an exception_ptr, so any thrown type can be fed in,
 * and a mismatch reports the row's name.
 */
#include "Compartido/ClasificadorErrores.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "Compartido/ApiError.h"
#include "Compartido/Json.h"
#include "plataforma/cancelacion.h"
#include "plataforma/error_plataforma.h"

namespace quorvia {
namespace {

namespace url = plataforma::codigo_url;
using plataforma::ErrorPlataforma;

struct Caso {
  std::string nombre;
  std::exception_ptr fallo;
  ClaseError clase;
};

// Wraps a value of any type, exception or not, as an exception_ptr; ptr(7) below relies on this.
template <typename E>
std::exception_ptr ptr(E e) {
  return std::make_exception_ptr(std::move(e));
}

TEST(ClasificadorErrores, TablaDeClases) {
  // Statuses 400, 403, 413 and 422 become a rechazo whose text names the status, while 500, a bare
  // 409 and a 429 with no wait become sinRespuesta. A rechazo's own message is used as given, even
  // when it is empty; without a message, the text names the status and, if one is present, the
  // code.
  const std::vector<Caso> casos = {
      {"401", ptr(ApiError::http(401)), ClaseError::sinSesion()},
      {"404", ptr(ApiError::http(404)), ClaseError::inexistente()},
      {"400", ptr(ApiError::http(400)),
       ClaseError::rechazo("El servidor rechazó la operación (HTTP 400)")},
      {"403", ptr(ApiError::http(403)),
       ClaseError::rechazo("El servidor rechazó la operación (HTTP 403)")},
      {"413", ptr(ApiError::http(413)),
       ClaseError::rechazo("El servidor rechazó la operación (HTTP 413)")},
      {"422", ptr(ApiError::http(422)),
       ClaseError::rechazo("El servidor rechazó la operación (HTTP 422)")},
      {"500", ptr(ApiError::http(500)), ClaseError::sinRespuesta()},
      {"409 sin cuerpo", ptr(ApiError::http(409)), ClaseError::sinRespuesta()},
      {"429 suelto", ptr(ApiError::http(429)), ClaseError::sinRespuesta()},
      {"rechazo con mensaje", ptr(ApiError::rechazo(409, "duplicado", "Ya existe «acta.pdf»")),
       ClaseError::rechazo("Ya existe «acta.pdf»")},
      {"rechazo con mensaje vacío", ptr(ApiError::rechazo(409, "duplicado", "")),
       ClaseError::rechazo("")},
      {"rechazo con código", ptr(ApiError::rechazo(409, "duplicado", std::nullopt)),
       ClaseError::rechazo("El servidor rechazó el archivo (HTTP 409, duplicado)")},
      {"rechazo desnudo", ptr(ApiError::rechazo(422, std::nullopt, std::nullopt)),
       ClaseError::rechazo("El servidor rechazó el archivo (HTTP 422)")},
      {"limitado", ptr(ApiError::limitado(12.2)), ClaseError::espera(12.2)},
      {"sin sesión", ptr(ApiError::sinSesion()), ClaseError::sinSesion()},
      {"respuesta inválida", ptr(ApiError::respuestaInvalida()), ClaseError::sinRespuesta()},
      {"URL cancelada", ptr(ErrorPlataforma(plataforma::kDominioUrl, url::cancelado, "cancelled")),
       ClaseError::cancelacion()},
      {"URL tiempo agotado",
       ptr(ErrorPlataforma(plataforma::kDominioUrl, url::tiempoAgotado, "timed out")),
       ClaseError::sinRespuesta()},
      {"tarea cancelada", ptr(plataforma::TareaCancelada()), ClaseError::cancelacion()},
      // Only the URL-loading domain's code means a cancelled transfer.
      {"-999 de otro dominio", ptr(ErrorPlataforma(plataforma::kDominioPosix, -999, "")),
       ClaseError::sinRespuesta()},
      {"Cocoa 3072", ptr(ErrorPlataforma(plataforma::kDominioCocoa, 3072, "")),
       ClaseError::sinRespuesta()},
      {"POSIX", ptr(plataforma::errorPosix(ENOSPC, "copia")), ClaseError::sinRespuesta()},
      {"JSON", ptr(json::ErrorDecodificacion("falta \"cursor\"")), ClaseError::sinRespuesta()},
      {"otra excepción", ptr(std::runtime_error("x")), ClaseError::sinRespuesta()},
      {"ni siquiera una excepción", ptr(7), ClaseError::sinRespuesta()},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(ClasificadorErrores::clase(c.fallo), c.clase) << c.nombre;
  }
}

}  // namespace
}  // namespace quorvia
