// The API client's own failure: one of five cases, carried as data and no
// text. Texts for people are made where failures leave the system.
#pragma once

#include <exception>
#include <iosfwd>
#include <optional>
#include <string>

namespace quorvia {

class ApiError : public std::exception {
 public:
  enum class Caso { http, rechazo, limitado, sinSesion, respuestaInvalida };

  static ApiError http(long status);
  static ApiError rechazo(long status, std::optional<std::string> codigo,
                          std::optional<std::string> mensaje);
  static ApiError limitado(double reintentarEn);
  static ApiError sinSesion();
  static ApiError respuestaInvalida();

  Caso caso() const { return caso_; }
  // http and rechazo
  long status() const { return status_; }
  // rechazo
  const std::optional<std::string>& codigo() const { return codigo_; }
  const std::optional<std::string>& mensaje() const { return mensaje_; }
  // limitado
  double reintentarEn() const { return reintentarEn_; }

  // Platform-style identity: the error domain "ApiError" and the case's index.
  static constexpr const char* kDominio = "ApiError";
  long codigoPlataforma() const { return static_cast<long>(caso_); }
  // The case's name, for diagnostics only.
  const char* what() const noexcept override;

  // Same case and same payload.
  bool operator==(const ApiError& otro) const;

 private:
  explicit ApiError(Caso caso) : caso_(caso) {}
  Caso caso_;
  long status_ = 0;
  std::optional<std::string> codigo_;
  std::optional<std::string> mensaje_;
  double reintentarEn_ = 0;
};

// "ApiError.rechazo(status: 422, codigo: duplicado, mensaje: (ninguno))", for diagnostics.
std::ostream& operator<<(std::ostream& salida, const ApiError& error);

}  // namespace quorvia
