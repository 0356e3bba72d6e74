/*
 * Lists one container per call. enumerateItems hands the blocking listar to the environment's task
 * runner on a copy of the enumerator, then reports to the observer either the page's items and
 * next marker or one translated error. listar picks the container kind by comparing its identifier
 * with the fixed root and shares identifiers, then trying each IdContenedor parser and prefix in
 * turn; the first match wins. Paged kinds (a share, its subfolders and a system's expedients) turn
 * the page marker into a service offset. They emit the next marker, the offset plus the count
 * received, only when the service says there is more. Other kinds are listed whole from the local
 * tree, and the server folders listed are noted in the folder memory with their expedient.
 */
#include "Extension/Enumeradores.h"

#include <algorithm>
#include <exception>
#include <set>
#include <string>
#include <utility>

#include "Extension/ArbolLocal.h"
#include "Extension/ErroresProveedor.h"
#include "Extension/ErroresSistema.h"
#include "Extension/EstadoRaiz.h"
#include "Extension/MemoriaCarpetas.h"
#include "Extension/RaizDrive.h"
#include "Extension/Resolucion.h"

namespace quorvia {

using C = ItemArchivo::Clase;
using plataforma::ItemCompartido;
using Pagina = EnumeradorContenedor::Pagina;

namespace {

ItemCompartido itemDe(C clase) { return std::make_shared<const ItemArchivo>(std::move(clase)); }

// The marker of the page that starts at `siguiente`: its decimal text.
plataforma::PaginaEnumeracion marcador(std::int64_t siguiente) { return std::to_string(siguiente); }

// The offset after `cuantos` more items; none when it would not fit (no such
// page can exist, so the listing ends there).
std::optional<std::int64_t> mas(std::int64_t desplazamiento, std::size_t cuantos) {
  std::int64_t resultado = 0;
  // A count above INT64_MAX would change value when cast to int64_t, so it ends the listing before
  // the addition.
  if (cuantos > static_cast<std::size_t>(INT64_MAX)) return std::nullopt;
  // For example, desde 100 with 50 items gives 150, while a desde near INT64_MAX overflows and
  // yields no next page.
  if (__builtin_add_overflow(desplazamiento, static_cast<std::int64_t>(cuantos), &resultado)) {
    return std::nullopt;
  }
  return resultado;
}

// The set drops duplicate paths and serves the membership checks of enLaCima and the section
// branch.
std::set<std::string> rutasDe(const std::vector<CarpetaSync>& carpetas) {
  std::set<std::string> rutas;
  for (const CarpetaSync& carpeta : carpetas) rutas.insert(carpeta.ruta);
  return rutas;
}

// A document sits at the top of its place when its folder path names none
// of the place's folders (or it has none).
bool enLaCima(const DocumentoSync& documento, const std::set<std::string>& rutas) {
  return !documento.carpeta || rutas.empty() || !rutas.contains(*documento.carpeta);
}

Seccion seccionDe(const DocumentoSync& documento) {
  if (!documento.seccion) return Seccion::documentos;
  // A document without a section, or with a code seccionDesdeCodigo does not recognise, is counted
  // in Seccion::documentos.
  return seccionDesdeCodigo(*documento.seccion).value_or(Seccion::documentos);
}

}  // namespace

EnumeradorContenedor::EnumeradorContenedor(IdentificadorItem contenedor,
                                           plataforma::DominioArchivos dominio,
                                           std::shared_ptr<const EntornoProveedor> entorno)
    : contenedor(std::move(contenedor)),
      dominio(std::move(dominio)),
      entorno_(std::move(entorno)) {}

// Does nothing: each listing task holds its own copy of the enumerator.
void EnumeradorContenedor::invalidate() {}

void EnumeradorContenedor::enumerateItems(std::shared_ptr<plataforma::ObservadorItems> observer,
                                          plataforma::PaginaEnumeracion page) {
  // The task holds its own copy of the enumerator: the system may drop it at once.
  auto tarea = [yo = EnumeradorContenedor(contenedor, dominio, entorno_), observer,
                page = std::move(page)] {
    // Once the try ends exactly one of these is set: listar's page or the translated failure.
    std::optional<Pagina> pagina;
    std::optional<plataforma::ErrorPlataforma> error;
    try {
      pagina = yo.listar(page);
    } catch (...) {
      error = ErroresSistema::traducir(std::current_exception(), yo.dominio);
    }
    // The observer gets the items followed by the next marker (absent when complete), or a single
    // error, never both.
    if (pagina) {
      observer->didEnumerateItems(std::move(pagina->items));
      observer->finishEnumeratingUpToPage(std::move(pagina->siguiente));
    } else {
      observer->finishEnumeratingWithError(std::move(*error));
    }
  };
  try {
    entorno_->tareas->lanzar(std::move(tarea));
  } catch (...) {
    observer->finishEnumeratingWithError(
        ErroresSistema::traducir(std::current_exception(), dominio));
  }
}

// For example, marker "40" gives 40 and "-5" gives 0, and a marker entero cannot read gives 0 as
// well.
std::int64_t EnumeradorContenedor::desplazamiento(const plataforma::PaginaEnumeracion& page) {
  // Below zero the client asks for the first page, so the next one counts from 0 too.
  return std::max<std::int64_t>(0, IdContenedor::entero(page).value_or(0));
}

Pagina EnumeradorContenedor::listar(const plataforma::PaginaEnumeracion& page) const {
  const ApiCliente api = entorno_->cliente();
  ArbolLocal& arbol = *entorno_->arbol;
  MemoriaCarpetas& memoria = *entorno_->memoria;
  Pagina pagina;
  auto& items = pagina.items;

  // A shared folder or one of its subfolders, one page at a time.
  auto compartida = [&](Entero id, const std::string& ruta) {
    const std::int64_t desde = desplazamiento(page);
    const RespuestaCompartida respuesta =
        conReglaInexistente([&] { return api.compartida(id, ruta, desde); });
    // Only the first page (offset 0) carries the subfolders, so later pages add documents only.
    if (desde == 0 && respuesta.carpetas) {
      for (const SubcarpetaCompartida& sub : *respuesta.carpetas) {
        items.push_back(itemDe(C::subcarpetaCompartida(sub.ruta, id)));
      }
    }
    for (const DocumentoSync& documento : respuesta.documentos) {
      if (!documento.eliminado)
        items.push_back(itemDe(C::documentoCompartido(documento, id, ruta)));
    }
    // Deleted documents still count: the service's offsets do.
    if (respuesta.hayMas.value_or(false) && !respuesta.documentos.empty()) {
      // For example, desde 0 with 50 documents, 3 of them deleted, lists 47 items but gives marker
      // "50".
      if (auto siguiente = mas(desde, respuesta.documentos.size())) {
        pagina.siguiente = marcador(*siguiente);
      }
    }
  };

  // The top-level server folders of a place, remembered with their expedient.
  auto carpetasCima = [&](const std::vector<CarpetaSync>& carpetas,
                          std::optional<Entero> radicado) {
    for (const CarpetaSync& carpeta : carpetas) {
      // Only folders without a parent sit at the top; the others appear when their parent folder
      // is enumerated.
      if (carpeta.parentId) continue;
      items.push_back(itemDe(C::carpetaServidor(carpeta, radicado)));
      // Notes each folder with the expedient it came from, absent for the user's own documents.
      memoria.anotar(carpeta.id, radicado);
    }
  };

  if (contenedor == plataforma::kIdContenedorRaiz) {
    // The root's items come ready-built from RaizDrive, which consults the shared root state.
    for (ItemArchivo& item : RaizDrive::items(api, *entorno_->estado)) {
      items.push_back(std::make_shared<const ItemArchivo>(std::move(item)));
    }
  } else if (contenedor == kIdCompartidas) {
    const RespuestaCompartidas respuesta = api.compartidas();
    // Every listing of the shares also refreshes the root state's answer about shares, stamped
    // with that state's clock.
    entorno_->estado->fijarCompartidas(!respuesta.compartidas.empty(),
                                       entorno_->estado->reloj().marca());
    for (const CompartidaSync& c : respuesta.compartidas)
      items.push_back(itemDe(C::carpetaCompartida(c)));
  } else if (const auto id = IdContenedor::compartida(contenedor)) {
    // A share itself is listed like its subfolder with the empty path.
    compartida(*id, "");
  } else if (const auto sub = IdContenedor::subcarpetaCompartida(contenedor)) {
    compartida(sub->compartidaId, sub->ruta);
  } else if (const auto sistema = sistemaTras(contenedor)) {
    const std::int64_t desde = desplazamiento(page);
    const RespuestaArbol respuesta = api.arbol(std::string(codigo(*sistema)), desde);
    // The expedients are registered in the local tree before they are emitted.
    arbol.registrar(respuesta.expedientes);
    for (const ExpedienteSync& e : respuesta.expedientes) {
      // Each expedient's own text decides its system, whatever folder lists it.
      items.push_back(
          itemDe(C::carpetaExpediente(e.radicado, e.nombre, sistemaPara(e.sistema, e.radicado))));
    }
    if (respuesta.hayMas.value_or(false) && !respuesta.expedientes.empty()) {
      if (auto siguiente = mas(desde, respuesta.expedientes.size())) {
        pagina.siguiente = marcador(*siguiente);
      }
    }
  } else if (contenedor == kIdMisDocumentos) {
    RespuestaDocumentos a = arbol.misDocumentos(api);
    // A missing folder list counts as none, so every live document then sits at the top.
    const std::vector<CarpetaSync> carpetas = a.carpetas.value_or(std::vector<CarpetaSync>{});
    const std::set<std::string> rutas = rutasDe(carpetas);
    carpetasCima(carpetas, std::nullopt);
    for (DocumentoSync& d : a.documentos) {
      if (!d.eliminado && enLaCima(d, rutas)) {
        items.push_back(itemDe(C::documento(std::move(d), contenedor)));
      }
    }
  } else if (const auto radicado = enteroTras(contenedor, kPrefijoExpediente)) {
    const RespuestaDocumentos a = arbol.documentos(*radicado, api);
    // Without a section list the expedient shows only the documents section; codes
    // seccionDesdeCodigo does not recognise are skipped.
    const std::vector<std::string> secciones =
        a.secciones.value_or(std::vector<std::string>{std::string(codigo(Seccion::documentos))});
    for (const std::string& texto : secciones) {
      if (const auto seccion = seccionDesdeCodigo(texto)) {
        items.push_back(itemDe(C::carpetaSeccion(*radicado, *seccion)));
      }
    }
  } else if (const auto sec = IdContenedor::seccion(contenedor)) {
    RespuestaDocumentos a = arbol.documentos(sec->radicado, api);
    const std::vector<CarpetaSync> carpetas = a.carpetas.value_or(std::vector<CarpetaSync>{});
    const std::set<std::string> rutas = rutasDe(carpetas);
    // Folders appear only in the documents section.
    if (sec->seccion == Seccion::documentos) carpetasCima(carpetas, sec->radicado);
    for (DocumentoSync& d : a.documentos) {
      // A document with a folder id, or whose folder path names a listed folder, belongs to that
      // folder, not to the section.
      if (d.eliminado || seccionDe(d) != sec->seccion || d.carpetaId) continue;
      if (d.carpeta && rutas.contains(*d.carpeta)) continue;
      items.push_back(itemDe(C::documento(std::move(d), contenedor)));
    }
  } else if (const auto carp = IdContenedor::carpeta(contenedor)) {
    // A folder with an expedient lists from that expedient's documents; one without lists from the
    // user's own documents.
    RespuestaDocumentos a =
        carp->radicado ? arbol.documentos(*carp->radicado, api) : arbol.misDocumentos(api);
    const std::vector<CarpetaSync> carpetas = a.carpetas.value_or(std::vector<CarpetaSync>{});
    const CarpetaSync* propia = nullptr;
    for (const CarpetaSync& c : carpetas) {
      if (c.id == carp->id) {
        propia = &c;
        break;
      }
    }
    // A folder its place no longer has lists nothing; the change pass removes it.
    if (propia != nullptr) {
      for (const CarpetaSync& c : carpetas) {
        // Subfolders are the folders whose parentId is this folder; each is noted with this
        // folder's expedient.
        if (c.parentId != carp->id) continue;
        items.push_back(itemDe(C::carpetaServidor(c, carp->radicado)));
        memoria.anotar(c.id, carp->radicado);
      }
      for (DocumentoSync& d : a.documentos) {
        if (d.eliminado) continue;
        const bool dentro =
            d.carpetaId ? *d.carpetaId == carp->id : (d.carpeta && *d.carpeta == propia->ruta);
        if (dentro) items.push_back(itemDe(C::documento(std::move(d), contenedor)));
      }
    }
  }
  // Anything else (the working set included) lists nothing.
  return pagina;
}

}  // namespace quorvia
