// `quorvia-anfitrion conectar`: connects the drive as a person would. Asks
// for the firm's sub-domain, the e-mail and the password (not echoed at a
// terminal; read as plain lines otherwise), hands them to the control
// command `Quorvia Drive --conectar` beside this program, says in words what
// came of it, and on success starts the drive host (or says how).
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace quorvia::anfitrion {

// Exit statuses of `conectar`.
inline constexpr int kConectado = 0;
inline constexpr int kConexionFallida = 1;  // anything not below
inline constexpr int kFaltanDatos = 2;
inline constexpr int kPendienteAprobacion = 3;
inline constexpr int kCredencialesRechazadas = 4;
inline constexpr int kSubdominioInexistente = 5;
inline constexpr int kSinRed = 6;

// `interactivo`: standard input is a terminal (prompts, no echo of the
// password). Messages go to `salida`, failures to `errores`.
int comandoConectar(std::istream& entrada, std::ostream& salida, std::ostream& errores,
                    bool interactivo);

// The firm's sub-domain in what a person typed: "acme", or a whole address
// pasted in ("https://acme.quorvia.com/" with `base` "quorvia.com"), in
// lower case.
std::string subdominioDe(std::string_view escrito, std::string_view base);

// Why the service could not be reached, asked of the network again: the
// URL-loading error code of a request to a URL, or none when an HTTP answer
// came back.
using Sonda = std::function<std::optional<long>(const std::string& url)>;
enum class CausaRed { subdominioInexistente, sinRed, otra };
// `despacho` is the firm's host ("acme.quorvia.com"), `base` the service's
// own ("quorvia.com"), each with its port when it has one.
CausaRed causaDeRed(const std::string& despacho, const std::string& base, const Sonda& sonda);

}  // namespace quorvia::anfitrion
