/*
 * Gives each property of an `ItemArchivo` by visiting its kind with `std::visit`, while `ItemRaiz`
 * returns fixed values for the root. Only the two document kinds carry a `DocumentoSync`, and
 * `documentoDe` picks it out. Type, size, date and version come from that document, and folders
 * get a folder type and no size or date. The parent identifiers are built with the same
 * `IdContenedor` and `RutaCompartida` constructors as the item identifiers, so a kind's parent
 * matches the identifier of the kind that contains it.
 */
#include "Extension/ItemArchivo.h"

#include "plataforma/utf8.h"

namespace quorvia {

namespace {

using plataforma::CapacidadesItem;
using plataforma::TipoContenido;
using plataforma::VersionItem;
namespace capacidades = plataforma::capacidades;
using C = ItemArchivo::Clase;

// Overload set that merges the lambdas, so `std::visit` calls the one whose parameter matches the
// active case; a generic `const auto&` lambda catches every case not named.
template <class... F>
struct Casos : F... {
  using F::operator()...;
};
// Deduction guide so `Casos{...}` can be written without spelling out the lambda types.
template <class... F>
Casos(F...) -> Casos<F...>;

// The code point that starts at `i` and its length in bytes; a lone byte
// (length 1, no white space) where the text is not UTF-8.
std::pair<char32_t, std::size_t> punto(std::string_view t, std::size_t i) {
  const plataforma::PuntoUtf8 p = plataforma::leerPuntoUtf8(t, i);
  // Length 0 means no code point could be read here; the scan still moves one byte, and the
  // replacement value keeps the stray byte out of the white-space test.
  if (p.largo == 0) return {0xFFFD, 1};
  return {p.valor, p.largo};
}

// Trims Unicode white space from both ends by walking code points. `inicio` stays at `t.size()`
// until the first non-blank, and `fin` ends the last non-blank: for "42 " the result is `inicio` 0
// and `fin` 2, which gives "42".
std::string recortarBlancos(std::string_view t) {
  std::size_t inicio = t.size();
  std::size_t fin = 0;
  for (std::size_t i = 0; i < t.size();) {
    const auto [valor, largo] = punto(t, i);
    if (!plataforma::esEspacio(valor)) {
      if (inicio == t.size()) inicio = i;
      fin = i + largo;
    }
    i += largo;
  }
  // `inicio` still at the size means every code point was blank, or the text was empty.
  return inicio == t.size() ? std::string() : std::string(t.substr(inicio, fin - inicio));
}

// The extension a document is typed by: its own field, else the text after
// the name's last "."; leading and trailing dots removed.
std::string extensionDe(const DocumentoSync& d) {
  std::string_view ext;
  // The document's own field wins even when it is empty. Otherwise "acta.final.pdf" gives "pdf", a
  // name with no dot gives "", and "x." gives "".
  if (d.extensionArchivo) {
    ext = *d.extensionArchivo;
  } else if (const auto ultimo = d.nombre.rfind('.'); ultimo != std::string::npos) {
    ext = std::string_view(d.nombre).substr(ultimo + 1);
  }
  while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  while (!ext.empty() && ext.back() == '.') ext.remove_suffix(1);
  return std::string(ext);
}

TipoContenido tipoDocumento(const DocumentoSync& d) {
  // An extension with no known type falls back to generic data.
  return TipoContenido::paraExtension(extensionDe(d)).value_or(TipoContenido::datos());
}

VersionItem versionDocumento(const DocumentoSync& d) {
  // A missing version counts as 1. The same text fills both version parts, so a new version number
  // or a new `updatedAt` changes both.
  const std::string texto = "v" + std::to_string(d.version.value_or(1)) + "-" + d.updatedAt;
  return {texto, texto};
}

// Null for every folder kind, which the property getters below take as the cue for folder
// defaults.
const DocumentoSync* documentoDe(const C& clase) {
  if (const auto* d = std::get_if<C::Documento>(&clase.caso)) return &d->documento;
  if (const auto* d = std::get_if<C::DocumentoCompartido>(&clase.caso)) return &d->documento;
  return nullptr;
}

}  // namespace

IdentificadorItem ItemArchivo::itemIdentifier() const {
  return std::visit(
      Casos{
          [](const C::CarpetaSistema& c) { return IdContenedor::deSistema(c.sistema); },
          [](const C::CarpetaExpediente& c) { return IdContenedor::deExpediente(c.radicado); },
          [](const C::CarpetaSeccion& c) { return IdContenedor::deSeccion(c.radicado, c.seccion); },
          [](const C::CarpetaServidor& c) {
            return IdContenedor::deCarpeta(c.radicado, c.carpeta.id);
          },
          [](const C::CarpetaCompartida& c) { return IdContenedor::deCompartida(c.compartida.id); },
          [](const C::SubcarpetaCompartida& c) {
            return RutaCompartida::contenedor(c.compartidaId, c.ruta);
          },
          [](const C::Documento& c) { return IdContenedor::deDocumento(c.documento.id); },
          [](const C::DocumentoCompartido& c) {
            return IdContenedor::deDocCompartido(c.compartidaId, c.documento.id, c.ruta);
          },
          [](const C::CarpetaMisDocumentos&) { return IdentificadorItem(kIdMisDocumentos); },
          [](const C::CarpetaCompartidasRaiz&) { return IdentificadorItem(kIdCompartidas); },
      },
      clase.caso);
}

IdentificadorItem ItemArchivo::parentItemIdentifier() const {
  // Built once and captured by reference by the three lambdas that answer with the root.
  const IdentificadorItem raiz(plataforma::kIdContenedorRaiz);
  return std::visit(
      Casos{
          [&](const C::CarpetaSistema&) { return raiz; },
          [](const C::CarpetaExpediente& c) { return IdContenedor::deSistema(c.sistema); },
          [](const C::CarpetaSeccion& c) { return IdContenedor::deExpediente(c.radicado); },
          [](const C::CarpetaServidor& c) {
            // A server folder nests under its parent folder when it has one. A top-level folder
            // goes under "Mis documentos" without a radicado, and under the expedient's documents
            // section with one.
            if (c.carpeta.parentId) return IdContenedor::deCarpeta(c.radicado, *c.carpeta.parentId);
            if (!c.radicado) return IdentificadorItem(kIdMisDocumentos);
            return IdContenedor::deSeccion(*c.radicado, Seccion::documentos);
          },
          [](const C::CarpetaCompartida&) { return IdentificadorItem(kIdCompartidas); },
          [](const C::SubcarpetaCompartida& c) {
            // A subfolder's parent is the container for the parent path within the same share.
            return RutaCompartida::contenedor(c.compartidaId, RutaCompartida::padre(c.ruta));
          },
          [](const C::Documento& c) { return c.contenedor; },
          [](const C::DocumentoCompartido& c) {
            // A shared document sits in the container of its own path, which is the share's top
            // level when the path is empty.
            return RutaCompartida::contenedor(c.compartidaId, c.ruta);
          },
          [&](const C::CarpetaMisDocumentos&) { return raiz; },
          [&](const C::CarpetaCompartidasRaiz&) { return raiz; },
      },
      clase.caso);
}

std::string ItemArchivo::filename() const {
  return std::visit(
      Casos{
          [](const C::CarpetaSistema& c) { return std::string(nombreCarpeta(c.sistema)); },
          [](const C::CarpetaExpediente& c) {
            // Trimming covers an empty name: radicado 42 with name "" gives "42 ", which becomes
            // "42".
            return recortarBlancos(std::to_string(c.radicado) + " " + c.nombre);
          },
          [](const C::CarpetaSeccion& c) { return std::string(nombreCarpeta(c.seccion)); },
          [](const C::CarpetaServidor& c) { return c.carpeta.nombre; },
          [](const C::CarpetaCompartida& c) { return c.compartida.nombre; },
          [](const C::SubcarpetaCompartida& c) { return RutaCompartida::nombre(c.ruta); },
          [](const C::Documento& c) { return c.documento.nombre; },
          [](const C::DocumentoCompartido& c) { return c.documento.nombre; },
          [](const C::CarpetaMisDocumentos&) { return std::string("1. Mis documentos"); },
          [](const C::CarpetaCompartidasRaiz&) { return std::string("3. Carpetas compartidas"); },
      },
      clase.caso);
}

TipoContenido ItemArchivo::contentType() const {
  if (const auto* d = documentoDe(clase)) return tipoDocumento(*d);
  return TipoContenido::carpeta();
}

std::optional<std::int64_t> ItemArchivo::documentSize() const {
  // Only documents report a size; folders give none.
  if (const auto* d = documentoDe(clase)) return d->tamano;
  return std::nullopt;
}

std::optional<plataforma::Reloj::Instante> ItemArchivo::contentModificationDate() const {
  if (const auto* d = documentoDe(clase)) return d->fechaModificacion();
  return std::nullopt;
}

VersionItem ItemArchivo::itemVersion() const {
  if (const auto* d = documentoDe(clase)) return versionDocumento(*d);
  // A folder's content never changes version; a new name changes its metadata.
  return {"carpeta", "carpeta-" + filename()};
}

CapacidadesItem ItemArchivo::capabilities() const {
  // Three sets: read, read and write, and write plus move and rename, which only documents get.
  constexpr CapacidadesItem leer = capacidades::allowsReading;
  constexpr CapacidadesItem leerEscribir = leer | capacidades::allowsWriting;
  constexpr CapacidadesItem todas =
      leerEscribir | capacidades::allowsReparenting | capacidades::allowsRenaming;
  return std::visit(Casos{
                        [&](const C::CarpetaSeccion& c) {
                          // Only the documents section accepts new items; the other sections are
                          // read-only.
                          return c.seccion == Seccion::documentos ? leerEscribir : leer;
                        },
                        [&](const C::CarpetaServidor&) { return leerEscribir; },
                        [&](const C::CarpetaMisDocumentos&) { return leerEscribir; },
                        [&](const C::Documento& c) {
                          // Proceedings are read-only; an absent or unknown section counts as
                          // documents.
                          const auto s = c.documento.seccion
                                             ? seccionDesdeCodigo(*c.documento.seccion)
                                             : std::optional<Seccion>();
                          // A section code that `seccionDesdeCodigo` does not recognise leaves `s`
                          // empty and so grants every capability.
                          return !s || *s == Seccion::documentos ? todas : leer;
                        },
                        [&](const auto&) { return leer; },
                    },
                    clase.caso);
}

IdentificadorItem ItemRaiz::itemIdentifier() const {
  return IdentificadorItem(plataforma::kIdContenedorRaiz);
}

IdentificadorItem ItemRaiz::parentItemIdentifier() const {
  // The root is its own parent.
  return IdentificadorItem(plataforma::kIdContenedorRaiz);
}

std::string ItemRaiz::filename() const { return "QUORVIA"; }

TipoContenido ItemRaiz::contentType() const { return TipoContenido::carpeta(); }

VersionItem ItemRaiz::itemVersion() const { return {"raiz", "raiz"}; }

CapacidadesItem ItemRaiz::capabilities() const { return plataforma::capacidades::allowsReading; }

}  // namespace quorvia
