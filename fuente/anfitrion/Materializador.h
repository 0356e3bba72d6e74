// Brings a document's contents onto the disk when it is opened: serves the
// cached copy when it holds the item's current content version, otherwise
// calls `fetchContents`, moves the file into the content cache and records it
// in the replica. Opens of the same document share one fetch; a reader waits
// up to the time limit for the first bytes, not for the whole file, and then
// reads from the file as it fills; the others wait for the whole file. A
// fetch that outlives its callers still lands. The fetches in flight, with
// their bytes so far, are there for the status.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "anfitrion/CacheContenido.h"
#include "anfitrion/ContenidoEnCamino.h"
#include "anfitrion/Estado.h"
#include "anfitrion/Replica.h"
#include "anfitrion/Sincronizador.h"
#include "plataforma/proveedor.h"

namespace quorvia::anfitrion {

class Materializador : public std::enable_shared_from_this<Materializador> {
 public:
  Materializador(std::string dominio, std::shared_ptr<plataforma::ProveedorReplicado> proveedor,
                 std::shared_ptr<Replica> replica, std::shared_ptr<CacheContenido> cache,
                 std::shared_ptr<Sincronizador> sincronizador,
                 std::chrono::steady_clock::duration limite);

  struct Apertura {
    int fd = -1;          // read-only descriptor of the contents
    int error = 0;        // errno when there is no descriptor
    bool traido = false;  // fetched whole now (the kernel's cached pages are stale)
    std::int64_t tamano = 0;  // -1 when not known yet
    // While the fetch goes on: what each read of `fd` waits for first.
    std::shared_ptr<const ContenidoEnCamino> enCamino;
  };
  // The whole contents, in the cache under their version: what an edit
  // copies from and what is kept for use offline. A part of a file still
  // arriving would be taken for all of it.
  Apertura abrir(const ItemReplica& item);
  // For a reader, who may start before the fetch ends: each read of the
  // descriptor waits on `enCamino` for its bytes. `antesDeTraer` runs when
  // this open starts a fetch, before the fetch is asked for: no byte of it
  // can have been read yet.
  Apertura abrirMientrasLlega(const ItemReplica& item, const std::function<void()>& antesDeTraer);

  // How long a file-system call waits for the service.
  std::chrono::steady_clock::duration limite() const { return limite_; }

  // The fetches in flight ("trayendo"), by the path the drive shows.
  std::vector<TransferenciaEstado> descargas() const;

 private:
  struct Traida {
    std::shared_ptr<ContenidoEnCamino> contenido;
    std::shared_ptr<plataforma::Progreso> progreso;  // none until `fetchContents` returned
  };
  // The contents in the cache, when they hold the item's version.
  bool enCache(const ItemReplica& item, Apertura& a) const;
  std::shared_ptr<ContenidoEnCamino> traer(const ItemReplica& item,
                                           const std::function<void()>& antes);
  // The cache's contents once a fetch ended, or its error.
  Apertura traidos(const ItemReplica& item, std::optional<int> fin) const;

  const std::string dominio_;
  const std::shared_ptr<plataforma::ProveedorReplicado> proveedor_;
  const std::shared_ptr<Replica> replica_;
  const std::shared_ptr<CacheContenido> cache_;
  const std::weak_ptr<Sincronizador> sincronizador_;
  const std::chrono::steady_clock::duration limite_;
  mutable std::mutex cerrojo_;
  std::map<std::string, Traida> enCurso_;
};

}  // namespace quorvia::anfitrion
