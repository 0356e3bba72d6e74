// Item lookup: which item an identifier names, and the lookups it and the
// content operations share.
#include "Extension/Resolucion.h"

#include "Extension/ArbolLocal.h"
#include "Extension/MemoriaCarpetas.h"
#include "Extension/ProveedorArchivos.h"

namespace quorvia {

using C = ItemArchivo::Clase;

// The prefix match is exact and case-sensitive, and parsing the rest is left to
// IdContenedor::entero. With the prefix "doc-", "doc-42" yields 42 and "exp-42" yields none.
std::optional<Entero> enteroTras(std::string_view id, std::string_view prefijo) {
  if (!id.starts_with(prefijo)) return std::nullopt;
  return IdContenedor::entero(id.substr(prefijo.size()));
}

std::optional<Sistema> sistemaTras(std::string_view id) {
  if (!id.starts_with(kPrefijoSistema)) return std::nullopt;
  return sistemaDesdeCodigo(id.substr(kPrefijoSistema.size()));
}

namespace ResolutorItems {

// The tree call is wrapped so that a service 404 while loading the expedient becomes the
// no-such-item error.
ExpedienteListado expediente(Entero radicado, const ApiCliente& api, ArbolLocal& arbol) {
  return conReglaInexistente([&] { return arbol.expediente(radicado, api); });
}

CarpetaSync carpeta(Entero id, std::optional<Entero> radicado, const ApiCliente& api,
                    ArbolLocal& arbol) {
  // Uses the same listing source as contenedorDe: the expedient's documents when a radicado is
  // given, otherwise the user's own documents.
  const RespuestaDocumentos listado = conReglaInexistente(
      [&] { return radicado ? arbol.documentos(*radicado, api) : arbol.misDocumentos(api); });
  // A listing without folders, or without a folder of this id, ends in the no-such-item error;
  // otherwise the first folder whose id matches is returned.
  if (listado.carpetas) {
    for (const CarpetaSync& carpeta : *listado.carpetas) {
      if (carpeta.id == id) return carpeta;
    }
  }
  throw errorSinElemento();
}

}  // namespace ResolutorItems

namespace {

std::shared_ptr<const ItemArchivo> itemDe(C clase) {
  return std::make_shared<const ItemArchivo>(std::move(clase));
}

}  // namespace

// Only the expedient, server-folder, share and document forms reach the service. The root, working
// set, fixed folders, systems, sections and shared subfolders are built from the identifier alone.
// Building the client can throw, and that failure goes unchanged to the caller.
std::shared_ptr<const plataforma::ItemProveedor> ProveedorArchivos::resolver(
    const IdentificadorItem& id) const {
  // The first form that matches decides; the order matters where one text
  // could be read two ways.
  if (id == plataforma::kIdContenedorRaiz || id == plataforma::kIdConjuntoTrabajo) {
    return std::make_shared<const ItemRaiz>();
  }
  if (id == kIdMisDocumentos) return itemDe(C::carpetaMisDocumentos());
  if (const auto sistema = sistemaTras(id)) return itemDe(C::carpetaSistema(*sistema));
  if (const auto radicado = enteroTras(id, kPrefijoExpediente)) {
    const ApiCliente api = entorno_->cliente();
    const ExpedienteListado listado = ResolutorItems::expediente(*radicado, api, *entorno_->arbol);
    return itemDe(
        C::carpetaExpediente(*radicado, listado.nombre, sistemaPara(listado.sistema, *radicado)));
  }
  if (const auto seccion = IdContenedor::seccion(id)) {
    return itemDe(C::carpetaSeccion(seccion->radicado, seccion->seccion));
  }
  if (const auto carpeta = IdContenedor::carpeta(id)) {
    const ApiCliente api = entorno_->cliente();
    CarpetaSync encontrada =
        ResolutorItems::carpeta(carpeta->id, carpeta->radicado, api, *entorno_->arbol);
    entorno_->memoria->anotar(encontrada.id, carpeta->radicado);
    return itemDe(C::carpetaServidor(std::move(encontrada), carpeta->radicado));
  }
  if (id == kIdCompartidas) return itemDe(C::carpetaCompartidasRaiz());
  // The share list is read without conReglaInexistente, so a 404 there stays a service error; only
  // a share missing from the list gives no-such-item.
  if (const auto compartidaId = enteroTras(id, kPrefijoCompartida)) {
    const ApiCliente api = entorno_->cliente();
    for (CompartidaSync& compartida : api.compartidas().compartidas) {
      if (compartida.id == *compartidaId)
        return itemDe(C::carpetaCompartida(std::move(compartida)));
    }
    throw errorSinElemento();
  }
  if (const auto subcarpeta = IdContenedor::subcarpetaCompartida(id)) {
    return itemDe(C::subcarpetaCompartida(subcarpeta->ruta, subcarpeta->compartidaId));
  }
  // Shared documents are tried before the "doc-" prefix, so a text that both readers accept
  // resolves as a shared document.
  if (const auto compartido = IdContenedor::docCompartido(id)) {
    DocumentoSync documento =
        documentoCompartido(compartido->compartidaId, compartido->docId, compartido->ruta);
    return itemDe(
        C::documentoCompartido(std::move(documento), compartido->compartidaId, compartido->ruta));
  }
  if (const auto documentoId = enteroTras(id, kPrefijoDocumento)) {
    DocumentoSync documento = buscarDocumento(*documentoId);
    IdentificadorItem contenedor = contenedorDe(documento);
    return itemDe(C::documento(std::move(documento), std::move(contenedor)));
  }
  // Any identifier that no form recognises is reported as no such item.
  throw errorSinElemento();
}

DocumentoSync ProveedorArchivos::buscarDocumento(Entero id) const {
  return conReglaInexistente([&] {
    // The client is built inside the wrapped lambda, so an HTTP 404 ApiError raised while building
    // it is also turned into no-such-item.
    const ApiCliente api = entorno_->cliente();
    return api.documento(id);
  });
}

DocumentoSync ProveedorArchivos::documentoCompartido(Entero compartidaId, Entero docId,
                                                     const std::string& ruta) const {
  // The share's whole folder at ruta is listed and searched for docId. A 404 on the listing and an
  // absent id both end as no-such-item.
  std::vector<DocumentoSync> documentos = conReglaInexistente([&] {
    const ApiCliente api = entorno_->cliente();
    return api.documentosDeCompartida(compartidaId, ruta);
  });
  for (DocumentoSync& documento : documentos) {
    if (documento.id == docId) return std::move(documento);
  }
  throw errorSinElemento();
}

IdentificadorItem ProveedorArchivos::contenedorDe(const DocumentoSync& documento) const {
  // Only a document filed by path needs its place's folders; without them it
  // goes to its section (or to the user's documents), which is still a place
  // the system can show.
  if (documento.carpetaId || !documento.carpeta) return contenedor(documento, nullptr);
  std::optional<std::vector<CarpetaSync>> carpetas;
  try {
    const ApiCliente api = entorno_->cliente();
    RespuestaDocumentos lugar = documento.radicado
                                    ? entorno_->arbol->documentos(*documento.radicado, api)
                                    : entorno_->arbol->misDocumentos(api);
    carpetas = std::move(lugar.carpetas);
  } catch (...) {
    // Any failure, whether from the client or the listing, falls back to placing the document
    // without folders.
    return contenedor(documento, nullptr);
  }
  // carpetas can still be empty when the listing had no folder list; it is passed on unchanged.
  return contenedor(documento, carpetas);
}

}  // namespace quorvia
