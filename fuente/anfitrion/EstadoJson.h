// The JSON form of a domain's status: what the running host writes down and
// what `quorvia-anfitrion estado --json` hands the desktop host. Keys:
//
//   {"identificador", "nombre", "carpeta",
//    "subidas": [transfer...], "descargas": [transfer...],
//    "ultimaPasada": seconds since 1970 or null, "ultimaPasadaBien": bool,
//    "ultimoError": text ("" when none), "ultimoErrorEn": seconds or null}
//   transfer: {"ruta", "estado", "hechos", "total", "error",
//              "proximoIntento": seconds or null, "recuperado": path or null}
#pragma once

#include <optional>

#include <boost/json.hpp>

#include "anfitrion/Estado.h"

namespace quorvia::anfitrion {

boost::json::object estadoAJson(const EstadoDominio& estado);
// None when `valor` is not a domain's status (a missing key keeps its default).
std::optional<EstadoDominio> estadoDesdeJson(const boost::json::value& valor);

}  // namespace quorvia::anfitrion
