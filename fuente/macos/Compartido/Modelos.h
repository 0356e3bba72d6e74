// The service's records: plain values with the wire rules of Json.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Compartido/Json.h"
#include "plataforma/reloj.h"

namespace quorvia {

using Entero = std::int64_t;
using MapaTextos = std::map<std::string, std::string>;

// All three keys are required, so a document whose non-null "compartida" object lacks any of them
// fails the whole answer instead of just losing the location.
struct UbicacionCompartida {
  Entero id = 0;
  std::string ruta;
  std::string nombre;
  bool operator==(const UbicacionCompartida&) const = default;
};

// Only id, nombre, updatedAt and eliminado are required on the wire; updatedAt stays as raw text
// and becomes an instant only through fechaModificacion, so a malformed date still decodes.
struct DocumentoSync {
  Entero id = 0;
  std::string nombre;
  std::optional<std::string> carpeta;
  std::optional<Entero> carpetaId;
  std::optional<std::string> categoria;
  std::optional<std::string> seccion;
  std::optional<Entero> tamano;
  std::optional<std::string> mimeType;
  std::optional<std::string> extensionArchivo;  // travels as "extension"
  std::optional<Entero> version;
  std::string updatedAt;
  std::optional<Entero> radicado;
  // Required here but optional on CarpetaSync: a document without "eliminado" fails decoding.
  bool eliminado = false;
  std::optional<std::string> contenedor;
  std::optional<UbicacionCompartida> compartida;

  // `updatedAt` read as an internet date-time with a fraction of a second;
  // the current time when it does not read so.
  plataforma::Reloj::Instante fechaModificacion(
      const plataforma::Reloj& reloj = plataforma::Reloj::sistema()) const;
  // The defaulted comparison compares every member, updatedAt as text, so two spellings of the
  // same instant compare unequal.
  bool operator==(const DocumentoSync&) const = default;
};

// rutaPadre and parentId are separate optionals, so either may arrive without the other; eliminado
// as an optional bool keeps an absent key apart from false.
struct CarpetaSync {
  Entero id = 0;
  std::string nombre;
  std::string ruta;
  std::optional<std::string> rutaPadre;
  std::optional<Entero> parentId;
  std::optional<Entero> radicado;
  std::optional<bool> eliminado;
  bool operator==(const CarpetaSync&) const = default;
};

struct ExpedienteSync {
  Entero radicado = 0;
  std::string nombre;
  std::optional<std::string> sistema;
  bool operator==(const ExpedienteSync&) const = default;
};

// Unlike ExpedienteSync, sistema and secciones are required here, though an empty list of sections
// decodes fine.
struct ExpedienteListado {
  Entero radicado = 0;
  std::string nombre;
  std::string sistema;
  std::vector<std::string> secciones;
  bool operator==(const ExpedienteListado&) const = default;
};

struct CompartidaSync {
  Entero id = 0;
  std::string nombre;
  std::optional<Entero> radicado;
  std::optional<std::string> sistema;
  std::optional<std::string> compartidoPor;
  std::optional<std::string> creadoEn;
  bool operator==(const CompartidaSync&) const = default;
};

struct SubcarpetaCompartida {
  std::string nombre;
  std::string ruta;
  bool operator==(const SubcarpetaCompartida&) const = default;
};

// Every value in the "huellas" object must be a string; a number fails the whole answer, with a
// path such as "expedientes.huellas.<key>" when nested in RespuestaCambios.
struct HuellasExpedientesSync {
  Entero algoritmo = 0;
  MapaTextos huellas;
  bool operator==(const HuellasExpedientesSync&) const = default;
};

// No equality operator, unlike the element records; offset and hayMas stay empty when absent
// rather than zero or false.
struct RespuestaArbol {
  bool success = false;
  Entero total = 0;
  std::optional<Entero> offset;
  std::optional<bool> hayMas;
  std::vector<ExpedienteSync> expedientes;
};

// hayMas and cursorCambios are required while cursor is optional; a missing or null cursorCambios
// fails the whole answer.
struct RespuestaListado {
  // Read only when the answer carries a non-null "raiz" key; both of its keys are then required.
  struct Raiz {
    std::vector<std::string> sistemas;
    std::vector<CompartidaSync> compartidas;
    bool operator==(const Raiz&) const = default;
  };
  bool success = false;
  std::optional<Entero> version;
  std::optional<Raiz> raiz;
  std::optional<Entero> totalDocumentos;
  std::vector<ExpedienteListado> expedientes;
  std::vector<CarpetaSync> carpetas;
  std::vector<DocumentoSync> documentos;
  bool hayMas = false;
  std::optional<std::string> cursor;
  std::string cursorCambios;
};

struct RespuestaDocumentos {
  bool success = false;
  std::optional<Entero> radicado;
  std::optional<std::string> nombre;
  std::optional<std::string> sistema;
  std::optional<std::vector<std::string>> secciones;
  std::optional<std::vector<CarpetaSync>> carpetas;
  std::vector<DocumentoSync> documentos;
};

struct RespuestaCompartidas {
  bool success = false;
  std::vector<CompartidaSync> compartidas;
};

// The "compartida" header is required, and only its id and nombre are read; any other keys inside
// it are ignored.
struct RespuestaCompartida {
  struct Cabecera {
    Entero id = 0;
    std::string nombre;
  };
  bool success = false;
  Cabecera compartida;
  std::optional<bool> soloLectura;
  std::optional<std::string> ruta;
  std::optional<bool> hayMas;
  std::optional<std::vector<SubcarpetaCompartida>> carpetas;
  std::vector<DocumentoSync> documentos;
};

// Changed documents come as full DocumentoSync records with their eliminado flag; cursor is
// required text, while folder changes and expedient fingerprints may be absent.
struct RespuestaCambios {
  bool success = false;
  std::vector<DocumentoSync> cambios;
  std::optional<std::vector<CarpetaSync>> carpetasCambios;
  std::string cursor;
  std::optional<bool> hayMas;
  std::optional<HuellasExpedientesSync> expedientes;
};

// en is a signed 64-bit integer: a value with a fraction, such as 1.5, is not an integer and fails
// the whole answer.
struct RespuestaEspera {
  bool success = false;
  bool despertar = false;
  Entero en = 0;
  std::optional<std::string> motivo;
};

// Only the document's id, as nested under "documento" in SubidaIniciada.
struct DocumentoIdRespuesta {
  Entero id = 0;
};

// Every field but success is optional, so each must be checked before use; absent ones are left
// out again when encoded.
struct SubidaIniciada {
  bool success = false;
  std::optional<Entero> subidaId;
  std::optional<std::string> url;
  std::optional<MapaTextos> headers;
  std::optional<bool> yaConfirmada;
  std::optional<DocumentoIdRespuesta> documento;
};

}  // namespace quorvia

namespace quorvia::json {

// Defines the Campos specialisation for a record; the tuple order is the order leerRegistro reads
// the keys and the order escribirRegistro writes them. It is invoked inside quorvia::json, where
// the unqualified Campos, requerido and opcional resolve.
#define QUORVIA_CAMPOS(Registro, ...)                                  \
  template <>                                                          \
  struct Campos<Registro> {                                            \
    static constexpr auto campos = std::make_tuple(__VA_ARGS__);       \
  }

QUORVIA_CAMPOS(UbicacionCompartida, requerido("id", &UbicacionCompartida::id),
               requerido("ruta", &UbicacionCompartida::ruta),
               requerido("nombre", &UbicacionCompartida::nombre));

// A required key that is null on the wire fails like a missing one, and the message names its
// path, for example "documentos[3].updatedAt" inside a listing.
QUORVIA_CAMPOS(DocumentoSync, requerido("id", &DocumentoSync::id),
               requerido("nombre", &DocumentoSync::nombre),
               opcional("carpeta", &DocumentoSync::carpeta),
               opcional("carpetaId", &DocumentoSync::carpetaId),
               opcional("categoria", &DocumentoSync::categoria),
               opcional("seccion", &DocumentoSync::seccion),
               opcional("tamano", &DocumentoSync::tamano),
               opcional("mimeType", &DocumentoSync::mimeType),
               opcional("extension", &DocumentoSync::extensionArchivo),
               opcional("version", &DocumentoSync::version),
               requerido("updatedAt", &DocumentoSync::updatedAt),
               opcional("radicado", &DocumentoSync::radicado),
               requerido("eliminado", &DocumentoSync::eliminado),
               opcional("contenedor", &DocumentoSync::contenedor),
               opcional("compartida", &DocumentoSync::compartida));

// opcional accepts only a pointer to a std::optional member, so marking a plain member such as id
// as optional does not compile.
QUORVIA_CAMPOS(CarpetaSync, requerido("id", &CarpetaSync::id),
               requerido("nombre", &CarpetaSync::nombre), requerido("ruta", &CarpetaSync::ruta),
               opcional("rutaPadre", &CarpetaSync::rutaPadre),
               opcional("parentId", &CarpetaSync::parentId),
               opcional("radicado", &CarpetaSync::radicado),
               opcional("eliminado", &CarpetaSync::eliminado));

QUORVIA_CAMPOS(ExpedienteSync, requerido("radicado", &ExpedienteSync::radicado),
               requerido("nombre", &ExpedienteSync::nombre),
               opcional("sistema", &ExpedienteSync::sistema));

QUORVIA_CAMPOS(ExpedienteListado, requerido("radicado", &ExpedienteListado::radicado),
               requerido("nombre", &ExpedienteListado::nombre),
               requerido("sistema", &ExpedienteListado::sistema),
               requerido("secciones", &ExpedienteListado::secciones));

QUORVIA_CAMPOS(CompartidaSync, requerido("id", &CompartidaSync::id),
               requerido("nombre", &CompartidaSync::nombre),
               opcional("radicado", &CompartidaSync::radicado),
               opcional("sistema", &CompartidaSync::sistema),
               opcional("compartidoPor", &CompartidaSync::compartidoPor),
               opcional("creadoEn", &CompartidaSync::creadoEn));

QUORVIA_CAMPOS(SubcarpetaCompartida, requerido("nombre", &SubcarpetaCompartida::nombre),
               requerido("ruta", &SubcarpetaCompartida::ruta));

QUORVIA_CAMPOS(HuellasExpedientesSync, requerido("algoritmo", &HuellasExpedientesSync::algoritmo),
               requerido("huellas", &HuellasExpedientesSync::huellas));

// total must be an integer and expedientes a list, even an empty one, since a missing or null key
// fails.
QUORVIA_CAMPOS(RespuestaArbol, requerido("success", &RespuestaArbol::success),
               requerido("total", &RespuestaArbol::total),
               opcional("offset", &RespuestaArbol::offset),
               opcional("hayMas", &RespuestaArbol::hayMas),
               requerido("expedientes", &RespuestaArbol::expedientes));

QUORVIA_CAMPOS(RespuestaListado::Raiz, requerido("sistemas", &RespuestaListado::Raiz::sistemas),
               requerido("compartidas", &RespuestaListado::Raiz::compartidas));

QUORVIA_CAMPOS(RespuestaListado, requerido("success", &RespuestaListado::success),
               opcional("version", &RespuestaListado::version),
               opcional("raiz", &RespuestaListado::raiz),
               opcional("totalDocumentos", &RespuestaListado::totalDocumentos),
               requerido("expedientes", &RespuestaListado::expedientes),
               requerido("carpetas", &RespuestaListado::carpetas),
               requerido("documentos", &RespuestaListado::documentos),
               requerido("hayMas", &RespuestaListado::hayMas),
               opcional("cursor", &RespuestaListado::cursor),
               requerido("cursorCambios", &RespuestaListado::cursorCambios));

QUORVIA_CAMPOS(RespuestaDocumentos, requerido("success", &RespuestaDocumentos::success),
               opcional("radicado", &RespuestaDocumentos::radicado),
               opcional("nombre", &RespuestaDocumentos::nombre),
               opcional("sistema", &RespuestaDocumentos::sistema),
               opcional("secciones", &RespuestaDocumentos::secciones),
               opcional("carpetas", &RespuestaDocumentos::carpetas),
               requerido("documentos", &RespuestaDocumentos::documentos));

QUORVIA_CAMPOS(RespuestaCompartidas, requerido("success", &RespuestaCompartidas::success),
               requerido("compartidas", &RespuestaCompartidas::compartidas));

QUORVIA_CAMPOS(RespuestaCompartida::Cabecera, requerido("id", &RespuestaCompartida::Cabecera::id),
               requerido("nombre", &RespuestaCompartida::Cabecera::nombre));

QUORVIA_CAMPOS(RespuestaCompartida, requerido("success", &RespuestaCompartida::success),
               requerido("compartida", &RespuestaCompartida::compartida),
               opcional("soloLectura", &RespuestaCompartida::soloLectura),
               opcional("ruta", &RespuestaCompartida::ruta),
               opcional("hayMas", &RespuestaCompartida::hayMas),
               opcional("carpetas", &RespuestaCompartida::carpetas),
               requerido("documentos", &RespuestaCompartida::documentos));

// Absent carpetasCambios and expedientes stay empty on decode and are left out when encoded.
QUORVIA_CAMPOS(RespuestaCambios, requerido("success", &RespuestaCambios::success),
               requerido("cambios", &RespuestaCambios::cambios),
               opcional("carpetasCambios", &RespuestaCambios::carpetasCambios),
               requerido("cursor", &RespuestaCambios::cursor),
               opcional("hayMas", &RespuestaCambios::hayMas),
               opcional("expedientes", &RespuestaCambios::expedientes));

QUORVIA_CAMPOS(RespuestaEspera, requerido("success", &RespuestaEspera::success),
               requerido("despertar", &RespuestaEspera::despertar),
               requerido("en", &RespuestaEspera::en), opcional("motivo", &RespuestaEspera::motivo));

QUORVIA_CAMPOS(DocumentoIdRespuesta, requerido("id", &DocumentoIdRespuesta::id));

// headers reads into a string map, so a header whose value is a number fails the whole answer at a
// path such as "headers.<name>".
QUORVIA_CAMPOS(SubidaIniciada, requerido("success", &SubidaIniciada::success),
               opcional("subidaId", &SubidaIniciada::subidaId),
               opcional("url", &SubidaIniciada::url),
               opcional("headers", &SubidaIniciada::headers),
               opcional("yaConfirmada", &SubidaIniciada::yaConfirmada),
               opcional("documento", &SubidaIniciada::documento));

}  // namespace quorvia::json
