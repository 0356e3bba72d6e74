// "--conectar", "--reanudar", "--desconectar" and "--version".
#include <boost/json.hpp>

#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "Cli/Constantes.h"
#include "Compartido/ErrorComoPlataforma.h"
#include "Cli/Esperar.h"
#include "Cli/Modos.h"
#include "Cli/Salida.h"
#include "Cli/Texto.h"
#include "Compartido/ApiCliente.h"
#include "Compartido/Sesion.h"
#include "plataforma/dominios.h"
#include "plataforma/preferencias.h"

namespace quorvia::cli {

namespace {

constexpr const char* kMensajeEntrada = "se espera una línea JSON con subdominio, correo y clave";

struct Credenciales {
  std::string subdominio;
  std::string correo;
  std::string clave;
};

// One line of standard input without its terminator; none at end of input.
std::optional<std::string> leerLinea() {
  std::string linea;
  if (!std::getline(std::cin, linea)) return std::nullopt;
  // The carriage return is dropped only when the line ended at a newline, so CRLF input reads like
  // LF; a final line without a terminator keeps its last character.
  if (!std::cin.eof() && !linea.empty() && linea.back() == '\r') linea.pop_back();
  return linea;
}

// The three required text keys; none when the line is not such an object.
std::optional<Credenciales> decodificar(const std::string& linea) {
  boost::system::error_code error;
  // Parsing with an error code turns malformed JSON into none instead of an exception.
  const boost::json::value valor = boost::json::parse(linea, error);
  if (error || !valor.is_object()) return std::nullopt;
  const auto& objeto = valor.get_object();
  // Extra keys are ignored, and a key whose value is not a string counts as missing.
  auto texto = [&](const char* clave) -> std::optional<std::string> {
    const auto* v = objeto.if_contains(clave);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
  };
  auto sub = texto("subdominio");
  auto mail = texto("correo");
  auto clave = texto("clave");
  if (!sub || !mail || !clave) return std::nullopt;
  return Credenciales{std::move(*sub), std::move(*mail), std::move(*clave)};
}

}  // namespace

bool esTranslocada() {
  std::error_code error;
  const auto ruta = std::filesystem::read_symlink("/proc/self/exe", error);
  // An error reading the link yields false, so an unreadable executable path counts as not
  // translocated.
  return !error && ruta.string().find("/AppTranslocation/") != std::string::npos;
}

// Synchronize runs last, after both preference keys have been removed.
void limpiarCredenciales() {
  Sesion::borrarClave();
  auto grupo = plataforma::Preferencias::grupo();
  grupo.quitar("subdominio");
  grupo.quitar("correo");
  Sesion::borrarMarcador();
  grupo.synchronize();
}

void conectar() {
  if (esTranslocada()) {
    fallar("TRANSLOCADA",
           "QUORVIA corre desde Descargas (translocada); debe estar en /Applications");
  }
  const auto linea = leerLinea();
  if (!linea || linea->empty()) fallar("ENTRADA", kMensajeEntrada);
  const auto credenciales = decodificar(*linea);
  if (!credenciales) fallar("ENTRADA", kMensajeEntrada);

  // A suite that cannot be written simply does not keep the value; an older
  // value must not stay behind to be paired with the new password.
  auto grupo = plataforma::Preferencias::grupo();
  if (!grupo.poner("subdominio", minusculas(recortar(credenciales->subdominio)))) {
    grupo.quitar("subdominio");
  }
  if (!grupo.poner("correo", minusculas(recortar(credenciales->correo)))) grupo.quitar("correo");

  // The password is trimmed at its ends but keeps its case; a nonzero status is put into the
  // failure message.
  const std::int32_t status = Sesion::guardarClave(recortar(credenciales->clave));
  if (status != 0) {
    limpiarCredenciales();
    fallar("CREDENCIAL", "no se pudo guardar la clave en el contenedor del App Group (código " +
                             std::to_string(status) + ")");
  }

  try {
    // A root tree request with the new credentials checks them against the server. Any failure
    // clears everything stored above, so no unverified session stays behind.
    esperar([] { ApiCliente().arbol(std::nullopt, 0); });
  } catch (const ApiError& e) {
    limpiarCredenciales();
    // 403 and 401 get their own codes; any other status maps to HTTP_<status>, for example 500
    // gives "ERROR:HTTP_500 el servidor respondió 500".
    if (e.caso() == ApiError::Caso::http) {
      if (e.status() == 403) {
        fallar("HTTP_403", "acceso al Drive rechazado por el servidor (permiso del usuario)");
      }
      if (e.status() == 401) fallar("HTTP_401", "credenciales rechazadas");
      const std::string n = std::to_string(e.status());
      fallar("HTTP_" + n, "el servidor respondió " + n);
    }
    // The client found no usable session data, which is reported as empty subdomain or email.
    if (e.caso() == ApiError::Caso::sinSesion) fallar("ENTRADA", "subdominio o correo vacíos");
    fallar("RED", comoErrorPlataforma(std::current_exception()).descripcion());
  } catch (...) {
    limpiarCredenciales();
    fallar("RED", comoErrorPlataforma(std::current_exception()).descripcion());
  }
  // Registration is reached only after the server accepted the credentials, and it ends the
  // process itself.
  terminarRegistro();
}

void reanudar() {
  // Resuming does not contact the server; stored credentials are enough to go on to registration.
  if (!Sesion::configurada())
    fallar("SIN_CREDENCIALES", "no hay credenciales guardadas; usar --conectar");
  terminarRegistro();
}

void desconectar() {
  try {
    esperar([] { plataforma::GestorArchivos::remove(dominio()); });
  } catch (...) {
    // Disconnection always goes on: the session must go even if the domain stays.
  }
  limpiarCredenciales();
  // Exits with 0 even when removing the domain failed.
  terminar("DESCONECTADO", 0);
}

void version() { terminar(VERSION_CONTRATO, 0); }

}  // namespace quorvia::cli
