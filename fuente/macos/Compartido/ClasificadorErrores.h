// What kind of failure reached the edge of the system: the few classes the
// system is told about, each with what its message needs.
#pragma once

#include <exception>
#include <iosfwd>
#include <string>

namespace quorvia {

class ClaseError {
 public:
  enum class Caso { rechazo, espera, sinSesion, sinRespuesta, inexistente, cancelacion };

  // The service rejected the operation; the message is for the user.
  static ClaseError rechazo(std::string mensaje);
  // The service asked to wait this many seconds (HTTP 429 after every attempt).
  static ClaseError espera(double segundos);
  static ClaseError sinSesion();
  static ClaseError sinRespuesta();
  static ClaseError inexistente();
  static ClaseError cancelacion();

  Caso caso() const { return caso_; }
  const std::string& mensaje() const { return mensaje_; }
  double segundos() const { return segundos_; }

  bool operator==(const ClaseError&) const = default;

 private:
  explicit ClaseError(Caso caso) : caso_(caso) {}
  Caso caso_;
  std::string mensaje_;
  double segundos_ = 0;
};

// "ClaseError.rechazo(El servidor rechazó …)", for diagnostics.
std::ostream& operator<<(std::ostream& salida, const ClaseError& clase);

namespace ClasificadorErrores {
// The class of a caught failure (an ApiError, a platform error, a cancelled
// task or anything else); never throws.
ClaseError clase(std::exception_ptr error);
}  // namespace ClasificadorErrores

}  // namespace quorvia
