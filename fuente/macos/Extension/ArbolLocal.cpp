/*
 * Keeps the extension's local snapshot of the service's tree of expedients, folders and documents
 * for one owner. The owner is the base URL plus the e-mail; a snapshot for any other owner is
 * dropped. The snapshot is loaded lazily from a JSON file, saved with owner-only permissions, and
 * used to answer container requests before the service is asked. The methods that touch it take
 * cerrojo_ and then call the ...Bloqueado helpers, which expect the lock held; each starts with
 * cargarSiHaceFaltaBloqueado, which reads the file once and clears everything when the owner
 * changes. asegurar lets one full listing run at a time while other callers wait on its shared
 * future, and escritoDuranteListado_ meanwhile records every id written so that listing never
 * reports them as deleted.
 */
#include "Extension/ArbolLocal.h"

#include <algorithm>
#include <exception>
#include <sstream>
#include <system_error>
#include <utility>

#include "Compartido/ApiError.h"
#include "Compartido/ExpedientesHuella.h"
#include "Compartido/Fechas.h"
#include "Compartido/RegistroDrive.h"
#include "Compartido/Sesion.h"
#include "Extension/Identificadores.h"
#include "plataforma/archivos.h"
#include "plataforma/error_plataforma.h"
#include "plataforma/ubicaciones.h"

namespace quorvia {

namespace {

// The snapshot lists a law firm's case files: readable by its user alone.
constexpr auto kModoArchivo =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// What a person reads of a failure in the log.
std::string descripcion(const std::exception& error) {
  // ApiError is formatted with its stream operator and platform errors with their own description;
  // any other exception falls back to what().
  if (const auto* api = dynamic_cast<const ApiError*>(&error)) {
    std::ostringstream texto;
    texto << *api;
    return texto.str();
  }
  if (const auto* plataforma = dynamic_cast<const plataforma::ErrorPlataforma*>(&error)) {
    return plataforma->descripcion();
  }
  return error.what();
}

template <typename Mapa>
void quitarDeRadicado(Mapa& mapa, const std::set<Entero>& radicados, bool sinRadicado) {
  std::erase_if(mapa, [&](const auto& par) {
    const auto& radicado = par.second.radicado;
    return radicado ? radicados.contains(*radicado) : sinRadicado;
  });
}

// Ids of an index entry, looked up in their map; ids no longer there are skipped.
template <typename Registro>
std::vector<Registro> buscar(const std::map<Entero, std::vector<Entero>>& indice, Entero radicado,
                             const std::map<Entero, Registro>& mapa) {
  std::vector<Registro> resultado;
  const auto entrada = indice.find(radicado);
  if (entrada == indice.end()) return resultado;
  resultado.reserve(entrada->second.size());
  for (const Entero id : entrada->second) {
    if (const auto it = mapa.find(id); it != mapa.end()) resultado.push_back(it->second);
  }
  return resultado;
}

}  // namespace

ArbolLocal::ArbolLocal(std::optional<std::filesystem::path> archivo, FuncionDuenio duenio,
                       plataforma::Reloj& reloj, EstadoRaiz& estadoRaiz)
    : archivo_(std::move(archivo)),
      duenio_(std::move(duenio)),
      reloj_(reloj),
      estadoRaiz_(estadoRaiz) {}

ArbolLocal& ArbolLocal::compartido() {
  // Never destroyed: it lives as long as the process.
  static auto* instancia = new ArbolLocal(archivoPorDefecto(), &ArbolLocal::duenioActual);
  return *instancia;
}

std::string ArbolLocal::duenioActual() {
  const auto url = Sesion::urlBase();
  // The key is "URL|e-mail". Without a valid sub-domain the URL part is empty, as in "|ana@x", so
  // a session with no usable URL is a different owner from one that has it. The Sesion reads may
  // throw ErrorPlataforma, which cargarSiHaceFaltaBloqueado catches.
  return (url ? url->texto() : std::string()) + "|" + Sesion::correo().value_or("");
}

std::optional<std::filesystem::path> ArbolLocal::archivoPorDefecto() {
  return plataforma::Ubicaciones::soporteExtension() / "OrvelDrive" / "arbol-v1.json";
}

const std::vector<std::string>& ArbolLocal::seccionesPorDefecto(Sistema sistema) {
  // These are the default sections for an expedient whose answer carries none, picked by its
  // system.
  static const std::vector<std::string> orvel = {"documentos", "actuaciones-judiciales",
                                                 "actuaciones-prejudiciales"};
  static const std::vector<std::string> reclamacion = {"documentos", "actuaciones"};
  return sistema == Sistema::reclamacion ? reclamacion : orvel;
}

// --- Loading, saving, indexing ---

void ArbolLocal::cargarSiHaceFalta() {
  Bloqueo bloqueo(cerrojo_);
  cargarSiHaceFaltaBloqueado();
}

// Returns the current owner key, or none while the owner or the file cannot be read. The file is
// read at most once, guarded by cargadaDeDisco_, but the owner is checked against the snapshot on
// every call.
std::optional<std::string> ArbolLocal::cargarSiHaceFaltaBloqueado() {
  std::optional<std::string> clave;
  try {
    clave = duenio_();
    if (!cargadaDeDisco_ && archivo_) {
      // A process killed while saving leaves its temporary copy behind; with a
      // large firm each one is tens of megabytes.
      plataforma::quitarTemporalesAbandonados(*archivo_);
      if (auto texto = plataforma::leerSiExiste(*archivo_)) {
        // A file that does not read as a whole snapshot of this owner is left
        // where it is; the next forced save replaces it.
        try {
          auto leida = decodificarInstantanea(*texto);
          // Only format 1 of the current owner is taken; otherwise instantanea_ stays as it was.
          if (leida.formato == 1 && leida.duenio == *clave) {
            instantanea_ = std::move(leida);
            indiceVigente_ = false;
          }
        } catch (const std::exception&) {
        }
      }
    }
  } catch (const plataforma::ErrorPlataforma& error) {
    // The owner's settings or the file cannot be read now (EMFILE, EIO, ...):
    // that says nothing about who the owner is or what the file holds, so
    // nothing stored is dropped or replaced, and the next call reads again.
    if (!lecturaFallida_) {
      RegistroDrive::arbol().error("no se pudo leer la instantánea del árbol o su dueño (" +
                                   error.descripcion() + "); se conserva y se reintenta");
    }
    lecturaFallida_ = true;
    // With no known owner, instantaneaOVacia refuses to create a snapshot until a read succeeds.
    duenioLeido_.reset();
    return std::nullopt;
  }
  if (lecturaFallida_) RegistroDrive::arbol().defecto("instantánea del árbol leída por fin");
  lecturaFallida_ = false;
  cargadaDeDisco_ = true;
  if (instantanea_ && instantanea_->duenio != *clave) {
    // Another user, or another firm: nothing of the old tree may show.
    instantanea_.reset();
    indiceVigente_ = false;
    listadoNoDisponible_ = false;
    eliminadosPendientes_.clear();
    if (archivo_) {
      std::error_code ignorado;
      // The previous owner's listing is deleted from disk as well, and a failure to delete is
      // ignored.
      std::filesystem::remove(*archivo_, ignorado);
    }
  }
  duenioLeido_ = clave;
  return clave;
}

bool ArbolLocal::mismoDuenioBloqueado(const std::optional<std::string>& clave) {
  // True only when the key taken before an unlocked call still equals the current owner; none on
  // either side gives false.
  return clave && cargarSiHaceFaltaBloqueado() == clave;
}

void ArbolLocal::guardar(bool forzar) {
  Bloqueo bloqueo(cerrojo_);
  guardarBloqueado(forzar);
}

void ArbolLocal::guardarBloqueado(bool forzar) {
  if (!sucia_ || !archivo_ || !instantanea_) return;
  // Unless forced, this saves at most once per kIntervaloGuardado since the last save that worked.
  // sucia_ stays set, so a later call saves what was skipped.
  if (!forzar && guardadaEn_ > reloj_.marca() - kIntervaloGuardado) return;
  try {
    if (archivo_->has_parent_path()) std::filesystem::create_directories(archivo_->parent_path());
    plataforma::escribirAtomico(*archivo_, codificarInstantanea(*instantanea_), kModoArchivo);
    // The dirty flag and the time are updated only after a write that succeeded; a failure is
    // logged and left for the next call to retry.
    sucia_ = false;
    guardadaEn_ = reloj_.marca();
  } catch (const std::exception& error) {
    RegistroDrive::arbol().error("no se pudo guardar la instantánea del árbol: " +
                                 descripcion(error));
  }
}

void ArbolLocal::reindexarSiHaceFalta() {
  Bloqueo bloqueo(cerrojo_);
  reindexarBloqueado();
}

void ArbolLocal::reindexarBloqueado() {
  if (indiceVigente_ || !instantanea_) return;
  std::map<Entero, std::vector<Entero>> documentos;
  std::map<Entero, std::vector<Entero>> carpetas;
  // The maps are walked in ascending id order, so every list comes out sorted.
  auto indexar = [](const auto& mapa, std::map<Entero, std::vector<Entero>>& indice) {
    std::vector<Entero>* ultima = nullptr;
    Entero ultimoRadicado = 0;
    for (const auto& [id, registro] : mapa) {
      // Personal items, which have no radicado, are indexed under 0, and misDocumentos reads them
      // from there.
      const Entero radicado = registro.radicado.value_or(0);
      // Documents of one expedient tend to come together: skip the lookup then.
      if (ultima == nullptr || radicado != ultimoRadicado) {
        // operator[] returns the existing vector when a radicado shows up again later, so its ids
        // are appended to the list already started.
        ultima = &indice[radicado];
        ultimoRadicado = radicado;
      }
      ultima->push_back(id);
    }
  };
  indexar(instantanea_->documentos, documentos);
  indexar(instantanea_->carpetas, carpetas);
  docsPorRadicado_ = std::move(documentos);
  carpetasPorRadicado_ = std::move(carpetas);
  indiceVigente_ = true;
}

std::optional<RespuestaDocumentos> ArbolLocal::respuestaLocal(Entero radicado) {
  Bloqueo bloqueo(cerrojo_);
  cargarSiHaceFaltaBloqueado();
  return respuestaLocalBloqueado(radicado);
}

std::optional<RespuestaDocumentos> ArbolLocal::respuestaLocalBloqueado(Entero radicado) {
  // Only an expedient held complete, that is in expedientesCargados and with its own entry, is
  // answered locally; otherwise the caller asks the service.
  if (!instantanea_ || !instantanea_->expedientesCargados.contains(radicado)) return std::nullopt;
  const auto expediente = instantanea_->expedientes.find(radicado);
  if (expediente == instantanea_->expedientes.end()) return std::nullopt;
  // The index must be current before the two lookups below.
  reindexarBloqueado();
  RespuestaDocumentos respuesta;
  respuesta.success = true;
  respuesta.radicado = radicado;
  respuesta.nombre = expediente->second.nombre;
  respuesta.sistema = expediente->second.sistema;
  respuesta.secciones = expediente->second.secciones;
  respuesta.carpetas = buscar(carpetasPorRadicado_, radicado, instantanea_->carpetas);
  respuesta.documentos = buscar(docsPorRadicado_, radicado, instantanea_->documentos);
  return respuesta;
}

Instantanea* ArbolLocal::instantaneaOVacia() {
  if (!instantanea_) {
    // A new snapshot needs its owner, and must not take the place of a file
    // not read yet.
    if (!duenioLeido_) return nullptr;
    instantanea_ = Instantanea::vacia(*duenioLeido_);
    indiceVigente_ = false;
  }
  return &*instantanea_;
}

// --- Refresh ---

void ArbolLocal::asegurar(const ApiCliente& api) {
  std::promise<void> fin;
  {
    Bloqueo bloqueo(cerrojo_);
    // Not while what is stored cannot be read: the listing would replace it.
    if (!cargarSiHaceFaltaBloqueado()) return;
    if (listadoNoDisponible_) return;
    // The completion time is stored, so its age is told by the system clock;
    // one in the future also counts as recent.
    if (instantanea_ && instantanea_->completadaEn &&
        *instantanea_->completadaEn > reloj_.ahora() - kVigenciaListado) {
      return;
    }
    // proximoIntento_ is on the steady clock and is pushed forward only after a failed listing.
    if (reloj_.marca() < proximoIntento_) return;
    if (reconstruccion_) {
      const auto enCurso = *reconstruccion_;
      ++unidosAlListado_;
      // The lock is released before waiting so the starter can take it to finish.
      bloqueo.unlock();
      enCurso.wait();  // its outcome is the starter's to record
      return;
    }
    reconstruccion_ = fin.get_future().share();
    // From here until 957, every write made by memorizar, registrar or aplicar is recorded so that
    // completarListado does not count it as a deletion.
    escritoDuranteListado_.emplace();
  }

  // Whatever happens below, the callers that joined are released.
  struct Liberar {
    std::promise<void>& fin;
    // This is set even when reconstruir throws, so no caller waits for ever.
    ~Liberar() { fin.set_value(); }
  } liberar{fin};

  std::optional<std::string> fallo;
  try {
    reconstruir(api);
  } catch (const std::exception& error) {
    fallo = descripcion(error);
  } catch (...) {
    fallo = "error desconocido";
  }
  {
    Bloqueo bloqueo(cerrojo_);
    // After a failure, no listing starts again for kEsperaTrasFallo.
    if (fallo) proximoIntento_ = reloj_.marca() + kEsperaTrasFallo;
    reconstruccion_.reset();
    escritoDuranteListado_.reset();
  }
  if (fallo) {
    RegistroDrive::arbol().error("listado completo fallido (" + *fallo +
                                 "); los contenedores se sirven por expediente y se reintenta en " +
                                 std::to_string(kEsperaTrasFallo.count()) + " s");
  }
}

RespuestaDocumentos ArbolLocal::documentos(Entero deExpediente, const ApiCliente& api) {
  asegurar(api);
  std::optional<std::string> clave;
  {
    Bloqueo bloqueo(cerrojo_);
    // The owner is read under this first lock, so an answer that arrives after a change of user is
    // not stored for the new one.
    clave = cargarSiHaceFaltaBloqueado();
    if (auto local = respuestaLocalBloqueado(deExpediente)) return std::move(*local);
  }
  // The service call runs outside the lock, so other threads keep being served from the snapshot.
  RespuestaDocumentos respuesta = api.documentos(deExpediente);
  {
    Bloqueo bloqueo(cerrojo_);
    // An answer asked for another user or firm is not remembered for this one.
    if (mismoDuenioBloqueado(clave)) memorizar(respuesta, deExpediente);
  }
  return respuesta;
}

RespuestaDocumentos ArbolLocal::misDocumentos(const ApiCliente& api) {
  asegurar(api);
  std::optional<std::string> clave;
  {
    Bloqueo bloqueo(cerrojo_);
    clave = cargarSiHaceFaltaBloqueado();
    // Personal items are served locally once they are known complete, from the index entry 0.
    if (instantanea_ && instantanea_->personalesCargados) {
      reindexarBloqueado();
      RespuestaDocumentos respuesta;
      respuesta.success = true;
      respuesta.carpetas = buscar(carpetasPorRadicado_, 0, instantanea_->carpetas);
      respuesta.documentos = buscar(docsPorRadicado_, 0, instantanea_->documentos);
      return respuesta;
    }
  }
  RespuestaDocumentos respuesta = api.misDocumentos();
  {
    Bloqueo bloqueo(cerrojo_);
    if (mismoDuenioBloqueado(clave)) memorizarPersonales(respuesta);
  }
  return respuesta;
}

ExpedienteListado ArbolLocal::expediente(Entero radicado, const ApiCliente& api) {
  std::optional<std::string> clave;
  {
    Bloqueo bloqueo(cerrojo_);
    clave = cargarSiHaceFaltaBloqueado();
    if (instantanea_) {
      if (const auto it = instantanea_->expedientes.find(radicado);
          it != instantanea_->expedientes.end()) {
        return it->second;
      }
    }
  }
  // Unlike documentos, this does not call asegurar; a missing expedient is fetched directly.
  const RespuestaDocumentos respuesta = api.documentos(radicado);
  {
    Bloqueo bloqueo(cerrojo_);
    if (mismoDuenioBloqueado(clave)) memorizar(respuesta, radicado);
    // The entry is returned only if the answer carried a name. Otherwise memorizar stored a
    // made-up name, so the systems' lists are asked for the real one.
    if (respuesta.nombre && instantanea_) {
      if (const auto it = instantanea_->expedientes.find(radicado);
          it != instantanea_->expedientes.end()) {
        return it->second;
      }
    }
  }
  // The expedient's own answer carries no name: look for it in the systems' lists.
  const Sistema primero = sistemaPara(respuesta.sistema, radicado);
  // The system the text or the range suggests is tried first and the other second. A list that
  // fails to load is skipped, and a 404 is thrown when neither list has the radicado.
  const Sistema segundo = primero == Sistema::orvel ? Sistema::reclamacion : Sistema::orvel;
  for (const Sistema sistema : {primero, segundo}) {
    std::vector<ExpedienteSync> lista;
    try {
      lista = api.arbolCompleto(std::string(codigo(sistema)));
    } catch (const std::exception&) {
      continue;
    }
    const auto encontrado = std::find_if(lista.begin(), lista.end(), [&](const ExpedienteSync& e) {
      return e.radicado == radicado;
    });
    if (encontrado == lista.end()) continue;
    Bloqueo bloqueo(cerrojo_);
    if (!mismoDuenioBloqueado(clave)) continue;
    registrarBloqueado({*encontrado});
    if (instantanea_) {
      if (const auto it = instantanea_->expedientes.find(radicado);
          it != instantanea_->expedientes.end()) {
        return it->second;
      }
    }
  }
  throw ApiError::http(404);
}

void ArbolLocal::memorizar(const RespuestaDocumentos& respuesta, Entero radicado) {
  Instantanea* nueva = instantaneaOVacia();
  if (nueva == nullptr) return;
  Instantanea& instantanea = *nueva;
  // The name comes from the answer, else from the existing entry, else it is made up: radicado
  // 4512 with neither gives "Expediente 4512". The sections follow the same order, ending with the
  // system's defaults.
  const Sistema sistema = sistemaPara(respuesta.sistema, radicado);
  ExpedienteListado entrada;
  entrada.radicado = radicado;
  entrada.sistema = std::string(codigo(sistema));
  const auto previa = instantanea.expedientes.find(radicado);
  const ExpedienteListado* anterior =
      previa == instantanea.expedientes.end() ? nullptr : &previa->second;
  if (respuesta.nombre) {
    entrada.nombre = *respuesta.nombre;
  } else if (anterior != nullptr) {
    entrada.nombre = anterior->nombre;
  } else {
    entrada.nombre = "Expediente " + std::to_string(radicado);
  }
  if (respuesta.secciones) {
    entrada.secciones = *respuesta.secciones;
  } else if (anterior != nullptr) {
    entrada.secciones = anterior->secciones;
  } else {
    entrada.secciones = seccionesPorDefecto(sistema);
  }
  instantanea.expedientes.insert_or_assign(radicado, std::move(entrada));
  if (escritoDuranteListado_) {
    escritoDuranteListado_->expedientes.insert(radicado);
    escritoDuranteListado_->sistemas.insert(std::string(codigo(sistema)));
  }

  // Everything held for this expedient is removed before the answer is added back, so items the
  // service no longer returns disappear.
  quitarDeRadicado(instantanea.documentos, {radicado}, false);
  quitarDeRadicado(instantanea.carpetas, {radicado}, false);
  agregarVivos(instantanea, respuesta);
  if (respuesta.carpetas) {
    for (auto carpeta : *respuesta.carpetas) {
      // Folders are tied to the expedient they were asked for and stored as not deleted, whatever
      // their own fields say.
      carpeta.radicado = radicado;
      carpeta.eliminado = false;
      const Entero id = carpeta.id;
      instantanea.carpetas.insert_or_assign(id, std::move(carpeta));
      if (escritoDuranteListado_) escritoDuranteListado_->carpetas.insert(id);
    }
  }
  // From now on respuestaLocalBloqueado serves this expedient without asking the service.
  instantanea.expedientesCargados.insert(radicado);
  indiceVigente_ = false;
  sucia_ = true;
  guardarBloqueado(false);
}

void ArbolLocal::agregarVivos(Instantanea& instantanea, const RespuestaDocumentos& respuesta) {
  for (const auto& documento : respuesta.documentos) {
    if (documento.eliminado) continue;
    instantanea.documentos.insert_or_assign(documento.id, documento);
    if (escritoDuranteListado_) escritoDuranteListado_->documentos.insert(documento.id);
  }
}

void ArbolLocal::memorizarPersonales(const RespuestaDocumentos& respuesta) {
  Instantanea* nueva = instantaneaOVacia();
  if (nueva == nullptr) return;
  Instantanea& instantanea = *nueva;
  // The personal set is replaced as a whole, as in memorizar: items without a radicado are removed
  // and the answer's living ones added.
  quitarDeRadicado(instantanea.documentos, {}, true);
  quitarDeRadicado(instantanea.carpetas, {}, true);
  agregarVivos(instantanea, respuesta);
  if (respuesta.carpetas) {
    for (const auto& carpeta : *respuesta.carpetas) {
      // Unlike memorizar, folders are stored as received, with their radicado and deleted flag
      // untouched.
      instantanea.carpetas.insert_or_assign(carpeta.id, carpeta);
      if (escritoDuranteListado_) escritoDuranteListado_->carpetas.insert(carpeta.id);
    }
  }
  instantanea.personalesCargados = true;
  indiceVigente_ = false;
  sucia_ = true;
  guardarBloqueado(false);
}

void ArbolLocal::registrar(const std::vector<ExpedienteSync>& expedientes) {
  if (expedientes.empty()) return;
  Bloqueo bloqueo(cerrojo_);
  cargarSiHaceFaltaBloqueado();
  registrarBloqueado(expedientes);
}

void ArbolLocal::registrarBloqueado(const std::vector<ExpedienteSync>& expedientes) {
  if (expedientes.empty()) return;
  Instantanea* nueva = instantaneaOVacia();
  if (nueva == nullptr) return;
  Instantanea& instantanea = *nueva;
  for (const auto& expediente : expedientes) {
    const Sistema sistema = sistemaPara(expediente.sistema, expediente.radicado);
    ExpedienteListado entrada;
    entrada.radicado = expediente.radicado;
    entrada.nombre = expediente.nombre;
    entrada.sistema = std::string(codigo(sistema));
    const auto previa = instantanea.expedientes.find(expediente.radicado);
    // An expedient already known keeps its sections, because the list entry carries none.
    entrada.secciones = previa != instantanea.expedientes.end() ? previa->second.secciones
                                                                : seccionesPorDefecto(sistema);
    instantanea.expedientes.insert_or_assign(expediente.radicado, std::move(entrada));
    if (escritoDuranteListado_) {
      escritoDuranteListado_->expedientes.insert(expediente.radicado);
      escritoDuranteListado_->sistemas.insert(std::string(codigo(sistema)));
    }
  }
  sucia_ = true;
  // The index is not marked stale here: only expedient entries change, and the index covers only
  // documents and folders.
  guardarBloqueado(false);
}

// --- Change bookkeeping ---

void ArbolLocal::aplicar(const RespuestaCambios& respuesta) {
  Bloqueo bloqueo(cerrojo_);
  cargarSiHaceFaltaBloqueado();
  // Without a snapshot the changes are dropped and the stored cursor does not move.
  if (!instantanea_) return;
  Instantanea& instantanea = *instantanea_;
  // Changes to what is not held complete are dropped: it is fetched whole when
  // first needed. A record the snapshot still has of such an item (it moved
  // out of a place held complete) no longer says where the item is: it goes,
  // so the place it left stops listing it.
  auto completo = [&](const std::optional<Entero>& radicado) {
    return radicado ? instantanea.expedientesCargados.contains(*radicado)
                    : instantanea.personalesCargados;
  };
  if (respuesta.carpetasCambios) {
    for (const auto& carpeta : *respuesta.carpetasCambios) {
      // An id is recorded even when the change is dropped, because the listing may not reflect it
      // either.
      if (escritoDuranteListado_) escritoDuranteListado_->carpetas.insert(carpeta.id);
      if (!carpeta.eliminado.value_or(false) && completo(carpeta.radicado)) {
        instantanea.carpetas.insert_or_assign(carpeta.id, carpeta);
      } else {
        // For example, a document moved from complete expedient 7 to expedient 9, which was never
        // fetched, is erased, so 7 stops listing it and 9 gets it when it is fetched whole.
        instantanea.carpetas.erase(carpeta.id);
      }
    }
  }
  for (const auto& documento : respuesta.cambios) {
    if (escritoDuranteListado_) escritoDuranteListado_->documentos.insert(documento.id);
    if (!documento.eliminado && completo(documento.radicado)) {
      instantanea.documentos.insert_or_assign(documento.id, documento);
    } else {
      instantanea.documentos.erase(documento.id);
    }
  }
  // The cursor moves forward with every answer applied, even one with no changes.
  instantanea.cursorCambios = respuesta.cursor;
  indiceVigente_ = false;
  const bool huboCambios = !respuesta.cambios.empty() ||
                           (respuesta.carpetasCambios && !respuesta.carpetasCambios->empty());
  // An idle feed still moves the file's cursor forward now and then.
  if (huboCambios || guardadaEn_ < reloj_.marca() - kRefrescoCursor) sucia_ = true;
  guardarBloqueado(false);
}

// Returns the older of the stored cursor and the system's anchor, so changes between them are
// fetched again. When either does not read as a date, the anchor is used.
std::string ArbolLocal::cursorParaDelta(const std::string& anchor) {
  Bloqueo bloqueo(cerrojo_);
  cargarSiHaceFaltaBloqueado();
  if (instantanea_ && instantanea_->cursorCambios) {
    const auto propio = FechasIso8601::leer(*instantanea_->cursorCambios);
    const auto delSistema = FechasIso8601::leer(anchor);
    if (propio && delSistema && *propio < *delSistema) return *instantanea_->cursorCambios;
  }
  return anchor;
}

// Returns none when there is no snapshot, no fingerprint map, or no entry for this system.
std::optional<std::string> ArbolLocal::huellaEmitida(std::string_view sistema) {
  Bloqueo bloqueo(cerrojo_);
  cargarSiHaceFaltaBloqueado();
  if (!instantanea_ || !instantanea_->huellas) return std::nullopt;
  const auto it = instantanea_->huellas->find(std::string(sistema));
  if (it == instantanea_->huellas->end()) return std::nullopt;
  return it->second;
}

std::optional<std::map<Entero, std::string>> ArbolLocal::emitidos(std::string_view sistema) {
  Bloqueo bloqueo(cerrojo_);
  cargarSiHaceFaltaBloqueado();
  if (!instantanea_ || !instantanea_->emitidos) return std::nullopt;
  const auto it = instantanea_->emitidos->find(std::string(sistema));
  if (it == instantanea_->emitidos->end()) return std::nullopt;
  return it->second;
}

std::set<Entero> ArbolLocal::conocidos(std::string_view sistema) {
  Bloqueo bloqueo(cerrojo_);
  cargarSiHaceFaltaBloqueado();
  std::set<Entero> radicados;
  if (!instantanea_) return radicados;
  for (const auto& [radicado, expediente] : instantanea_->expedientes) {
    // The map is walked in ascending order, so inserting at end() takes no search.
    if (expediente.sistema == sistema) radicados.insert(radicados.end(), radicado);
  }
  return radicados;
}

void ArbolLocal::registrarEmitidos(std::string_view sistema,
                                   const std::vector<ExpedienteSync>& lista,
                                   const std::vector<Entero>& bajas) {
  Bloqueo bloqueo(cerrojo_);
  cargarSiHaceFaltaBloqueado();
  Instantanea* nueva = instantaneaOVacia();
  if (nueva == nullptr) return;
  Instantanea& instantanea = *nueva;
  // A radicado listed twice keeps the last name given for it.
  std::map<Entero, std::string> nombres;
  for (const auto& expediente : lista)
    nombres.insert_or_assign(expediente.radicado, expediente.nombre);
  if (!instantanea.emitidos) instantanea.emitidos.emplace();
  instantanea.emitidos->insert_or_assign(std::string(sistema), std::move(nombres));
  if (!instantanea.huellas) instantanea.huellas.emplace();
  instantanea.huellas->insert_or_assign(std::string(sistema), HuellaExpedientes::de(lista));
  if (escritoDuranteListado_) escritoDuranteListado_->sistemas.insert(std::string(sistema));
  if (!bajas.empty()) {
    // Duplicate radicados in bajas are removed once through the set.
    const std::set<Entero> retirados(bajas.begin(), bajas.end());
    for (const Entero radicado : retirados) {
      instantanea.expedientes.erase(radicado);
      instantanea.expedientesCargados.erase(radicado);
    }
    quitarDeRadicado(instantanea.documentos, retirados, false);
    quitarDeRadicado(instantanea.carpetas, retirados, false);
  }
  indiceVigente_ = false;
  sucia_ = true;
  // The save is forced, so the new fingerprint reaches the file at once, unlike the unforced saves
  // of the other writes.
  guardarBloqueado(true);
  // This runs after the bajas are removed, so a radicado in both the list and bajas comes back
  // with its system's default sections, because its entry has been erased.
  registrarBloqueado(lista);
}

// --- Inspection ---

ArbolLocal::Estado ArbolLocal::estado() const {
  // This copies the bookkeeping under the lock without loading anything, so it never touches the
  // file or the owner.
  Bloqueo bloqueo(cerrojo_);
  Estado estado;
  estado.cargadaDeDisco = cargadaDeDisco_;
  estado.listadoEnCurso = reconstruccion_.has_value();
  estado.listadoNoDisponible = listadoNoDisponible_;
  estado.proximoIntento = proximoIntento_;
  estado.sucia = sucia_;
  estado.guardadaEn = guardadaEn_;
  estado.eliminadosPendientes = eliminadosPendientes_;
  estado.indiceVigente = indiceVigente_;
  estado.unidosAlListado = unidosAlListado_;
  return estado;
}

std::optional<Instantanea> ArbolLocal::copiaInstantanea() const {
  Bloqueo bloqueo(cerrojo_);
  // The copy is taken under the lock, so the caller can read it without holding cerrojo_.
  return instantanea_;
}

}  // namespace quorvia
