// Carries the local changes of one domain to the service: a new document
// through `createItem`, new contents of a document through `modifyItem`,
// once no one writes the file any more and a short quiet period has passed
// (a program that saves in several steps uploads once). Changes live in the
// replica, so a host that is stopped or killed picks them up again. A
// failure the service may get over is tried again with back-off, at once
// when the extension says a failure was resolved or the service answers
// again; a change the extension refuses (or the same bytes the service
// refused three times) is undone in the drive and the user's bytes are kept
// in the recovery folder, named in the journal. A document whose contents
// changed on the service while the user edited it keeps the service's
// version under its name; the user's goes up beside it as a new document
// named as a local conflict.
//
// The life of one pending change (one row of the replica per item) is a
// state machine. Every transition happens under this queue's one lock,
// which is also held by whoever else rewrites a row (`sinCruzarse`), and
// reads the row afresh:
//
//   written ──last writer of its staging file closes──▶ quiet
//   quiet ──quiet period (or back-off) over, no writer, no reservation──▶ sending
//   sending ──the service took it──▶ done: the row goes, or the bytes written
//                                    meanwhile (`siguiente`) become a new
//                                    change in `quiet` (or `written`)
//   sending ──a failure it may get over──▶ quiet, with back-off (retry)
//   sending ──refused (or the same bytes refused three times)──▶ refused: the
//                                    row goes, the local item is undone, the
//                                    bytes go to the recovery folder
//   sending ──its staging file is gone──▶ lost: the row goes, the drive
//                                    shows the service's version
//   sending ──opened for writing and left as it was──▶ done, nothing sent
//
// Invariants, per state:
// - written: the row names `preparado`, which exists; one or more open files
//   write it (counted per staging file, not per item, so a file renamed
//   over a document while open keeps holding back what it writes); the
//   drive shows its bytes; `intentado` is 0 unless it is a `siguiente`
//   that became the change after an upload.
// - quiet: as written, with no writer; `listo` says when it may go.
//   After a failed attempt `intentado` is 1: the same file and name go
//   again (the service knows a repeated upload by its key).
// - sending: `intentado` is 1 and `preparado` stays as it is until the
//   attempt ends; a writer that comes is given `siguiente` (a copy), which
//   the drive shows; a rename of the item waits for the end (`reservar`).
// - done, refused, lost: no row names the files that were sent; they are
//   gone (or in the cache, or in the recovery folder). A staging file that
//   no row names when the host starts went nowhere: it goes to the recovery
//   folder.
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
#include "anfitrion/Recuperacion.h"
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
  // Times the service may refuse the same bytes before they count as refused.
  int rechazosDelServicio = 3;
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

  // An open file writes the staging file `preparado`: no change that names
  // it is sent while one has it open.
  void abrirEscritura(const std::string& preparado);
  // That open file is closed: the change that names it goes after the quiet period.
  void cerrarEscritura(const std::string& preparado);
  // The file a writer of `id`'s pending change writes, registered as open:
  // the change's own while it is not being sent, otherwise the copy that
  // follows it (`Pendiente::siguiente`, made here, empty with `truncar`).
  // None when `id` has no pending change. Throws ErrorPlataforma.
  std::optional<std::string> abrirPendiente(const std::string& id, bool truncar);

  // A rename of `id` is under way: no upload of it starts until `liberar`.
  // False, with nothing reserved, while one is being sent.
  bool reservar(const std::string& id);
  void liberar(const std::string& id);
  // Runs `f` while no transition of any change happens: for a change of a
  // pending row that must not cross one.
  void sinCruzarse(const std::function<void()>& f);
  // Waits until no upload of `id` is under way; false when the time is up.
  bool esperarEnvio(const std::string& id, std::chrono::steady_clock::time_point hasta);
  // Whether an upload of `id` is under way now.
  bool enviando(const std::string& id) const;
  // A staging file no longer wanted (its local item was deleted or
  // replaced): removed now, or after the upload that reads it.
  void descartar(const std::string& id, const std::string& preparado);
  // A writer found the staging file of `id`'s change gone (removed behind
  // the host's back): the change is dropped, the drive shows the service's
  // version again, and the journal says so. False while an upload of it is
  // under way (that upload finds out and ends it).
  bool perdida(const std::string& id);
  // The changes waiting after a failure are tried now.
  void reintentarAhora();

  std::vector<TransferenciaEstado> subidas() const;

  // Where the change of `id` stands, for the drive's per-file status.
  enum class Fase { ninguna, esperando, enviando, reintento };
  struct FaseCambio {
    Fase fase = Fase::ninguna;
    bool conflicto = false;  // it goes up beside the document as a conflict copy
  };
  FaseCambio fase(const std::string& id) const;

  // Moves a staging file into the recovery folder under the user's name for
  // it, for good, saying in the journal where it went or where it stayed.
  std::optional<std::filesystem::path> apartar(const std::string& preparado,
                                               const std::string& nombreUsuario) const {
    return recuperados_.apartar(preparado, nombreUsuario);
  }

 private:
  struct Seguimiento {
    int reservas = 0;
    std::chrono::steady_clock::time_point listo{};  // not before
    bool enVuelo = false;
    std::vector<std::string> descartados;  // to remove once the upload ends
    std::shared_ptr<plataforma::Progreso> progreso;
    std::string error;
    std::optional<std::int64_t> proximo;  // seconds since 1970
    int intentos = 0;
    // The service's refusals of the bytes now pending, in a row.
    int rechazos = 0;
    // Taken when the upload went out: what the replica learnt since is newer
    // than the service's answer to it.
    std::optional<std::uint64_t> marca;
  };
  struct Rechazado {
    std::string ruta;
    std::string error;
    std::string recuperado;
  };
  // How an attempt ended.
  enum class Fin {
    hecho,       // the service took it (`item`), or there was nothing to send
    reintentar,  // a failure it may get over
    rechazado,   // the extension refused it
    perdido,     // its staging file is gone
  };
  struct Final {
    Final(Fin f, std::string e = {}, plataforma::ItemCompartido i = nullptr, bool c = false)
        : fin(f), error(std::move(e)), item(std::move(i)), conflicto(c) {}
    Fin fin;
    std::string error;
    plataforma::ItemCompartido item;
    bool conflicto;
    // The service refused these bytes (a refusal it may get over, but not
    // by being asked the same again).
    bool rechazoDelServicio = false;
  };

  void bucle();
  // Each pending change that may go now is marked sent (under the lock).
  std::vector<Pendiente> despachar(std::vector<Pendiente> pendientes);

  // The steps of one attempt (ColaEnvio.cpp), each ending with `terminar`.
  void enviar(const Pendiente& p);
  void crearDocumento(const Pendiente& p, const std::string& padre, const std::string& nombre,
                      bool conflicto);
  void enviarContenido(const Pendiente& p, const ItemReplica& actual);
  // The template of an upload of `p`'s staging file as `nombre` in `padre`;
  // none (the attempt ended) when the file cannot be read.
  std::optional<plataforma::PlantillaItem> plantillaDe(const Pendiente& p, const std::string& padre,
                                                       const std::string& nombre, bool conflicto);
  void fallo(const Pendiente& p, const std::optional<plataforma::ErrorPlataforma>& error,
             bool conflicto);
  plataforma::ProveedorReplicado::ManejadorCambio alTerminar(const Pendiente& p, bool conflicto);
  void compararConServicio(const Pendiente& p, const ItemReplica& actual);
  // Rewrites the row of `p` with `cambiar` when it is still the change that
  // was sent (under the lock).
  void anotar(const Pendiente& p, const std::function<void(Pendiente&)>& cambiar);
  // A creation took the local item under the name it was sent with; the
  // user renamed or moved it since: the service's item follows.
  void seguirNombre(const ItemReplica& local, const ItemReplica& creado);

  // The one place where an attempt ends and the change moves on.
  void terminar(const Pendiente& p, Final f);
  void seguirProgreso(const std::string& id, std::shared_ptr<plataforma::Progreso> progreso);
  bool escrito(const std::string& preparado) const;

  const std::string dominio_;
  const std::shared_ptr<plataforma::ProveedorReplicado> proveedor_;
  const std::shared_ptr<Replica> replica_;
  const std::shared_ptr<CacheContenido> cache_;
  const std::weak_ptr<Sincronizador> sincronizador_;
  CarpetaRecuperacion recuperados_;
  const OpcionesCola opciones_;

  mutable std::mutex cerrojo_;
  std::condition_variable despertar_;
  std::map<std::string, Seguimiento> seguimiento_;
  // Open files per staging file.
  std::map<std::string, int> escritores_;
  std::vector<Rechazado> rechazados_;
  int enVuelo_ = 0;
  std::uint64_t avisos_ = 0;  // grows with every event the loop must look at
  bool parar_ = true;
  std::thread hilo_;
};

}  // namespace quorvia::anfitrion
