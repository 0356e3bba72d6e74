/*
 * Keeps items pinned for offline use fetched to disk. A background thread runs repasar every
 * repaso_, or sooner when avisar sets pedido_; a pass lists pinned folders level by level, then
 * opens through the materializer each pinned document whose copy on disk is not its current
 * version. parar_ and pedido_ are shared under cerrojo_.
 */
#include "anfitrion/SinConexion.h"

#include <unistd.h>

#include <cstring>
#include <set>

#include "anfitrion/Registro.h"
#include "anfitrion/RutasVisibles.h"
#include "plataforma/error_plataforma.h"

namespace quorvia::anfitrion {

SinConexion::SinConexion(std::string dominio, std::shared_ptr<Replica> replica,
                         std::shared_ptr<Sincronizador> sincronizador,
                         std::shared_ptr<Materializador> materializador,
                         std::chrono::steady_clock::duration repaso)
    : dominio_(std::move(dominio)),
      replica_(std::move(replica)),
      sincronizador_(std::move(sincronizador)),
      materializador_(std::move(materializador)),
      repaso_(repaso) {}

SinConexion::~SinConexion() { detener(); }

void SinConexion::iniciar() {
  hilo_ = std::thread([this] { bucle(); });
}

void SinConexion::detener() {
  {
    std::lock_guard l(cerrojo_);
    parar_ = true;
  }
  despertar_.notify_all();
  if (hilo_.joinable()) hilo_.join();
}

void SinConexion::fijar(const std::string& id, bool fijado) {
  replica_->fijarSinConexion(id, fijado);
  registro().defecto("Dominio " + dominio_ + ": " + rutaVisible(*replica_, id) +
                     (fijado ? " queda disponible sin conexión" : " ya no se guarda sin conexión"));
  // Only pinning calls for a pass; unpinning waits for the next one.
  if (fijado) avisar();
}

void SinConexion::avisar() {
  {
    std::lock_guard l(cerrojo_);
    pedido_ = true;
  }
  despertar_.notify_one();
}

void SinConexion::bucle() {
  std::unique_lock l(cerrojo_);
  while (true) {
    despertar_.wait_for(l, repaso_, [&] { return parar_ || pedido_; });
    if (parar_) return;
    // Cleared before the pass and the lock released during it, so a request made meanwhile brings
    // another pass right after.
    pedido_ = false;
    l.unlock();
    try {
      repasar();
    } catch (const plataforma::ErrorPlataforma& e) {
      registro().error("Dominio " + dominio_ + ": " + e.descripcion());
    }
    l.lock();
  }
}

void SinConexion::repasar() {
  auto parado = [&] {
    std::lock_guard l(cerrojo_);
    return parar_;
  };
  // Folders first, down to the last level: their documents are only known
  // once they are listed. Each round may find new folders below.
  std::set<std::string> intentadas;
  for (bool otra = true; otra && !parado();) {
    otra = false;
    for (const auto& item : replica_->conservados()) {
      // Each folder is tried once per pass, so one whose listing keeps failing cannot keep the
      // rounds going.
      if (!item.carpeta || item.listado || !intentadas.insert(item.id).second) continue;
      // Only a successful listing calls for another round: pinned A with subfolder B lists A, then
      // B, then finds nothing and stops.
      if (sincronizador_->asegurarListado(item.id) == 0) otra = true;
      if (parado()) return;
    }
  }
  for (const auto& item : replica_->conservados()) {
    if (parado()) return;
    if (item.carpeta || item.local || item.preparado) continue;
    if (item.enDisco && *item.enDisco == item.version.contentVersion) continue;
    const auto a = materializador_->abrir(item);
    if (a.fd >= 0) {
      ::close(a.fd);
    } else {
      registro().error("Dominio " + dominio_ + ": no se pudo traer para usar sin conexión " +
                       rutaVisible(*replica_, item.id) + ": " + std::strerror(a.error));
    }
  }
}

}  // namespace quorvia::anfitrion
