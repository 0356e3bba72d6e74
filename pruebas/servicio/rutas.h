// The service's own endpoints over the firm, and what they share: matching a
// path, reading the query, writing records and refusals in JSON.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firma.h"
#include "servicio_doble.h"

namespace quorvia::pruebas {

using Registrar = std::function<void(ServicioDoble::Manejador)>;

void registrarRutasLectura(const Registrar& registrar, Firma& firma);
void registrarRutasTransferencia(const Registrar& registrar, Firma& firma, std::uint16_t puerto);
void registrarRutasCambios(const Registrar& registrar, Firma& firma);

namespace rutas {

// "/api/drive/sync/doc/12/renombrar" against "/api/drive/sync/doc/*/renombrar":
// the pieces that stand where the pattern has "*", or nothing when it does not match.
std::optional<std::vector<std::string>> casar(std::string_view ruta, std::string_view patron);
// A decimal 64-bit integer, all of the text.
std::optional<std::int64_t> entero(std::string_view texto);
// The first query item with that name.
std::optional<std::string> consulta(const SolicitudGrabada& s, std::string_view nombre);

Respuesta json(int estado, const boost::json::value& cuerpo);
// {"code": codigo, "message": mensaje}
Respuesta rechazo(int estado, std::string_view codigo, std::string_view mensaje);
// The body as a JSON object, or nothing.
std::optional<boost::json::object> objeto(std::string_view cuerpo);

boost::json::object documento(const DatosFirma& d, const DocumentoFirma& doc);
boost::json::object carpeta(const DatosFirma& d, const CarpetaFirma& c);
boost::json::object compartida(const CompartidaFirma& c);

}  // namespace rutas
}  // namespace quorvia::pruebas
