// The one text grammar of item identifiers: "mis-documentos", "compartidas",
// "sistema-", "exp-", "sec-", "carp-", "comp-", "compc-", "doc-", "compdoc-"
// and "compcdoc-". Identifiers are written and read only here; the system
// hands back later whatever it was given, so everything built here parses
// back here to the same values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Compartido/Modelos.h"
#include "Compartido/Sistema.h"
#include "plataforma/item_proveedor.h"

namespace quorvia {

using plataforma::IdentificadorItem;

inline constexpr std::string_view kIdMisDocumentos = "mis-documentos";
inline constexpr std::string_view kIdCompartidas = "compartidas";

// Paths inside a shared folder and the identifiers of its subfolders.
namespace RutaCompartida {

// "compc-{compartidaId}-{codificar(ruta)}", or "comp-{compartidaId}" for the empty path.
IdentificadorItem contenedor(Entero compartidaId, std::string_view ruta);
// The path's UTF-8 bytes in URL-safe Base64 without "=".
std::string codificar(std::string_view ruta);
// The inverse; none when the text is not Base64 of that alphabet or the bytes are not UTF-8.
std::optional<std::string> decodificar(std::string_view texto);
// The last non-empty component; the path itself when it has none.
std::string nombre(std::string_view ruta);
// Every component but the last, joined and ending in "/" ("A/B/C" and "A/B/C/"
// give "A/B/"); the empty path with fewer than two components.
std::string padre(std::string_view ruta);

}  // namespace RutaCompartida

// Parsers (and the writers of the fixed shapes) of container identifiers.
namespace IdContenedor {

struct IdSeccion {
  Entero radicado = 0;
  Seccion seccion = Seccion::documentos;
  bool operator==(const IdSeccion&) const = default;
};

struct IdCarpeta {
  std::optional<Entero> radicado;
  Entero id = 0;
  bool operator==(const IdCarpeta&) const = default;
};

struct IdSubcarpeta {
  Entero compartidaId = 0;
  std::string ruta;
  bool operator==(const IdSubcarpeta&) const = default;
};

struct IdDocCompartido {
  Entero compartidaId = 0;
  Entero docId = 0;
  std::string ruta;
  bool operator==(const IdDocCompartido&) const = default;
};

// A decimal integer as every identifier reads one: an optional sign and ASCII
// digits, within 64 bits. Callers of "exp-", "doc-" and "sistema-"
// identifiers take the rest after the prefix and read it with this (or with
// `sistemaDesdeCodigo`).
std::optional<Entero> entero(std::string_view texto);

// "comp-{compartidaId}" (never "compc-", "compdoc-" or "compcdoc-").
std::optional<Entero> compartida(std::string_view id);
// "compc-{compartidaId}-{encoded path}" with a non-empty path.
std::optional<IdSubcarpeta> subcarpetaCompartida(std::string_view id);
// "sec-{radicado}-{section code}".
std::optional<IdSeccion> seccion(std::string_view id);
// "carp-{radicado}-{id}"; a radicado of 0 reads as absent.
std::optional<IdCarpeta> carpeta(std::string_view id);
// "compdoc-{compartidaId}-{docId}" (empty path) or
// "compcdoc-{compartidaId}-{docId}-{encoded path}" (non-empty path).
std::optional<IdDocCompartido> docCompartido(std::string_view id);

// Writers of the shapes that have no parser of their own above.
IdentificadorItem deSistema(Sistema sistema);                   // "sistema-orvel"
IdentificadorItem deExpediente(Entero radicado);                // "exp-{radicado}"
IdentificadorItem deSeccion(Entero radicado, Seccion seccion);  // "sec-{radicado}-{section code}"
IdentificadorItem deCarpeta(std::optional<Entero> radicado,
                            Entero id);               // "carp-{radicado or 0}-{id}"
IdentificadorItem deCompartida(Entero compartidaId);  // "comp-{compartidaId}"
IdentificadorItem deDocumento(Entero id);             // "doc-{id}"
IdentificadorItem deDocCompartido(Entero compartidaId, Entero docId, std::string_view ruta);

}  // namespace IdContenedor

// The container a document of an expedient or of the user's own documents
// belongs in: its folder by id, else its folder by path among `carpetas`
// (when given), else "mis-documentos" without a radicado, else its section
// (unknown or absent sections count as "documentos").
IdentificadorItem contenedor(const DocumentoSync& documento,
                             const std::vector<CarpetaSync>* carpetas);
inline IdentificadorItem contenedor(const DocumentoSync& documento,
                                    const std::optional<std::vector<CarpetaSync>>& carpetas) {
  return contenedor(documento, carpetas ? &*carpetas : nullptr);
}

}  // namespace quorvia
