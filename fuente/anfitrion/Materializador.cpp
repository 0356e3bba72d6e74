/*
 * Opens a document's contents for the file system. enCache serves the cached copy when its version
 * matches. Otherwise traer starts, or joins, a single fetch per id, tracked in enCurso_ under
 * cerrojo_. abrir waits for the whole fetch, abrirMientrasLlega only for its first bytes, and
 * traidos turns an ended or timed-out fetch into a descriptor or an errno. The fetch handler
 * updates the replica, adopts the file into the cache, reports errors to the synchronizer and
 * removes the id from enCurso_; only after that does it end the ContenidoEnCamino and invalidate.
 * descargas snapshots enCurso_ for the status.
 */
#include "anfitrion/Materializador.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "anfitrion/ErroresPosix.h"
#include "anfitrion/Registro.h"
#include "anfitrion/RutasVisibles.h"

namespace quorvia::anfitrion {

namespace p = quorvia::plataforma;

namespace {

int abrirLectura(const std::filesystem::path& ruta, std::int64_t& tamano) {
  const int fd = ::open(ruta.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  // If fstat fails, tamano keeps the caller's value and the descriptor is still returned.
  if (::fstat(fd, &st) == 0) tamano = st.st_size;
  return fd;
}

}  // namespace

Materializador::Materializador(std::string dominio,
                               std::shared_ptr<p::ProveedorReplicado> proveedor,
                               std::shared_ptr<Replica> replica,
                               std::shared_ptr<CacheContenido> cache,
                               std::shared_ptr<Sincronizador> sincronizador,
                               std::chrono::steady_clock::duration limite)
    : dominio_(std::move(dominio)),
      proveedor_(std::move(proveedor)),
      replica_(std::move(replica)),
      cache_(std::move(cache)),
      sincronizador_(sincronizador),
      limite_(limite) {}

bool Materializador::enCache(const ItemReplica& item, Apertura& a) const {
  // Any cached version other than the item's current content version forces a fetch.
  if (!item.enDisco || *item.enDisco != item.version.contentVersion) return false;
  a.fd = abrirLectura(cache_->ruta(item.id), a.tamano);
  if (a.fd < 0) return false;
  cache_->leido(item.id);
  return true;
}

Materializador::Apertura Materializador::traidos(const ItemReplica& item,
                                                 std::optional<int> fin) const {
  Apertura a;
  // No end value means the wait reached limite_ before the fetch finished.
  if (!fin) {
    registro().error("Dominio " + dominio_ + ": la descarga de " + item.id +
                     " superó el tiempo límite");
    a.error = kErrnoTiempoAgotado;
    return a;
  }
  if (*fin != 0) {
    a.error = *fin;
    return a;
  }
  a.traido = true;
  a.fd = abrirLectura(cache_->ruta(item.id), a.tamano);
  // errno is read right after the failed open, before any other call can change it.
  if (a.fd < 0) a.error = errno;
  return a;
}

Materializador::Apertura Materializador::abrir(const ItemReplica& item) {
  Apertura a;
  if (enCache(item, a)) return a;
  // traer may return a fetch that another open already started; esperarFin blocks for at most
  // limite_.
  return traidos(item, traer(item, {})->esperarFin(limite_));
}

Materializador::Apertura Materializador::abrirMientrasLlega(
    const ItemReplica& item, const std::function<void()>& antesDeTraer) {
  Apertura a;
  if (enCache(item, a)) return a;
  const auto contenido = traer(item, antesDeTraer);
  const auto inicio = contenido->esperarInicio(limite_);
  // A start that carries a descriptor lets the reader continue while bytes arrive. Otherwise the
  // fetch ended before any descriptor was ready, or the wait timed out, and traidos handles it
  // like a full open.
  if (inicio && inicio->fd >= 0) {
    a.fd = inicio->fd;
    a.tamano = inicio->total;
    a.enCamino = contenido;
    return a;
  }
  return traidos(item, inicio ? inicio->fin : std::nullopt);
}

std::shared_ptr<ContenidoEnCamino> Materializador::traer(const ItemReplica& item,
                                                         const std::function<void()>& antes) {
  auto contenido = std::make_shared<ContenidoEnCamino>();
  {
    std::lock_guard l(cerrojo_);
    // try_emplace makes the first caller the owner of the fetch. Later callers for the same id get
    // the same ContenidoEnCamino and never run `antes`.
    auto [it, nuevo] = enCurso_.try_emplace(item.id, Traida{contenido, nullptr});
    if (!nuevo) return it->second.contenido;
  }
  if (antes) antes();
  const std::string id = item.id;
  // Taken before the fetch is asked: the item it brings back may be older
  // than a change that reaches the replica meanwhile.
  const auto marca = replica_->empezarConsulta();
  auto progreso = proveedor_->fetchContents(
      id, item.version,
      [debil = weak_from_this(), dominio = dominio_, id, contenido, replica = replica_, cache = cache_,
       sinc = sincronizador_, marca](std::optional<std::filesystem::path> archivo,
                              p::ItemCompartido fresco, std::optional<p::ErrorPlataforma> error) {
        int rc = 0;
        Invalidaciones inv;
        // The fetch counts as failed unless there is no error and both the file and the fresh item
        // are present; a failure without an error reports EIO.
        if (error || !archivo || !fresco) {
          rc = error ? errnoDe(*error) : EIO;
          registro().error("Dominio " + dominio + ": no se pudo traer " + id + ": " +
                           (error ? error->dominio() + " " + std::to_string(error->codigo()) +
                                        " (" + error->descripcion() + ")"
                                  : std::string("sin archivo")));
          // A partly written file is removed so that it never reaches the cache.
          if (archivo) ::unlink(archivo->c_str());
        } else {
          try {
            auto nuevo = itemDe(*fresco);
            // An item no longer in the replica is not added back, but its contents are still
            // adopted into the cache.
            if (replica->item(id)) inv = replica->aplicarCambios({nuevo}, {}, marca);
            cache->adoptar(id, *archivo, nuevo.version.contentVersion, *replica);
            // The item's own id is added so that the kernel drops its stale attributes and pages.
            inv.items.push_back(id);
          } catch (const p::ErrorPlataforma& e) {
            rc = errnoDe(e);
            registro().error("Dominio " + dominio + ": no se pudo guardar " + id +
                             " en la caché: " + e.descripcion());
            ::unlink(archivo->c_str());
          }
        }
        // The query opened by empezarConsulta is closed on success and on failure alike.
        replica->terminarConsulta(marca);
        if (rc != 0) {
          if (const auto s = sinc.lock()) {
            s->anotarError("No se pudo traer " + rutaVisible(*replica, id) + ": " +
                           (error ? error->descripcion() : std::string(std::strerror(rc))));
          }
        }
        // If the Materializador is gone, the fetch still lands in the replica and the cache; only
        // the bookkeeping is skipped.
        if (const auto self = debil.lock()) {
          std::lock_guard l(self->cerrojo_);
          self->enCurso_.erase(id);
        }
        // Only now, with the whole file in the cache under its version, does a
        // read past the bytes reported stop waiting; a failure fails those
        // reads, and what came of it stays out of the cache.
        contenido->terminar(rc);
        // Invalidation comes after terminar, so waiting reads are released before the kernel is
        // told.
        if (const auto s = sinc.lock()) s->invalidar(inv);
      },
      [contenido](const std::filesystem::path& archivo, std::int64_t bytes, std::int64_t total) {
        contenido->crecio(archivo, bytes, total);
      });
  {
    // The handler may have run already: then the fetch is no longer in flight.
    std::lock_guard l(cerrojo_);
    const auto it = enCurso_.find(id);
    // Comparing contenido keeps a later fetch of the same id, started after this one ended, from
    // receiving this fetch's progress.
    if (it != enCurso_.end() && it->second.contenido == contenido) {
      it->second.progreso = std::move(progreso);
    }
  }
  return contenido;
}

std::vector<TransferenciaEstado> Materializador::descargas() const {
  std::vector<std::pair<std::string, std::shared_ptr<p::Progreso>>> enVuelo;
  {
    std::lock_guard l(cerrojo_);
    // Copying under the lock and building the list afterwards keeps the rutaVisible lookups out of
    // cerrojo_.
    for (const auto& [id, traida] : enCurso_) enVuelo.emplace_back(id, traida.progreso);
  }
  std::vector<TransferenciaEstado> lista;
  for (const auto& [id, progreso] : enVuelo) {
    TransferenciaEstado t;
    t.ruta = rutaVisible(*replica_, id);
    t.estado = "trayendo";
    // progreso is null until fetchContents has returned; hechos and total then keep their
    // defaults.
    if (progreso) {
      t.hechos = progreso->completedUnitCount();
      t.total = progreso->totalUnitCount();
    }
    // Before its first byte a fetch may still count units, not bytes: the
    // size the replica knows says more.
    if (t.hechos == 0) {
      if (const auto item = replica_->item(id); item && item->tamano) t.total = *item->tamano;
    }
    lista.push_back(std::move(t));
  }
  return lista;
}

}  // namespace quorvia::anfitrion
