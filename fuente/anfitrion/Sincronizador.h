// Keeps one domain's replica in step with the provider: lists a folder
// through the provider (every page) the first time it is needed (and a
// read-only one again when it is opened with an old listing), and runs
// change passes (on a signal, and every few minutes as a fall-back) from the
// stored sync anchor, applying updates and deletions to the replica. What
// changed goes to the kernel through the invalidation sink. Listings are
// shared: callers that need the same folder wait for the one in flight.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "anfitrion/Espera.h"
#include "anfitrion/Estado.h"
#include "anfitrion/Replica.h"
#include "plataforma/proveedor.h"

namespace quorvia::anfitrion {

// The replica's form of an item the provider handed over.
ItemReplica itemDe(const plataforma::ItemProveedor& item);

struct OpcionesSincronizador {
  // How long a file-system call waits for the provider.
  std::chrono::steady_clock::duration limite = std::chrono::seconds(30);
  // How long a change pass (no one waits on it) waits for each answer.
  std::chrono::steady_clock::duration limitePaso = std::chrono::minutes(2);
  // Change passes without a signal.
  std::chrono::steady_clock::duration intervalo = std::chrono::minutes(5);
  // How long after its last writer closed it a written file is sent.
  std::chrono::steady_clock::duration quietud = std::chrono::seconds(1);
  // The content cache's budget, in bytes; none: the default for its file system.
  std::optional<std::int64_t> cacheMaximo;
  // Bounds of one folder's listing: past them the listing fails rather than
  // hold a provider's endless pages.
  std::size_t maximoPaginasListado = 20000;
  std::size_t maximoItemsListado = 500000;
  // How long the passes may miss the service, with changes waiting, before
  // the person is told.
  std::chrono::seconds avisoSinServicio = std::chrono::minutes(10);
  // How long the listing of a folder the drive cannot write into is trusted
  // when the folder is opened again.
  std::chrono::steady_clock::duration vigenciaListado = std::chrono::minutes(1);
};

// How a change pass ended.
enum class FinPasada {
  alcanzado,     // the service answered it
  sinRespuesta,  // the service did not answer (unreachable, timed out, failing)
  sinSesion,     // the service answered that the session is no good (File Provider -1000)
};

class Sincronizador : public std::enable_shared_from_this<Sincronizador> {
 public:
  using Sumidero = std::function<void(const Invalidaciones&)>;

  // Provider handlers that arrive after the object is gone still store what
  // they bring in the replica, so it is always held by a shared pointer.
  Sincronizador(std::string dominio, std::shared_ptr<plataforma::ProveedorReplicado> proveedor,
                std::shared_ptr<Replica> replica, OpcionesSincronizador opciones);
  ~Sincronizador();
  Sincronizador(const Sincronizador&) = delete;
  Sincronizador& operator=(const Sincronizador&) = delete;

  // Starts the thread of change passes (the first pass runs at once).
  void iniciar();
  // Stops it; passes in flight are not waited for beyond the time limit.
  void detener();
  // Where invalidations go (none: dropped). Called without any lock held.
  void alInvalidar(Sumidero sumidero);
  // Called after a change pass that reached the service.
  void alResponderServicio(std::function<void()> aviso);
  // Called after every change pass with how it ended (on the passes' thread,
  // without any lock held).
  void alTerminarPasada(std::function<void(FinPasada)> aviso);

  // 0 once `contenedor` is listed in the replica, listing it through the
  // provider when it never was; otherwise the errno of the failure, or
  // ETIMEDOUT once the time limit passed without the next page (the listing
  // still lands when it ends).
  int asegurarListado(const std::string& contenedor);
  // The drive opened the listed folder `contenedor`: when it is one the drive
  // cannot write into (a colleague's shared folder, a read-only section) and
  // its listing here is older than `vigenciaListado`, it is listed again in
  // the background. What changes in such folders reaches no change pass; the
  // kernel learns it from the invalidations as the listing lands.
  void refrescarSiViejo(const std::string& contenedor);

  // A signal for `identificador` (a container, or the working set): a change
  // pass runs soon; a listed container is listed again.
  void senal(const std::string& identificador);
  // A failure was resolved: the next change pass runs now.
  void errorResuelto();

  // The root container's own attributes, asked once at start.
  void pedirRaiz();

  // A failure of the domain, in words a person reads: the status shows the
  // last one with its time. Any thread.
  void anotarError(std::string texto);
  // Fills in the status's share of the synchroniser: the end of the last
  // change pass (and whether it reached the service) and the last failure.
  void completarEstado(EstadoDominio& estado) const;

  const OpcionesSincronizador& opciones() const { return opciones_; }
  const std::string& dominio() const { return dominio_; }
  // Hands invalidations to the sink.
  void invalidar(const Invalidaciones& inv);
  // The same for a change the service just took from this drive (a rename,
  // a folder, an upload). A change pass under way may have read the service
  // before it and bring back what it replaced: another pass follows that one.
  // `otraPasada`: the replica kept newer news than the service's answer, or
  // news that may be older: a pass runs to settle it.
  void cambioLocal(const Invalidaciones& inv, bool otraPasada = false);

 private:
  struct Listado;
  std::shared_ptr<Espera<int>> listar(const std::string& contenedor);
  // The listing of `contenedor` is the service's as of now.
  void anotarListado(const std::string& contenedor);
  void bucle();
  void pasoCambios(const std::set<std::string>& senalados);
  // `alcanzado` turns false when the pass did not get the service's answer.
  bool cambiosDesde(const std::string& ancla, bool& alcanzado);
  void listarDeNuevo(const std::vector<std::string>& contenedores, bool& alcanzado);
  std::optional<plataforma::AnclaSincronizacion> anclaActual();

  const std::string dominio_;
  const std::shared_ptr<plataforma::ProveedorReplicado> proveedor_;
  const std::shared_ptr<Replica> replica_;
  const OpcionesSincronizador opciones_;

  std::mutex cerrojo_;
  std::condition_variable despertar_;
  std::map<std::string, std::shared_ptr<Espera<int>>> enCurso_;
  // When each folder was last listed (or a refresh of it started) by this host.
  std::map<std::string, std::chrono::steady_clock::time_point> listadoEn_;
  std::set<std::string> senalados_;
  bool pendiente_ = false;
  bool enPasada_ = false;
  bool parar_ = false;
  Sumidero sumidero_;
  std::function<void()> respondio_;
  std::function<void(FinPasada)> termino_;
  std::thread hilo_;
  // A failure for want of a session came since the last pass ended.
  std::atomic<bool> sinSesion_{false};

  // What the status tells, under a lock of its own (taken for a moment, with
  // nothing else called meanwhile).
  mutable std::mutex cerrojoEstado_;
  std::optional<std::int64_t> ultimaPasada_;
  bool ultimaPasadaBien_ = true;
  std::string ultimoError_;
  std::optional<std::int64_t> ultimoErrorEn_;
};

}  // namespace quorvia::anfitrion
