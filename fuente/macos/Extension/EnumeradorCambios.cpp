// The change side of the enumerator: the sync anchor it hands out and one pass
// over the service's change feed. The change set is global: every container's
// enumerator reports the same changes for the same anchor.
//
// What a pass commits outside the snapshot follows what the system took: the
// folder memory, the expedient registrations, the deletions of the last full
// listing and the kept folders that went change only once the system has
// been given the pass's changes and its finish; a pass that fails before that
// leaves them as they were, so the next pass finds the same ghosts, the same
// expedient changes and the same deletions again.
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Compartido/Fechas.h"
#include "Compartido/MovimientoCarpeta.h"
#include "Compartido/RegistroDrive.h"
#include "Extension/ArbolLocal.h"
#include "Extension/Enumeradores.h"
#include "Extension/ErroresSistema.h"
#include "Extension/EstadoRaiz.h"
#include "Extension/ExpedientesCambios.h"
#include "Extension/Identificadores.h"
#include "Extension/MemoriaCarpetas.h"
#include "Extension/PendientesLocales.h"
#include "Extension/RaizDrive.h"
#include "plataforma/utf8.h"

namespace quorvia {

namespace {

using C = ItemArchivo::Clase;
using plataforma::ItemCompartido;

// The anchor of a text that is not UTF-8: the whole history.
constexpr const char* kEpoca = "1970-01-01T00:00:00.000Z";

ItemCompartido compartido(ItemArchivo item) {
  return std::make_shared<const ItemArchivo>(std::move(item));
}

// One change to the folder memory, made once the system has the pass's changes.
struct NotaMemoria {
  Entero id = 0;
  bool olvidar = false;
  std::optional<Entero> radicado;
};

// The identifier the system last knew for folder `id`, recorded with
// `registrado` (0 for none), when it differs from the one for `radicadoNuevo`.
std::optional<std::string> fantasmaDe(Entero id, Entero registrado,
                                      std::optional<Entero> radicadoNuevo) {
  if (!radicadoNuevo) {
    if (registrado == 0) return std::nullopt;
  } else if (registrado == *radicadoNuevo) {
    return std::nullopt;
  }
  return MovimientoCarpeta::identificador(id, registrado);
}

// What one pass hands to the system, and what it commits afterwards.
struct Pasada {
  std::vector<ItemCompartido> actualizados;
  std::vector<IdentificadorItem> eliminados;
  std::size_t expedientesActualizados = 0;
  std::size_t expedientesEliminados = 0;
  std::vector<NotaMemoria> memoria;
  std::vector<ExpedientesCambios::Registro> registros;
  // Deletions of the last full listing, and kept folders free to go, taken
  // for this pass: confirmed once the system took it, else handed back.
  std::vector<std::string> delListado;
  std::vector<std::string> liberadas;
};

class CalculoCambios {
 public:
  CalculoCambios(const EntornoProveedor& entorno, const plataforma::DominioArchivos& dominio,
                 const ApiCliente& api)
      : entorno_(entorno), dominio_(dominio), api_(api) {}

  // Everything after the feed was read and applied to the snapshot.
  Pasada calcular(const RespuestaCambios& r) {
    ArbolLocal& arbol = *entorno_.arbol;
    PendientesLocales& pendientes = *entorno_.pendientes;
    const auto hayPendiente = [&](const std::string& id) { return pendientes.hayEn(id); };

    const RaizDrive::Cambios raiz = RaizDrive::cambios(api_, *entorno_.estado);

    // Server folders: changed ones are updated, deleted ones and the old
    // identifiers of folders that changed side are candidates for deletion.
    std::vector<ItemCompartido> carpetasActualizadas;
    std::vector<MovimientoCarpeta::Carpeta> borradas;
    std::vector<MovimientoCarpeta::Carpeta> fantasmas;
    std::vector<NotaMemoria> memoria;
    // What this pass will record, for a folder the feed names twice.
    std::map<Entero, Entero> anotadasAqui;
    if (r.carpetasCambios) {
      for (const CarpetaSync& c : *r.carpetasCambios) {
        if (c.eliminado.value_or(false)) {
          borradas.push_back({c.id, c.parentId, IdContenedor::deCarpeta(c.radicado, c.id)});
          memoria.push_back({c.id, true, std::nullopt});
          anotadasAqui.erase(c.id);
          continue;
        }
        const auto aqui = anotadasAqui.find(c.id);
        const std::optional<std::string> viejo = aqui != anotadasAqui.end()
                                                     ? fantasmaDe(c.id, aqui->second, c.radicado)
                                                     : entorno_.memoria->fantasma(c.id, c.radicado);
        if (viejo) fantasmas.push_back({c.id, c.parentId, *viejo});
        carpetasActualizadas.push_back(compartido(ItemArchivo(C::carpetaServidor(c, c.radicado))));
        memoria.push_back({c.id, false, c.radicado});
        anotadasAqui[c.id] = c.radicado.value_or(0);
      }
    }

    // A folder the service deleted, or that changed side, while something
    // inside it still waits to be uploaded stays on the user's disk: deleting
    // it would take the user's unsent file with it.
    std::vector<IdentificadorItem> carpetasBorradas;
    const std::set<Entero> borradasQueSeQuedan =
        MovimientoCarpeta::conservar(borradas, hayPendiente);
    for (const auto& b : borradas) {
      if (borradasQueSeQuedan.contains(b.id)) {
        conservarBorrada(b.viejo, b.madre.value_or(0));
      } else {
        carpetasBorradas.push_back(b.viejo);
      }
    }
    std::vector<IdentificadorItem> fantasmasBorrados;
    const std::set<Entero> fantasmasQueSeQuedan =
        MovimientoCarpeta::conservar(fantasmas, hayPendiente);
    for (const auto& f : fantasmas) {
      if (fantasmasQueSeQuedan.contains(f.id)) {
        pendientes.anotarConservada(f.viejo, f.madre.value_or(0));
        RegistroDrive::cambios().defecto("carpeta " + f.viejo +
                                         " cambió de lado pero tiene algo sin subir: se conserva");
      } else {
        fantasmasBorrados.push_back(f.viejo);
      }
    }

    // Documents, each in the container its folder (by id, else by path) gives it.
    std::vector<ItemCompartido> documentosActualizados;
    std::vector<IdentificadorItem> documentosBorrados;
    for (const DocumentoSync& d : r.cambios) {
      if (d.eliminado) {
        documentosBorrados.push_back(IdContenedor::deDocumento(d.id));
        continue;
      }
      const std::vector<CarpetaSync>* carpetas = nullptr;
      if (!d.carpetaId && d.carpeta) carpetas = &carpetasDe(d.radicado);
      documentosActualizados.push_back(
          compartido(ItemArchivo(C::documento(d, contenedor(d, carpetas)))));
    }

    ExpedientesCambios::Resultado q =
        entorno_.expedientes->calcular(api_, r.expedientes, arbol, dominio_);

    // Taken last, so that nothing can fail between taking them and handing them over.
    Pasada p;
    p.delListado = arbol.tomarEliminadosPendientes();
    std::vector<IdentificadorItem> delListado;
    for (const std::string& id : p.delListado) {
      if (IdContenedor::carpeta(id) && pendientes.hayEn(id)) {
        // A listing does not say where the folder was: kept with no parent known.
        conservarBorrada(id, std::nullopt);
      } else {
        delListado.push_back(id);
      }
    }
    // Each kept folder goes once neither it nor a kept folder below it holds
    // unsent work: deleting a folder deletes what is below it.
    p.liberadas = pendientes.tomarConservadasSinPendientes();

    for (const ItemArchivo& item : raiz.actualizados) p.actualizados.push_back(compartido(item));
    agregar(p.actualizados, std::move(carpetasActualizadas));
    agregar(p.actualizados, std::move(documentosActualizados));
    p.expedientesActualizados = q.actualizados.size();
    for (ItemArchivo& item : q.actualizados) p.actualizados.push_back(compartido(std::move(item)));

    p.eliminados = raiz.eliminados;
    agregar(p.eliminados, std::move(delListado));
    agregar(p.eliminados, std::move(carpetasBorradas));
    agregar(p.eliminados, std::move(fantasmasBorrados));
    agregar(p.eliminados, std::vector<IdentificadorItem>(p.liberadas.begin(), p.liberadas.end()));
    agregar(p.eliminados, std::move(documentosBorrados));
    p.expedientesEliminados = q.eliminados.size();
    agregar(p.eliminados, std::move(q.eliminados));

    p.memoria = std::move(memoria);
    p.registros = std::move(q.registros);
    return p;
  }

 private:
  template <typename T>
  static void agregar(std::vector<T>& a, std::vector<T> b) {
    for (T& x : b) a.push_back(std::move(x));
  }

  void conservarBorrada(const std::string& id, std::optional<Entero> madre) {
    entorno_.pendientes->anotarConservada(id, madre);
    RegistroDrive::cambios().defecto(
        "carpeta " + id + " borrada en el servidor pero tiene algo sin subir: se conserva");
  }

  // The folders of a document's place (the user's own documents without a
  // radicado); none when they cannot be had. Asked once per place and pass.
  const std::vector<CarpetaSync>& carpetasDe(std::optional<Entero> radicado) {
    const auto hallada = lugares_.find(radicado);
    if (hallada != lugares_.end()) return hallada->second;
    std::vector<CarpetaSync> carpetas;
    try {
      const RespuestaDocumentos a = radicado ? entorno_.arbol->documentos(*radicado, api_)
                                             : entorno_.arbol->misDocumentos(api_);
      carpetas = a.carpetas.value_or(std::vector<CarpetaSync>{});
    } catch (...) {
      // Without its place's folders a document falls back to its section or
      // to "mis-documentos".
    }
    return lugares_.emplace(radicado, std::move(carpetas)).first->second;
  }

  const EntornoProveedor& entorno_;
  const plataforma::DominioArchivos& dominio_;
  const ApiCliente& api_;
  std::map<std::optional<Entero>, std::vector<CarpetaSync>> lugares_;
};

void pasada(const EntornoProveedor& entorno, const plataforma::DominioArchivos& dominio,
            plataforma::ObservadorCambios& observer,
            const plataforma::AnclaSincronizacion& anchor) {
  const auto& registro = RegistroDrive::cambios();
  registro.defecto("enumerateChanges: inicio");

  // Up to the feed, a failure leaves everything as it was.
  std::optional<ApiCliente> api;
  std::optional<RespuestaCambios> r;
  try {
    api.emplace(entorno.cliente());
    const std::string texto = plataforma::esUtf8Valido(anchor) ? anchor : std::string(kEpoca);
    const std::string desde = entorno.arbol->cursorParaDelta(texto);
    r = api->cambios(desde, {Sistema::orvel, Sistema::reclamacion}, true);
  } catch (...) {
    observer.finishEnumeratingWithError(
        ErroresSistema::traducir(std::current_exception(), dominio));
    return;
  }

  Pasada p;
  try {
    // The snapshot takes the changes first, so the folder lookups below see them.
    entorno.arbol->aplicar(*r);
    p = CalculoCambios(entorno, dominio, *api).calcular(*r);
  } catch (...) {
    observer.finishEnumeratingWithError(
        ErroresSistema::traducir(std::current_exception(), dominio));
    return;
  }

  const auto nActualizados = p.actualizados.size();
  const auto nEliminados = p.eliminados.size();
  bool terminada = false;
  try {
    if (!p.actualizados.empty()) observer.didUpdateItems(std::move(p.actualizados));
    if (!p.eliminados.empty()) observer.didDeleteItems(std::move(p.eliminados));
    registro.defecto("enumerateChanges: fin, " + std::to_string(nActualizados) +
                     " actualizados y " + std::to_string(nEliminados) + " eliminados (" +
                     std::to_string(p.expedientesActualizados) + " y " +
                     std::to_string(p.expedientesEliminados) + " carpetas de expediente)");
    terminada = true;
    observer.finishEnumeratingChanges(r->cursor, r->hayMas.value_or(false));
  } catch (...) {
    // The system did not take this pass: it keeps its anchor and will ask
    // again. The listing's deletions and the kept folders that were free to
    // go are handed back for the next pass. Even after some changes went over,
    // it learns of the failure, since finishing at the new anchor would skip
    // what it never took; a finish that was already made is never made twice.
    entorno.arbol->devolverEliminados(p.delListado);
    entorno.pendientes->devolverLiberadas(p.liberadas);
    if (!terminada) {
      try {
        observer.finishEnumeratingWithError(
            ErroresSistema::traducir(std::current_exception(), dominio));
      } catch (...) {
      }
    }
    return;
  }

  // Only now that the system has the changes.
  entorno.arbol->confirmarEliminados(p.delListado);
  entorno.pendientes->confirmarLiberadas(p.liberadas);
  for (const NotaMemoria& nota : p.memoria) {
    if (nota.olvidar) {
      entorno.memoria->olvidar(nota.id);
    } else {
      entorno.memoria->anotar(nota.id, nota.radicado);
    }
  }
  for (const auto& registroSistema : p.registros) {
    entorno.arbol->registrarEmitidos(registroSistema.sistema, registroSistema.lista,
                                     registroSistema.bajas);
  }
}

}  // namespace

void EnumeradorContenedor::enumerateChanges(std::shared_ptr<plataforma::ObservadorCambios> observer,
                                            plataforma::AnclaSincronizacion anchor) {
  // The task holds what it needs: the system may drop the enumerator at once.
  auto tarea = [entorno = entorno_, dominio = dominio, observer, anchor = std::move(anchor)] {
    pasada(*entorno, dominio, *observer, anchor);
  };
  try {
    entorno_->tareas->lanzar(std::move(tarea));
  } catch (...) {
    observer->finishEnumeratingWithError(
        ErroresSistema::traducir(std::current_exception(), dominio));
  }
}

void EnumeradorContenedor::currentSyncAnchor(
    std::function<void(std::optional<plataforma::AnclaSincronizacion>)> completionHandler) {
  // The root state's clock is the one the enumerator's listings read the time from.
  completionHandler(FechasIso8601::escribir(entorno_->estado->reloj().ahora()));
}

}  // namespace quorvia
