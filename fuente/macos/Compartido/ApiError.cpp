/*
 * Builds each ApiError case with only its own payload set, leaving the other fields at their
 * defaults. It also gives the case name and a readable rendering for diagnostics. Equality
 * compares the case together with every payload field.
 */
#include "Compartido/ApiError.h"

#include <ostream>

namespace quorvia {

ApiError ApiError::http(long status) {
  ApiError e(Caso::http);
  e.status_ = status;
  return e;
}

ApiError ApiError::rechazo(long status, std::optional<std::string> codigo,
                           std::optional<std::string> mensaje) {
  ApiError e(Caso::rechazo);
  e.status_ = status;
  e.codigo_ = std::move(codigo);
  e.mensaje_ = std::move(mensaje);
  return e;
}

ApiError ApiError::limitado(double reintentarEn) {
  ApiError e(Caso::limitado);
  e.reintentarEn_ = reintentarEn;
  return e;
}

ApiError ApiError::sinSesion() { return ApiError(Caso::sinSesion); }
ApiError ApiError::respuestaInvalida() { return ApiError(Caso::respuestaInvalida); }

// Each case returns a static literal; the final return is reached only for a value outside the
// enum.
const char* ApiError::what() const noexcept {
  switch (caso_) {
    case Caso::http:
      return "ApiError.http";
    case Caso::rechazo:
      return "ApiError.rechazo";
    case Caso::limitado:
      return "ApiError.limitado";
    case Caso::sinSesion:
      return "ApiError.sinSesion";
    case Caso::respuestaInvalida:
      return "ApiError.respuestaInvalida";
  }
  return "ApiError";
}

// reintentarEn is compared as an exact double, so limitado(1.0) and limitado(1.0000001) differ.
bool ApiError::operator==(const ApiError& otro) const {
  return caso_ == otro.caso_ && status_ == otro.status_ && codigo_ == otro.codigo_ &&
         mensaje_ == otro.mensaje_ && reintentarEn_ == otro.reintentarEn_;
}

// http(404) prints "ApiError.http(404)"; sinSesion and respuestaInvalida print only their name.
std::ostream& operator<<(std::ostream& salida, const ApiError& error) {
  salida << error.what();
  switch (error.caso()) {
    case ApiError::Caso::http:
      return salida << "(" << error.status() << ")";
    case ApiError::Caso::rechazo:
      return salida << "(status: " << error.status()
                    << ", codigo: " << error.codigo().value_or("(ninguno)")
                    << ", mensaje: " << error.mensaje().value_or("(ninguno)") << ")";
    case ApiError::Caso::limitado:
      return salida << "(reintentarEn: " << error.reintentarEn() << ")";
    default:
      return salida;
  }
}

}  // namespace quorvia
