// Changes to the user's tree: folder creation, renames and moves.
#include "Compartido/ApiCliente.h"

namespace quorvia {

namespace {

// expedienteRadicado and parentId are optional fields, so an empty one is left out of the JSON
// rather than sent as null.
struct CuerpoCrearCarpeta {
  std::string nombre;
  std::optional<Entero> expedienteRadicado;
  std::optional<Entero> parentId;
};

// Both keys must be present to decode; only carpeta reaches the caller, and success is never
// checked.
struct RespuestaCrearCarpeta {
  bool success = false;
  CarpetaSync carpeta;
};

struct CuerpoNombre {
  std::string nombre;
};

// Used only when a destination folder is given; a move to no folder uses kMoverSinCarpeta instead.
struct CuerpoMover {
  Entero carpetaId = 0;
};

// A move out of every folder: "carpetaId" must travel as null, which the
// encoder would leave out, so the body is written by hand (18 bytes).
constexpr const char* kMoverSinCarpeta = R"({"carpetaId":null})";

}  // namespace

}  // namespace quorvia

namespace quorvia::json {
QUORVIA_CAMPOS(CuerpoCrearCarpeta, requerido("nombre", &CuerpoCrearCarpeta::nombre),
               opcional("expedienteRadicado", &CuerpoCrearCarpeta::expedienteRadicado),
               opcional("parentId", &CuerpoCrearCarpeta::parentId));
QUORVIA_CAMPOS(RespuestaCrearCarpeta, requerido("success", &RespuestaCrearCarpeta::success),
               requerido("carpeta", &RespuestaCrearCarpeta::carpeta));
QUORVIA_CAMPOS(CuerpoNombre, requerido("nombre", &CuerpoNombre::nombre));
QUORVIA_CAMPOS(CuerpoMover, requerido("carpetaId", &CuerpoMover::carpetaId));
}  // namespace quorvia::json

namespace quorvia {

namespace {
// Marks the bytes as JSON; solicitud attaches the type and body only for methods other than GET
// and DELETE.
CuerpoSolicitud cuerpoJson(std::string bytes) { return {ApiCliente::kTipoJson, std::move(bytes)}; }
}  // namespace

// Any non-2xx answer becomes ApiError::http through ejecutar before decoding is tried.
CarpetaSync ApiCliente::crearCarpeta(const std::string& nombre, std::optional<Entero> radicado,
                                     std::optional<Entero> parentId) const {
  const auto cuerpo = json::codificar(CuerpoCrearCarpeta{nombre, radicado, parentId});
  return json::decodificar<RespuestaCrearCarpeta>(
             ejecutar(solicitud("POST", "api/drive/sync/carpeta", {}, cuerpoJson(cuerpo))))
      .carpeta;
}

void ApiCliente::renombrar(Entero documentoId, const std::string& nombre) const {
  ejecutar(solicitud("PATCH", "api/drive/sync/doc/" + std::to_string(documentoId) + "/renombrar", {},
                     cuerpoJson(json::codificar(CuerpoNombre{nombre}))));
}

// With a folder the body is {"carpetaId":N}; without one the hand-written null body is sent, so
// the key is never omitted.
void ApiCliente::mover(Entero documentoId, std::optional<Entero> aCarpeta) const {
  const std::string cuerpo = aCarpeta ? json::codificar(CuerpoMover{*aCarpeta}) : kMoverSinCarpeta;
  ejecutar(solicitud("PUT", "api/drive/sync/doc/" + std::to_string(documentoId) + "/mover", {},
                     cuerpoJson(cuerpo)));
}

// Unlike the document rename, this goes through ejecutarConRechazo: a status such as 422 becomes
// ApiError::rechazo carrying the body's code and message.
void ApiCliente::renombrarCarpeta(Entero carpetaId, const std::string& nombre) const {
  ejecutarConRechazo(solicitud("PATCH", "api/drive/sync/carpeta/" + std::to_string(carpetaId) + "/renombrar",
                               {}, cuerpoJson(json::codificar(CuerpoNombre{nombre}))));
}

// The body is sent exactly as the caller built it, marked as JSON; nothing here encodes or checks
// it.
void ApiCliente::moverCarpeta(Entero carpetaId, const std::string& cuerpo) const {
  ejecutarConRechazo(solicitud("POST", "api/drive/sync/carpeta/" + std::to_string(carpetaId) + "/mover",
                               {}, cuerpoJson(cuerpo)));
}

}  // namespace quorvia
