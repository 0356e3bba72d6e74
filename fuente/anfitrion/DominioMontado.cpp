/*
 * Builds one mounted domain. The replica, content cache, synchroniser, materialiser, local change
 * queue, writer and mount are created in that order, since each takes the earlier ones. Callbacks
 * send synchroniser invalidations to the cache and the mount, and service answers to queue
 * retries. Destruction stops the queue and the synchroniser before unmounting. For a retired
 * domain it then sets aside pending unsent files before dropping their changes.
 */
#include "anfitrion/DominioMontado.h"

#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "anfitrion/MudanzaPreparados.h"
#include "anfitrion/Registro.h"
#include "plataforma/ubicaciones.h"

namespace quorvia::anfitrion {

namespace {

// A domain identifier as one file name: letters, digits, '-' and '_' as they
// are, any other byte as %XX.
std::string nombreArchivo(const std::string& dominio) {
  // Example: "acme.x" gives "acme%2Ex". Since '%' is itself escaped, distinct identifiers give
  // distinct names.
  std::string n;
  for (const unsigned char c : dominio) {
    if (std::isalnum(c) || c == '-' || c == '_') {
      n += static_cast<char>(c);
    } else {
      char x[4];
      // Four bytes hold "%XX" and its terminating NUL.
      std::snprintf(x, sizeof x, "%%%02X", c);
      n += x;
    }
  }
  return n;
}

}  // namespace

// The replica database and the recovered and prepared folders go under the user's data folder. The
// cache folder and an older prepared folder go under the cache root.
LugaresDominio LugaresDominio::delUsuario(const std::string& dominio) {
  const std::string nombre = nombreArchivo(dominio);
  const auto datos = plataforma::Ubicaciones::datos() / "quorvia" / "anfitrion";
  const auto cache = CacheContenido::raizDelUsuario();
  return {datos / (nombre + ".sqlite"), cache / nombre, datos / "Recuperados" / nombre,
          datos / "preparados" / nombre, cache.parent_path() / "preparados" / nombre};
}

DominioMontado::DominioMontado(plataforma::DominioArchivos dominio,
                               std::shared_ptr<plataforma::ProveedorReplicado> proveedor,
                               const std::filesystem::path& carpeta, const LugaresDominio& lugares,
                               OpcionesSincronizador opciones)
    : dominio_(std::move(dominio)),
      proveedor_(std::move(proveedor)) {
  replica_ = Replica::abrir(lugares.replica);
  cache_ = std::make_shared<CacheContenido>(lugares.cache, lugares.preparados);
  // Prepared files move to their new place once the replica and cache are open, before any
  // component uses them.
  mudarPreparados(*replica_, lugares.preparadosAntes, lugares.preparados);
  sincronizador_ =
      std::make_shared<Sincronizador>(dominio_.identifier, proveedor_, replica_, opciones);
  materializador_ = std::make_shared<Materializador>(dominio_.identifier, proveedor_, replica_,
                                                     cache_, sincronizador_, opciones.limite);
  OpcionesCola opcionesCola;
  opcionesCola.quietud = opciones.quietud;
  cola_ = std::make_shared<ColaLocal>(dominio_.identifier, proveedor_, replica_, cache_,
                                      sincronizador_, lugares.recuperados, opcionesCola);
  // Orphans are rescued before the writer and the mount exist.
  cola_->rescatarHuerfanos();
  escritura_ = std::make_shared<Escritura>(Escritura::Partes{dominio_.identifier, proveedor_,
                                                             replica_, cache_, cola_,
                                                             materializador_, sincronizador_,
                                                             opciones.limite});
  montaje_ = std::make_shared<Montaje>(
      Montaje::Partes{dominio_.identifier, replica_, sincronizador_, materializador_, escritura_,
                      cache_->directorio(), cola_},
      carpeta);
  // Weak pointers keep these callbacks from holding the mount or the queue alive. Deleted
  // identifiers leave the cache even after the mount is gone.
  sincronizador_->alInvalidar(
      [debil = std::weak_ptr<Montaje>(montaje_), cache = cache_](const Invalidaciones& inv) {
        for (const auto& id : inv.borrados) cache->quitar(id);
        if (const auto m = debil.lock()) m->invalidar(inv);
      });
  sincronizador_->alResponderServicio(
      [debil = std::weak_ptr<ColaLocal>(cola_)] {
        if (const auto c = debil.lock()) c->reintentarAhora();
      });
  // The root is requested first, then the synchroniser starts, then the queue.
  sincronizador_->pedirRaiz();
  sincronizador_->iniciar();
  cola_->iniciar();
}

// Clears the synchroniser's error and retries queued changes at once.
void DominioMontado::errorResuelto() {
  sincronizador_->errorResuelto();
  cola_->reintentarAhora();
}

EstadoDominio DominioMontado::estado() const {
  EstadoDominio e;
  e.identificador = dominio_.identifier;
  e.nombre = dominio_.displayName;
  e.carpeta = montaje_->carpeta().string();
  // Uploads: the local changes waiting or under way.
  e.subidas = cola_->subidas();
  e.descargas = materializador_->descargas();
  sincronizador_->completarEstado(e);
  return e;
}

// The queue and the synchroniser stop before the unmount. The mount is released before the
// provider is invalidated. Pending files are rescued only when retirado_ is set.
DominioMontado::~DominioMontado() {
  cola_->detener();
  sincronizador_->detener();
  montaje_->desmontar();
  montaje_.reset();
  proveedor_->invalidate();
  if (retirado_) rescatarPendientes();
}

void DominioMontado::rescatarPendientes() {
  std::vector<Pendiente> pendientes;
  try {
    // If reading fails, it is logged and nothing is rescued.
    pendientes = replica_->pendientes();
  } catch (const plataforma::ErrorPlataforma& e) {
    registro().error("Dominio " + dominio_.identifier + ": " + e.descripcion());
    return;
  }
  for (const auto& pend : pendientes) {
    // Editors' temporaries were never meant for the service.
    if (pend.clase == Pendiente::Clase::temporal) continue;
    registro().defecto("Dominio " + dominio_.identifier + " retirado con " + pend.nombre +
                       " sin enviar");
    // The user's latest bytes are kept; an older copy being sent goes.
    const std::string ultimo = pend.siguiente.value_or(pend.preparado);
    // Moved for good (file and folder on the disk) before the change that
    // named it goes; a file that could not be moved stays with its change.
    if (!cola_->apartar(ultimo, pend.nombre)) continue;
    try {
      replica_->borrarLocal(pend.id);
    } catch (const plataforma::ErrorPlataforma& e) {
      // A failed removal is logged, and the loop goes on with the next change.
      registro().error("Dominio " + dominio_.identifier + ": " + e.descripcion());
    }
    // When a newer copy was kept, the older prepared copy is deleted.
    if (pend.siguiente) ::unlink(pend.preparado.c_str());
  }
}

}  // namespace quorvia::anfitrion
