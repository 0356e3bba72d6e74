// Carries the local changes of one domain to the service: a new document
// through `createItem`, new contents of a document through `modifyItem`,
// once no one writes the file any more and a short quiet period has passed
// (a program that saves in several steps uploads once). Changes live in the
// replica, so a host that is stopped or killed picks them up again. A
// failure the service may get over is tried again with back-off, at once
// when the extension says a failure was resolved or the service answers
// again; a change the extension refuses is undone in the drive and the
// user's bytes are kept in the recovery folder, named in the journal. A
// document whose contents changed on the service while the user edited it
// keeps the service's version under its name; the user's goes up beside it
// as a new document named as a local conflict.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "anfitrion/CacheContenido.h"
#include "anfitrion/Estado.h"
#include "anfitrion/Replica.h"
#include "anfitrion/Sincronizador.h"
#include "plataforma/proveedor.h"

namespace quorvia::anfitrion {

struct OpcionesCola {
  // How long after the last writer closed a file it is sent.
  std::chrono::steady_clock::duration quietud = std::chrono::seconds(1);
  // Back-off after a failure: doubling from the first, up to the last.
  std::chrono::steady_clock::duration esperaMinima = std::chrono::seconds(1);
  std::chrono::steady_clock::duration esperaMaxima = std::chrono::minutes(5);
  // Uploads under way at once.
  int simultaneas = 3;
};

class ColaLocal : public std::enable_shared_from_this<ColaLocal> {
 public:
  ColaLocal(std::string dominio, std::shared_ptr<plataforma::ProveedorReplicado> proveedor,
            std::shared_ptr<Replica> replica, std::shared_ptr<CacheContenido> cache,
            std::shared_ptr<Sincronizador> sincronizador, std::filesystem::path recuperados,
            OpcionesCola opciones);
  ~ColaLocal();
  ColaLocal(const ColaLocal&) = delete;
  ColaLocal& operator=(const ColaLocal&) = delete;

  // Staging files no pending change names: a host stopped at a bad moment
  // leaves them, with bytes on their way to the recovery folder or replaced
  // by later ones. Those with bytes go to the recovery folder; empty ones,
  // and second names of contents the cache took, go away. Only before the
  // drive is served: a file being created has no pending change yet.
  void rescatarHuerfanos();
  // Starts sending what the replica holds (after the quiet period) and what comes.
  void iniciar();
  // Stops starting uploads; those under way end on their own.
  void detener();

  // A writer opens the file of `id`: nothing is sent while one has it open.
  // One that comes while the file is being sent is given a copy of its own
  // (see `Pendiente::siguiente`), sent after.
  void abrirEscritura(const std::string& id);
  // A writer that must not meet an upload (a rename of the file): false,
  // with nothing registered, while `id` is being sent.
  bool reservar(const std::string& id);
  // Runs `f` while no upload starts or ends: for a change of a pending
  // change that must not cross one.
  void sinCruzarse(const std::function<void()>& f);
  // Waits until no upload of `id` is under way; false when the time is up.
  bool esperarEnvio(const std::string& id, std::chrono::steady_clock::time_point hasta);
  // A writer closed it: it is sent after the quiet period.
  void cerrarEscritura(const std::string& id);
  // A staging file no longer wanted (its local item was deleted or
  // replaced): removed now, or after the upload that reads it.
  void descartar(const std::string& id, const std::string& preparado);
  // The changes waiting after a failure are tried now.
  void reintentarAhora();

  std::vector<TransferenciaEstado> subidas() const;

  // Moves a staging file into the recovery folder under the user's name
  // for it, saying in the journal where the file went or where it stayed.
  void apartar(const std::string& preparado, const std::string& nombreUsuario);

 private:
  struct Seguimiento {
    int escritores = 0;
    std::chrono::steady_clock::time_point listo{};  // not before
    bool enVuelo = false;
    std::vector<std::string> descartados;  // to remove once the upload ends
    std::shared_ptr<plataforma::Progreso> progreso;
    std::string error;
    std::optional<std::int64_t> proximo;  // seconds since 1970
    int intentos = 0;
    // Taken when the upload went out: what the replica learnt since is newer
    // than the service's answer to it.
    std::optional<std::uint64_t> marca;
  };
  struct Rechazado {
    std::string ruta;
    std::string error;
    std::string recuperado;
  };
  enum class Fin { hecho, reintentar, rechazado };

  void bucle();
  void enviar(const Pendiente& p);
  void crearDocumento(const Pendiente& p, const std::string& padre, const std::string& nombre,
                      bool conflicto);
  void enviarContenido(const Pendiente& p, const ItemReplica& actual);
  // The template of an upload of `p`'s staging file as `nombre` in `padre`;
  // none (the upload ended for a retry) when the file cannot be read.
  std::optional<plataforma::PlantillaItem> plantillaDe(const Pendiente& p, const std::string& padre,
                                                       const std::string& nombre, bool conflicto);
  // Ends an attempt at `p` that the provider answered with `error` (none:
  // with no item either): refused or to be retried.
  void fallo(const Pendiente& p, const std::optional<plataforma::ErrorPlataforma>& error,
             bool conflicto);
  // The completion handler of an upload of `p`.
  plataforma::ProveedorReplicado::ManejadorCambio alTerminar(const Pendiente& p, bool conflicto);
  void compararConServicio(const Pendiente& p, const ItemReplica& actual);
  // Ends an upload of `p` (whose staging file was `p.preparado`).
  void terminar(const Pendiente& p, Fin fin, const std::string& error,
                plataforma::ItemCompartido item, bool conflicto);
  void hecho(const Pendiente& p, const plataforma::ItemProveedor& item, bool conflicto);
  void rechazar(const Pendiente& p, const std::string& motivo);
  // Whether the change of `p` went on while it was being sent (written
  // again, or saved over); a changed staging file is put aside to remove.
  // Under the lock.
  bool siguePendiente(const Pendiente& p, const std::optional<Pendiente>& fila, Seguimiento& s);
  void seguirProgreso(const std::string& id, std::shared_ptr<plataforma::Progreso> progreso);
  // Moves a staging file into the recovery folder under the user's name for
  // it; the new path, or none.
  std::optional<std::filesystem::path> recuperar(const std::string& preparado,
                                                 const std::string& nombre);
  // A creation took the local item under the name it was sent with; the
  // user renamed or moved it since: the service's item follows.
  void seguirNombre(const ItemReplica& local, const ItemReplica& creado);

  const std::string dominio_;
  const std::shared_ptr<plataforma::ProveedorReplicado> proveedor_;
  const std::shared_ptr<Replica> replica_;
  const std::shared_ptr<CacheContenido> cache_;
  const std::weak_ptr<Sincronizador> sincronizador_;
  const std::filesystem::path recuperados_;
  const OpcionesCola opciones_;

  mutable std::mutex cerrojo_;
  std::condition_variable despertar_;
  std::map<std::string, Seguimiento> seguimiento_;
  // Local items the service took while writers had them open: their closes
  // reach the service's item (the item, and how many closes are still due).
  std::map<std::string, std::pair<std::string, int>> alias_;
  std::vector<Rechazado> rechazados_;
  int enVuelo_ = 0;
  std::uint64_t avisos_ = 0;  // grows with every event the loop must look at
  bool parar_ = true;
  std::thread hilo_;
};

}  // namespace quorvia::anfitrion
