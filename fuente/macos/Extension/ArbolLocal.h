// The owner of the local tree snapshot: everything the service has told the
// extension about the user's tree, kept per owner (service URL and e-mail),
// filled by one paged full listing at most once a week and by per-expedient
// answers, kept current by the change feed, written to "arbol-v1.json" with
// throttling, and indexed by expedient so that a folder listing never scans
// the whole tree.
//
// A serialised object: one mutex guards every field. An operation holds it
// only for its parts that do not wait; around a request to the service it lets
// go and reads the state afresh afterwards. While a request is out, other
// operations may change the snapshot (remembered answers, registrations,
// change feeds, taken deletions) or drop it (owner change); a full listing,
// when it completes, replaces the snapshot with its own, keeping only the
// persisted deletions and, after a complete listing of the same owner, the
// fingerprints and the names already shown. What was written meanwhile is
// neither reported deleted by that listing nor lost: the new snapshot's cursor
// is the walk's oldest, so the change feed brings it again, and a system whose
// expedients were written meanwhile keeps no fingerprint, so the next change
// pass compares its expedients with the service again. The snapshot file, the session
// the owner key is read from and the log are reached with the mutex held; the
// service and the root state never are.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Compartido/ApiCliente.h"
#include "Compartido/Modelos.h"
#include "Compartido/Sistema.h"
#include "Extension/EstadoRaiz.h"
#include "Extension/Instantanea.h"
#include "plataforma/reloj.h"

namespace quorvia {

class ArbolLocal {
 public:
  using Instante = plataforma::Reloj::Instante;
  using Marca = plataforma::Reloj::Marca;
  using Instantanea = quorvia::Instantanea;
  // Computes the current owner key; called afresh at every check.
  using FuncionDuenio = std::function<std::string()>;

  // A full listing serves for this long.
  static constexpr std::chrono::seconds kVigenciaListado{604800};
  // A failed full listing is not tried again before this.
  static constexpr std::chrono::seconds kEsperaTrasFallo{60};
  // Routine changes reach the file at most this often.
  static constexpr std::chrono::seconds kIntervaloGuardado{60};
  // A change feed with nothing in it still refreshes the file's cursor after this.
  static constexpr std::chrono::seconds kRefrescoCursor{3600};

  // `archivo` absent: the snapshot lives in memory only. `reloj` times the
  // throttle and the retry of a failed listing on its steady clock, and
  // dates a completed listing (stored, so its age) on the system's;
  // `estadoRaiz` receives what a completed full listing says about the root.
  ArbolLocal(std::optional<std::filesystem::path> archivo, FuncionDuenio duenio,
             plataforma::Reloj& reloj = plataforma::Reloj::sistema(),
             EstadoRaiz& estadoRaiz = EstadoRaiz::compartido());
  ArbolLocal(const ArbolLocal&) = delete;
  ArbolLocal& operator=(const ArbolLocal&) = delete;

  // The process's instance: the default file, the stored session's owner key,
  // the real clock and the process's root state.
  static ArbolLocal& compartido();
  // Service base URL as text (empty without one), "|", stored e-mail (empty without one).
  static std::string duenioActual();
  // The extension's Application Support, then "OrvelDrive/arbol-v1.json".
  static std::optional<std::filesystem::path> archivoPorDefecto();

  // --- Refresh ---

  // Makes sure a full listing of the last 7 days exists: joins the one
  // running, or starts one unless the service has none, a recent one exists
  // or the last failure is less than 60 s old. Never throws.
  void asegurar(const ApiCliente& api);
  // One expedient's content: from the snapshot when it holds it complete,
  // else from the service (remembered). Service failures are thrown unchanged.
  RespuestaDocumentos documentos(Entero deExpediente, const ApiCliente& api);
  // The user's own folders and documents, the same way.
  RespuestaDocumentos misDocumentos(const ApiCliente& api);
  // An expedient's entry (name, system, sections): the snapshot, else its
  // content from the service, else a search of both systems' expedient lists;
  // ApiError::http(404) when none has it.
  ExpedienteListado expediente(Entero radicado, const ApiCliente& api);
  // Remembers the names of expedients seen in a system listing (sections kept
  // or defaulted; contents untouched).
  void registrar(const std::vector<ExpedienteSync>& expedientes);

  // --- Change bookkeeping (none of these waits or throws) ---

  // Applies one change-feed answer to what the snapshot holds complete and
  // stores its cursor; nothing at all without a snapshot.
  void aplicar(const RespuestaCambios& respuesta);
  // The older of the snapshot's cursor and `anchor` when both are dates; `anchor` otherwise.
  std::string cursorParaDelta(const std::string& anchor);
  // The deletions found by full listings, each once, sorted; hands each to one
  // caller. They stay stored until that caller confirms that the system took
  // them, or hands them back for the next caller.
  std::vector<std::string> tomarEliminadosPendientes();
  void confirmarEliminados(const std::vector<std::string>& ids);
  void devolverEliminados(const std::vector<std::string>& ids);
  // The fingerprint of the expedient list last shown for a system.
  std::optional<std::string> huellaEmitida(std::string_view sistema);
  // The expedient names last shown for a system.
  std::optional<std::map<Entero, std::string>> emitidos(std::string_view sistema);
  // The radicados the snapshot lists under exactly this system code.
  std::set<Entero> conocidos(std::string_view sistema);
  // After the system took a system's expedient changes: records the names and
  // fingerprint of `lista`, forgets the withdrawn expedients with their
  // contents, saves at once, then registers `lista`'s names.
  void registrarEmitidos(std::string_view sistema, const std::vector<ExpedienteSync>& lista,
                         const std::vector<Entero>& bajas);

  // --- Steps of the operations above, public for tests and the benchmark ---

  // Reads the file once per process (ignoring it when it is of another format
  // or another owner) and drops the snapshot when the owner changed. While the
  // owner's settings or the file cannot be read, nothing is dropped or
  // replaced and the next call tries again.
  void cargarSiHaceFalta();
  // Writes a dirty snapshot; unless forced, at most once per 60 seconds. A
  // failure is logged and leaves the snapshot dirty.
  void guardar(bool forzar);
  // Rebuilds the per-expedient indices when they are stale.
  void reindexarSiHaceFalta();
  // One expedient as the service would answer it, from the snapshot alone
  // (loaded first when it is not yet);
  // absent unless the snapshot holds it complete. Radicado 0 is the user's own
  // documents only when listed as an expedient.
  std::optional<RespuestaDocumentos> respuestaLocal(Entero radicado);

  // --- Inspection ---

  // The bookkeeping besides the snapshot itself.
  struct Estado {
    bool cargadaDeDisco = false;
    bool listadoEnCurso = false;
    bool listadoNoDisponible = false;
    Marca proximoIntento;
    bool sucia = false;
    Marca guardadaEn;
    std::vector<std::string> eliminadosPendientes;
    bool indiceVigente = false;
    // Callers of `asegurar` that joined a listing another caller had started.
    std::size_t unidosAlListado = 0;
  };
  Estado estado() const;
  // A copy of the snapshot in memory (does not load the file).
  std::optional<Instantanea> copiaInstantanea() const;
  const std::optional<std::filesystem::path>& archivo() const { return archivo_; }

  // Default sections of an expedient of a system, by code: "orvel" gets
  // documentos, actuaciones-judiciales, actuaciones-prejudiciales;
  // "reclamacion" gets documentos, actuaciones.
  static const std::vector<std::string>& seccionesPorDefecto(Sistema sistema);

 private:
  using Bloqueo = std::unique_lock<std::mutex>;

  // Returns the owner key it checked against; none while the owner's
  // settings or the file cannot be read, and then everything stored stays.
  std::optional<std::string> cargarSiHaceFaltaBloqueado();
  // Whether the owner is still `clave`, a known one.
  bool mismoDuenioBloqueado(const std::optional<std::string>& clave);
  void guardarBloqueado(bool forzar);
  void reindexarBloqueado();
  std::optional<RespuestaDocumentos> respuestaLocalBloqueado(Entero radicado);
  // The snapshot, made empty for the owner last read when there is none;
  // none while the owner or the file could not be read.
  Instantanea* instantaneaOVacia();
  void memorizar(const RespuestaDocumentos& respuesta, Entero radicado);
  void memorizarPersonales(const RespuestaDocumentos& respuesta);
  // Adds an answer's documents that are not deleted.
  void agregarVivos(Instantanea& instantanea, const RespuestaDocumentos& respuesta);
  void registrarBloqueado(const std::vector<ExpedienteSync>& expedientes);
  // The full listing; runs with the mutex released and takes it for its last steps.
  void reconstruir(const ApiCliente& api);
  // Its last steps, with the mutex held: what disappeared, what carries over.
  void completarListado(Instantanea& nueva, const std::string& clave);

  // What was written while a full listing was out: ids of documents, folders
  // and expedients added or changed, and the systems of those expedients.
  struct EscritoDuranteListado {
    std::set<Entero> documentos;
    std::set<Entero> carpetas;
    std::set<Entero> expedientes;
    std::set<std::string> sistemas;
  };

  const std::optional<std::filesystem::path> archivo_;
  const FuncionDuenio duenio_;
  plataforma::Reloj& reloj_;
  EstadoRaiz& estadoRaiz_;

  mutable std::mutex cerrojo_;
  std::optional<Instantanea> instantanea_;
  bool cargadaDeDisco_ = false;
  // The owner key of the last check, none when it could not be made.
  std::optional<std::string> duenioLeido_;
  // The last check could not read the owner or the file (logged once).
  bool lecturaFallida_ = false;
  std::optional<std::shared_future<void>> reconstruccion_;
  bool listadoNoDisponible_ = false;
  Marca proximoIntento_ = Marca::min();
  bool sucia_ = false;
  Marca guardadaEn_ = Marca::min();
  std::vector<std::string> eliminadosPendientes_;
  // Deletions handed to a caller and neither confirmed nor handed back, and
  // the owner they were handed out for.
  std::set<std::string> eliminadosEntregados_;
  std::string duenioEntregados_;
  // Present while a full listing is out.
  std::optional<EscritoDuranteListado> escritoDuranteListado_;
  std::map<Entero, std::vector<Entero>> docsPorRadicado_;
  std::map<Entero, std::vector<Entero>> carpetasPorRadicado_;
  bool indiceVigente_ = false;
  std::size_t unidosAlListado_ = 0;
};

}  // namespace quorvia
