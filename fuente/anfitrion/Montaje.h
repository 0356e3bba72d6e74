// The mounted drive of one domain: a libfuse low-level session at the
// domain's folder that turns kernel requests into replica reads, first
// listings and content fetches (through the synchroniser and the
// materialiser), and writes, creations, renames and deletions (through the
// write side): no SQL and no HTTP here. Kernel invalidations are queued
// and sent from a thread of their own, never from a request handler, so a
// handler that waits never blocks a notification it depends on.
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "anfitrion/Escritura.h"
#include "anfitrion/FechasCarpetas.h"
#include "anfitrion/LimiteCache.h"
#include "anfitrion/SinConexion.h"
#include "anfitrion/Materializador.h"
#include "anfitrion/Replica.h"
#include "anfitrion/Sincronizador.h"

struct fuse_session;

namespace quorvia::anfitrion {

class Montaje {
 public:
  struct Partes {
    std::string dominio;
    std::shared_ptr<Replica> replica;
    std::shared_ptr<Sincronizador> sincronizador;
    std::shared_ptr<Materializador> materializador;
    std::shared_ptr<Escritura> escritura;
    std::filesystem::path directorioCache;  // for statfs
    std::shared_ptr<ColaLocal> cola;        // for each file's status
    std::shared_ptr<CacheContenido> cache;  // told which contents are open
    std::shared_ptr<LimiteCache> limite;    // asked to evict
    std::shared_ptr<SinConexion> sinConexion;
  };

  // Mounts at `carpeta` (created 0700 when missing; a stale mount left by a
  // host that died is cleared first) and starts serving. Never allow_other:
  // the drive is the user's alone. Throws ErrorPlataforma.
  Montaje(Partes partes, std::filesystem::path carpeta);
  // Unmounts (lazily when busy) and waits for the session to end; once.
  // The owner calls it before letting go: a callback that holds the mount
  // for a moment could otherwise be the last to let go of it, and the mount
  // would be left to a thread the host's exit may cut short.
  void desmontar();
  ~Montaje();
  Montaje(const Montaje&) = delete;
  Montaje& operator=(const Montaje&) = delete;

  const std::filesystem::path& carpeta() const { return carpeta_; }
  // Queues what changed for the kernel.
  void invalidar(const Invalidaciones& inv);

  // The attributes of an item as the replica has it (a folder that changed
  // while mounted shows another time: see FechasCarpetas).
  static struct stat atributos(const ItemReplica& item, std::uint64_t inodo);

 private:
  friend struct Operaciones;
  void notificar();
  // What the kernel is told of an item: its attributes, with the time of a
  // folder whose listing it may keep (see FechasCarpetas).
  struct stat atributosMostrados(const ItemReplica& item, std::uint64_t inodo) const;

  Partes partes_;
  std::filesystem::path carpeta_;
  // What the kernel holds open: a session that ends without releasing them
  // (a lazy unmount cut short) leaves them to the destructor.
  std::mutex abiertosM_;
  std::set<void*> listados_;
  std::set<void*> abiertos_;
  fuse_session* sesion_ = nullptr;
  int raiz_ = -1;
  std::thread bucle_;

  std::mutex cerrojo_;
  std::condition_variable hayAvisos_;
  std::deque<Invalidaciones> avisos_;
  bool parar_ = false;
  std::thread notificador_;
  FechasCarpetas fechasCarpetas_;
  bool desmontado_ = false;
};

// Clears a mount left behind at `carpeta` by a host that ended without
// unmounting (the folder then answers "transport endpoint is not connected").
void limpiarMontajeMuerto(const std::filesystem::path& carpeta);

}  // namespace quorvia::anfitrion
