/*
 * Prints the host's published status, read from the status file, either as Spanish sentences or as
 * one JSON object. The exit status is 0 when a host is running, and kSinAnfitrion when no status
 * could be read. comandoEstado gathers the status file and the current time, then hands both to
 * mostrarEstado, which prints for any given status and time.
 */
#include "anfitrion/ComandoEstado.h"

#include <chrono>

#include <boost/json.hpp>

#include "anfitrion/EstadoJson.h"
#include "anfitrion/EstadoTexto.h"

namespace quorvia::anfitrion {

namespace json = boost::json;

int mostrarEstado(const std::optional<EstadoPublicado>& publicado, bool comoJson,
                  std::int64_t ahora, std::ostream& salida) {
  if (!publicado) {
    if (comoJson) {
      // Without a host, JSON output is just {"enMarcha":false}.
      salida << json::serialize(json::object{{"enMarcha", false}}) << "\n";
    } else {
      salida << "El anfitrión de Quorvia Drive no está en marcha.\n";
    }
    return kSinAnfitrion;
  }
  if (comoJson) {
    json::array dominios;
    for (const auto& d : publicado->dominios) dominios.push_back(estadoAJson(d));
    // pid is widened to int64 for the JSON value.
    salida << json::serialize(json::object{{"enMarcha", true},
                                           {"pid", static_cast<std::int64_t>(publicado->pid)},
                                           {"dominios", dominios}})
           << "\n";
    return 0;
  }
  if (publicado->dominios.empty()) {
    salida << "El anfitrión de Quorvia Drive está en marcha sin ningún dominio montado.\n";
    return 0;
  }
  // Domains are separated by a blank line, with none before the first.
  bool primero = true;
  for (const auto& d : publicado->dominios) {
    if (!primero) salida << "\n";
    primero = false;
    salida << estadoEnPalabras(d, ahora);
  }
  return 0;
}

int comandoEstado(bool json, std::ostream& salida) {
  std::optional<EstadoPublicado> publicado;
  if (const auto archivo = rutaArchivoEstado()) publicado = leerEstadoPublicado(*archivo);
  // Seconds since the Unix epoch, the value mostrarEstado expects as ahora.
  const auto ahora = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  return mostrarEstado(publicado, json, ahora, salida);
}

}  // namespace quorvia::anfitrion
