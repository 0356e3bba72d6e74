#include "anfitrion/ColaLocal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>

#include "anfitrion/NombresLocales.h"
#include "anfitrion/Registro.h"
#include "anfitrion/RutasVisibles.h"
#include "plataforma/error_plataforma.h"

namespace quorvia::anfitrion {

namespace fs = std::filesystem;
namespace p = quorvia::plataforma;
using Reloj = std::chrono::steady_clock;

namespace {

std::string describir(const p::ErrorPlataforma& e) {
  return e.descripcion().empty() ? e.dominio() + " " + std::to_string(e.codigo())
                                 : e.descripcion() + " (" + e.dominio() + " " +
                                       std::to_string(e.codigo()) + ")";
}

// What the extension will refuse again however often it is asked: the
// drive's own refusal, an item the service no longer has, a name taken.
bool esRechazo(const p::ErrorPlataforma& e) {
  if (e.dominio() == p::kDominioCocoa) return e.codigo() == p::codigo_cocoa::noSoportado;
  if (e.dominio() == p::kDominioFileProvider) {
    return e.codigo() == p::codigo_file_provider::elementoInexistente ||
           e.codigo() == p::codigo_file_provider::colisionNombre;
  }
  return false;
}

std::int64_t segundosAhora() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<std::int64_t> tamanoDe(const std::string& archivo) {
  struct stat st {};
  if (::stat(archivo.c_str(), &st) != 0) return std::nullopt;
  return st.st_size;
}

// Same length and same bytes.
bool mismoContenido(const fs::path& a, const fs::path& b) {
  std::error_code e1, e2;
  if (fs::file_size(a, e1) != fs::file_size(b, e2) || e1 || e2) return false;
  const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  const int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  bool iguales = fa >= 0 && fb >= 0;
  std::vector<char> ba(1 << 18), bb(1 << 18);
  while (iguales) {
    const ssize_t na = ::read(fa, ba.data(), ba.size());
    ssize_t nb = 0;
    while (na > 0 && nb < na) {
      const ssize_t m = ::read(fb, bb.data() + nb, static_cast<size_t>(na - nb));
      if (m <= 0) break;
      nb += m;
    }
    if (na < 0 || nb != std::max<ssize_t>(na, 0)) iguales = false;
    if (na <= 0) break;
    if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) iguales = false;
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return iguales;
}

}  // namespace

ColaLocal::ColaLocal(std::string dominio, std::shared_ptr<p::ProveedorReplicado> proveedor,
                     std::shared_ptr<Replica> replica, std::shared_ptr<CacheContenido> cache,
                     std::shared_ptr<Sincronizador> sincronizador, fs::path recuperados,
                     OpcionesCola opciones)
    : dominio_(std::move(dominio)),
      proveedor_(std::move(proveedor)),
      replica_(std::move(replica)),
      cache_(std::move(cache)),
      sincronizador_(sincronizador),
      recuperados_(std::move(recuperados)),
      opciones_(opciones) {}

ColaLocal::~ColaLocal() { detener(); }

void ColaLocal::rescatarHuerfanos() {
  std::set<fs::path> nombrados;
  for (const auto& p : replica_->pendientes()) {
    nombrados.insert(fs::path(p.preparado).filename());
    if (p.siguiente) nombrados.insert(fs::path(*p.siguiente).filename());
  }
  std::vector<fs::path> huerfanos;
  std::error_code error;
  for (const auto& entrada : fs::directory_iterator(cache_->preparados(), error)) {
    std::error_code e;
    if (entrada.is_regular_file(e) && !nombrados.contains(entrada.path().filename())) {
      huerfanos.push_back(entrada.path());
    }
  }
  for (const auto& ruta : huerfanos) {
    struct stat st {};
    if (::stat(ruta.c_str(), &st) != 0) continue;
    // Empty, or another name of contents the cache took: nothing to keep.
    if (st.st_size == 0 || st.st_nlink > 1) {
      ::unlink(ruta.c_str());
    } else {
      apartar(ruta.string(), "sin nombre");
    }
  }
}

void ColaLocal::iniciar() {
  std::lock_guard l(cerrojo_);
  if (hilo_.joinable()) return;
  parar_ = false;
  hilo_ = std::thread([self = shared_from_this()] { self->bucle(); });
}

void ColaLocal::detener() {
  {
    std::lock_guard l(cerrojo_);
    parar_ = true;
    ++avisos_;
  }
  despertar_.notify_all();
  if (!hilo_.joinable()) return;
  if (hilo_.get_id() == std::this_thread::get_id()) {
    hilo_.detach();
  } else {
    hilo_.join();
  }
}

void ColaLocal::abrirEscritura(const std::string& id) {
  std::lock_guard l(cerrojo_);
  ++seguimiento_[id].escritores;
}

bool ColaLocal::reservar(const std::string& id) {
  std::lock_guard l(cerrojo_);
  auto& s = seguimiento_[id];
  if (s.enVuelo) return false;
  ++s.escritores;
  return true;
}

void ColaLocal::sinCruzarse(const std::function<void()>& f) {
  std::lock_guard l(cerrojo_);
  f();
}

bool ColaLocal::esperarEnvio(const std::string& id, Reloj::time_point hasta) {
  std::unique_lock l(cerrojo_);
  return despertar_.wait_until(l, hasta, [&] {
    const auto it = seguimiento_.find(id);
    return it == seguimiento_.end() || !it->second.enVuelo;
  });
}

void ColaLocal::cerrarEscritura(const std::string& id) {
  {
    std::lock_guard l(cerrojo_);
    std::string destino = id;
    if (const auto alias = alias_.find(id); alias != alias_.end()) {
      destino = alias->second.first;
      if (--alias->second.second <= 0) alias_.erase(alias);
    }
    auto& s = seguimiento_[destino];
    if (s.escritores > 0) --s.escritores;
    s.listo = Reloj::now() + opciones_.quietud;
    // Written again: a new attempt, not a retry.
    s.intentos = 0;
    s.error.clear();
    s.proximo.reset();
    ++avisos_;
  }
  despertar_.notify_all();
}

void ColaLocal::descartar(const std::string& id, const std::string& preparado) {
  {
    std::lock_guard l(cerrojo_);
    const auto it = seguimiento_.find(id);
    if (it != seguimiento_.end() && it->second.enVuelo) {
      it->second.descartados.push_back(preparado);
      return;
    }
  }
  ::unlink(preparado.c_str());
}

void ColaLocal::reintentarAhora() {
  {
    std::lock_guard l(cerrojo_);
    const auto ahora = Reloj::now();
    for (auto& [_, s] : seguimiento_) {
      if (s.intentos > 0 && !s.enVuelo) s.listo = std::min(s.listo, ahora);
    }
    ++avisos_;
  }
  despertar_.notify_all();
}

void ColaLocal::bucle() {
  while (true) {
    std::uint64_t visto;
    {
      std::lock_guard l(cerrojo_);
      visto = avisos_;
    }
    std::vector<Pendiente> pendientes;
    try {
      pendientes = replica_->pendientes();
    } catch (const p::ErrorPlataforma& e) {
      registro().error("Dominio " + dominio_ + ": no se leyeron los cambios pendientes: " +
                       e.descripcion());
    }
    std::vector<Pendiente> salen;
    {
      std::unique_lock l(cerrojo_);
      if (parar_) return;
      const auto ahora = Reloj::now();
      auto proxima = ahora + std::chrono::minutes(1);
      std::set<std::string> vivos;
      for (auto& pend : pendientes) {
        if (pend.clase == Pendiente::Clase::temporal) continue;
        vivos.insert(pend.id);
        auto [it, nuevo] = seguimiento_.try_emplace(pend.id);
        auto& s = it->second;
        // Found in the replica (at start, or written by a host before this
        // one): the writer is gone, the quiet period starts now.
        if (nuevo) s.listo = ahora + opciones_.quietud;
        if (s.enVuelo || s.escritores > 0) continue;
        if (s.listo > ahora || enVuelo_ >= opciones_.simultaneas) {
          proxima = std::min(proxima, std::max(s.listo, ahora + std::chrono::milliseconds(50)));
          continue;
        }
        // From now on its file and name stay as they are sent (noted under
        // the lock: a writer coming later finds it and writes a copy).
        try {
          replica_->marcarIntentado(pend.id);
        } catch (const p::ErrorPlataforma& e) {
          registro().error("Dominio " + dominio_ + ": " + e.descripcion());
          continue;
        }
        s.enVuelo = true;
        s.marca = replica_->empezarConsulta();
        ++enVuelo_;
        salen.push_back(std::move(pend));
      }
      // Nothing left to follow for items without a change, a writer or an upload.
      for (auto it = seguimiento_.begin(); it != seguimiento_.end();) {
        const auto& s = it->second;
        if (vivos.count(it->first) == 0 && !s.enVuelo && s.escritores == 0) {
          it = seguimiento_.erase(it);
        } else {
          ++it;
        }
      }
      if (salen.empty()) {
        // Anything that happened since the replica was read wakes the loop at once.
        despertar_.wait_until(l, proxima, [&] { return parar_ || avisos_ != visto; });
        continue;
      }
    }
    for (const auto& pend : salen) enviar(pend);
  }
}

void ColaLocal::enviar(const Pendiente& pend) {
  // Taken from the replica again: deleted meanwhile, it is not sent.
  std::optional<Pendiente> actual;
  try {
    actual = replica_->pendiente(pend.id);
  } catch (const p::ErrorPlataforma&) {
  }
  if (!actual || actual->preparado != pend.preparado) {
    terminar(pend, Fin::hecho, "", nullptr, false);
    return;
  }
  try {
    if (pend.clase == Pendiente::Clase::nuevo) {
      if (!replica_->item(pend.id)) {
        terminar(pend, Fin::rechazado, "la carpeta donde estaba ya no está en el servicio",
                 nullptr, false);
        return;
      }
      crearDocumento(pend, pend.padre, pend.nombre, false);
      return;
    }
    // A conflict already decided goes up as it was decided.
    if (pend.conflictoPadre && pend.conflictoNombre) {
      crearDocumento(pend, *pend.conflictoPadre, *pend.conflictoNombre, true);
      return;
    }
    // Opened for writing and left as it was: nothing to send.
    if (const auto item = replica_->item(pend.id);
        item && item->enDisco && *item->enDisco == pend.base.contentVersion &&
        mismoContenido(cache_->ruta(pend.id), pend.preparado)) {
      replica_->quitarPendiente(pend.id);
      ::unlink(pend.preparado.c_str());
      Invalidaciones inv;
      inv.items.push_back(pend.id);
      if (const auto s = sincronizador_.lock()) s->invalidar(inv);
      terminar(pend, Fin::hecho, "", nullptr, false);
      return;
    }
    // Before new contents go up: has the service's changed since the edit began?
    proveedor_->item(pend.id, [debil = weak_from_this(), pend](p::ItemCompartido item,
                                                               std::optional<p::ErrorPlataforma> e) {
      const auto self = debil.lock();
      if (!self) return;
      if (e || !item) return self->fallo(pend, e, false);
      const auto actual = itemDe(*item);
      if (actual.version.contentVersion == pend.base.contentVersion) {
        self->enviarContenido(pend, actual);
      } else {
        self->compararConServicio(pend, actual);
      }
    });
  } catch (const p::ErrorPlataforma& e) {
    terminar(pend, Fin::reintentar, describir(e), nullptr, false);
  } catch (const std::exception& e) {
    terminar(pend, Fin::reintentar, e.what(), nullptr, false);
  }
}

std::optional<p::PlantillaItem> ColaLocal::plantillaDe(const Pendiente& pend,
                                                       const std::string& padre,
                                                       const std::string& nombre,
                                                       bool conflicto) {
  struct stat st {};
  if (::stat(pend.preparado.c_str(), &st) != 0) {
    terminar(pend, Fin::reintentar, std::string("copia de trabajo: ") + std::strerror(errno),
             nullptr, conflicto);
    return std::nullopt;
  }
  p::PlantillaItem plantilla;
  plantilla.itemIdentifier = pend.id;
  plantilla.parentItemIdentifier = padre;
  plantilla.filename = nombre;
  plantilla.documentSize = st.st_size;
  plantilla.contentModificationDate =
      p::Reloj::Instante(std::chrono::seconds(st.st_mtim.tv_sec) +
                         std::chrono::duration_cast<p::Reloj::Instante::duration>(
                             std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return plantilla;
}

p::ProveedorReplicado::ManejadorCambio ColaLocal::alTerminar(const Pendiente& pend,
                                                            bool conflicto) {
  return [debil = weak_from_this(), pend, conflicto](p::ItemCompartido item, p::CamposItem, bool,
                                                     std::optional<p::ErrorPlataforma> e) {
    const auto self = debil.lock();
    if (!self) return;
    if (e || !item) return self->fallo(pend, e, conflicto);
    self->terminar(pend, Fin::hecho, "", item, conflicto);
  };
}

void ColaLocal::fallo(const Pendiente& pend, const std::optional<p::ErrorPlataforma>& error,
                      bool conflicto) {
  terminar(pend, error && esRechazo(*error) ? Fin::rechazado : Fin::reintentar,
           error ? describir(*error) : "sin respuesta", nullptr, conflicto);
}

void ColaLocal::crearDocumento(const Pendiente& pend, const std::string& padre,
                               const std::string& nombre, bool conflicto) {
  auto plantilla = plantillaDe(pend, padre, nombre, conflicto);
  if (!plantilla) return;
  if (const auto punto = nombre.rfind('.'); punto != std::string::npos && punto > 0) {
    plantilla->contentType = p::TipoContenido::paraExtension(nombre.substr(punto + 1));
  }
  seguirProgreso(pend.id, proveedor_->createItem(*plantilla,
                                                 p::campos::contents | p::campos::filename |
                                                     p::campos::parentItemIdentifier,
                                                 fs::path(pend.preparado), 0,
                                                 alTerminar(pend, conflicto)));
}

void ColaLocal::enviarContenido(const Pendiente& pend, const ItemReplica& actual) {
  const auto plantilla = plantillaDe(pend, actual.padre, actual.nombre, false);
  if (!plantilla) return;
  seguirProgreso(pend.id, proveedor_->modifyItem(*plantilla, actual.version, p::campos::contents,
                                                 fs::path(pend.preparado), 0,
                                                 alTerminar(pend, false)));
}

// The service's version moved on since the edit began. It is a conflict
// only when its contents differ both from the user's (an edit of this host
// that reached the service before the host could note it, a host killed
// mid-upload, is already there) and from those the edit started from (a
// rename or move changes the version, not the contents).
void ColaLocal::compararConServicio(const Pendiente& pend, const ItemReplica& actual) {
  proveedor_->fetchContents(
      pend.id, std::nullopt,
      [debil = weak_from_this(), pend, actual](std::optional<fs::path> archivo,
                                               p::ItemCompartido item,
                                               std::optional<p::ErrorPlataforma> e) {
        const auto self = debil.lock();
        if (!self) {
          if (archivo) ::unlink(archivo->c_str());
          return;
        }
        if (e || !archivo || !item) {
          if (archivo) ::unlink(archivo->c_str());
          return self->fallo(pend, e, false);
        }
        const bool igual = mismoContenido(*archivo, pend.preparado);
        // The cache still holds the contents the edit started from when its
        // version is the edit's base: equal to the service's, only the name,
        // place or dates moved on (a colleague's rename), not the contents.
        const auto guardado = self->replica_->item(pend.id);
        const bool sinCambiosDeContenido =
            !igual && guardado && guardado->enDisco &&
            *guardado->enDisco == pend.base.contentVersion &&
            mismoContenido(*archivo, self->cache_->ruta(pend.id));
        try {
          // What was fetched is the service's current contents: the cache keeps it.
          self->cache_->adoptar(pend.id, *archivo, itemDe(*item).version.contentVersion,
                                *self->replica_);
        } catch (const p::ErrorPlataforma&) {
          ::unlink(archivo->c_str());
        }
        if (igual) {
          self->terminar(pend, Fin::hecho, "", item, false);
          return;
        }
        if (sinCambiosDeContenido) {
          // The edit now starts from the service's version: a later attempt
          // (this one may fail too) compares with it, not with the old one.
          Pendiente desde = pend;
          desde.base = actual.version;
          try {
            std::lock_guard l(self->cerrojo_);
            if (auto fila = self->replica_->pendiente(pend.id); fila && fila->base == pend.base) {
              fila->base = actual.version;
              self->replica_->guardarPendiente(*fila);
            }
          } catch (const p::ErrorPlataforma& error) {
            registro().error("Dominio " + self->dominio_ + ": " + error.descripcion());
          }
          self->enviarContenido(desde, actual);
          return;
        }
        struct stat st {};
        const std::time_t cuando =
            ::stat(pend.preparado.c_str(), &st) == 0 ? st.st_mtim.tv_sec : std::time(nullptr);
        Pendiente copia = pend;
        copia.conflictoPadre = actual.padre;
        copia.conflictoNombre = nombreConflicto(actual.nombre, cuando);
        try {
          std::lock_guard l(self->cerrojo_);
          if (auto fila = self->replica_->pendiente(pend.id);
              fila && fila->preparado == pend.preparado) {
            fila->conflictoPadre = copia.conflictoPadre;
            fila->conflictoNombre = copia.conflictoNombre;
            self->replica_->guardarPendiente(*fila);
          }
        } catch (const p::ErrorPlataforma& error) {
          self->terminar(pend, Fin::reintentar, error.descripcion(), nullptr, false);
          return;
        }
        self->crearDocumento(copia, *copia.conflictoPadre, *copia.conflictoNombre, true);
      });
}

void ColaLocal::seguirProgreso(const std::string& id, std::shared_ptr<p::Progreso> progreso) {
  std::lock_guard l(cerrojo_);
  const auto it = seguimiento_.find(id);
  // A handler that already ran has ended the upload.
  if (it != seguimiento_.end() && it->second.enVuelo) it->second.progreso = std::move(progreso);
}

void ColaLocal::terminar(const Pendiente& pend, Fin fin, const std::string& error,
                         p::ItemCompartido item, bool conflicto) {
  if (fin == Fin::hecho && item) {
    try {
      hecho(pend, *item, conflicto);
    } catch (const p::ErrorPlataforma& e) {
      // The service has it; the replica learns it from the next change pass.
      registro().error("Dominio " + dominio_ + ": la réplica no guardó la subida de " +
                       pend.nombre + ": " + e.descripcion());
    }
  } else if (fin == Fin::rechazado) {
    rechazar(pend, error);
  }
  std::vector<std::string> descartados;
  {
    std::lock_guard l(cerrojo_);
    auto& s = seguimiento_[pend.id];
    s.enVuelo = false;
    s.progreso.reset();
    if (s.marca) replica_->terminarConsulta(*s.marca);
    s.marca.reset();
    --enVuelo_;
    ++avisos_;
    descartados.swap(s.descartados);
    if (fin == Fin::reintentar) {
      ++s.intentos;
      auto espera = opciones_.esperaMinima;
      for (int i = 1; i < s.intentos && espera < opciones_.esperaMaxima; ++i) espera *= 2;
      espera = std::min(espera, opciones_.esperaMaxima);
      s.listo = Reloj::now() + espera;
      s.error = error;
      s.proximo =
          segundosAhora() + std::chrono::duration_cast<std::chrono::seconds>(espera).count();
    } else {
      s.intentos = 0;
      s.error.clear();
      s.proximo.reset();
    }
  }
  if (fin == Fin::reintentar) {
    registro().error("Dominio " + dominio_ + ": no se pudo subir " + pend.nombre +
                     "; se reintentará: " + error);
    if (const auto s = sincronizador_.lock()) {
      s->anotarError("No se pudo subir " + pend.nombre + ": " + error);
    }
  }
  for (const auto& archivo : descartados) ::unlink(archivo.c_str());
  despertar_.notify_all();
}

bool ColaLocal::siguePendiente(const Pendiente& pend, const std::optional<Pendiente>& fila,
                               Seguimiento& s) {
  if (!fila) return false;
  const bool cambiado = fila->preparado != pend.preparado;
  if (cambiado) s.descartados.push_back(pend.preparado);
  return cambiado || fila->siguiente.has_value();
}

void ColaLocal::hecho(const Pendiente& pend, const p::ItemProveedor& item, bool conflicto) {
  auto nuevo = itemDe(item);
  Invalidaciones inv;
  bool adoptar = false;
  std::optional<ItemReplica> local;
  std::optional<Pendiente> fila;
  // Bytes of the user that no pending change carries any more: kept in the
  // recovery folder (file, the user's name for it).
  std::vector<std::pair<std::string, std::string>> apartados;
  // The replica learnt of the item after the upload went out and kept that:
  // a change pass settles which is newer.
  bool otraPasada = false;
  {
    // Decided under the lock: a writer that opens the file meanwhile finds
    // either the change as it was or the one that follows it.
    std::lock_guard l(cerrojo_);
    const auto bloqueo = cache_->bloquear(nuevo.id);
    auto& s = seguimiento_[pend.id];
    const auto marca = s.marca;
    fila = replica_->pendiente(pend.id);
    const bool sigue = siguePendiente(pend, fila, s);
    // The bytes sent are the contents of the version the service answers
    // with only when this was the first attempt: an answer to a repeated one
    // may carry what a colleague made of the document meanwhile.
    adoptar = (!fila || fila->preparado == pend.preparado) && !pend.intentado &&
              item.documentSize() == tamanoDe(pend.preparado);
    // The cache takes the bytes sent before the change goes: from a host
    // stopped in between, the staging file is left as a second name of them.
    std::optional<std::int64_t> enCache;
    if (adoptar) {
      try {
        enCache = cache_->enlazar(bloqueo, nuevo.id, pend.preparado, *replica_);
      } catch (const p::ErrorPlataforma& e) {
        registro().error("Dominio " + dominio_ + ": " + e.descripcion());
      }
    }
    // What follows: the user's later bytes, an edit from the version just made.
    std::optional<Pendiente> despues;
    if (sigue) {
      despues = *fila;
      if (despues->siguiente) despues->preparado = *despues->siguiente;
      despues->siguiente.reset();
      despues->intentado = false;
      despues->base = nuevo.version;
      despues->conflictoPadre.reset();
      despues->conflictoNombre.reset();
    }
    if (conflicto) {
      inv = replica_->aplicarCambios({nuevo}, {}, marca);
      if (!sigue) replica_->quitarPendiente(pend.id);
      // The next attempt compares the user's later bytes with the service's
      // again: the document itself did not take this version.
      if (despues) {
        despues->base = fila->base;
        replica_->guardarPendiente(*despues);
      }
      inv.items.push_back(pend.id);
      registro().defecto("Dominio " + dominio_ + ": " + pend.nombre +
                         " cambió en el servicio mientras se editaba; la edición se subió como " +
                         nuevo.nombre);
    } else if (pend.clase == Pendiente::Clase::nuevo) {
      local = replica_->item(pend.id);
      // The drive may already show the new document elsewhere (the service
      // makes it at the top and then moves it) and the user may have saved
      // over that view: that edit is kept as it is.
      const auto otraVista = replica_->pendiente(nuevo.id);
      inv = replica_->reemplazarLocal(pend.id, nuevo, marca);
      if (despues && otraVista) {
        apartados.push_back({*despues->siguiente, pend.nombre});
      } else if (despues) {
        despues->id = nuevo.id;
        despues->clase = Pendiente::Clase::contenido;
        despues->padre = nuevo.padre;
        despues->nombre = nuevo.nombre;
        replica_->guardarPendiente(*despues);
      }
      // Writers of the local item are writers of the document now.
      if (s.escritores > 0) {
        auto& t = seguimiento_[nuevo.id];
        t.escritores += s.escritores;
        t.listo = std::max(t.listo, s.listo);
        alias_[pend.id] = {nuevo.id, s.escritores};
        s.escritores = 0;
      }
    } else {
      // The document takes its new version before the change goes: a reader
      // in between gets the bytes sent, never the version they replaced.
      inv = replica_->aplicarCambios({nuevo}, {}, marca);
      if (despues) {
        replica_->guardarPendiente(*despues);
      } else {
        replica_->quitarPendiente(pend.id);
      }
      inv.items.push_back(pend.id);
    }
    const auto guardado = replica_->item(nuevo.id);
    otraPasada = !guardado || guardado->version != nuevo.version;
    // The bytes sent are the document's contents now (otherwise the next
    // read fetches the service's).
    if (enCache) replica_->marcarEnDisco(nuevo.id, nuevo.version.contentVersion, enCache);
    ++avisos_;
  }
  if (!fila || fila->preparado == pend.preparado) ::unlink(pend.preparado.c_str());
  for (const auto& [archivo, nombre] : apartados) apartar(archivo, nombre);
  if (const auto s = sincronizador_.lock()) s->cambioLocal(inv, otraPasada);
  if (local && (local->padre != nuevo.padre || local->nombre != nuevo.nombre)) {
    seguirNombre(*local, nuevo);
  }
}

void ColaLocal::seguirNombre(const ItemReplica& local, const ItemReplica& creado) {
  p::PlantillaItem plantilla;
  plantilla.itemIdentifier = creado.id;
  plantilla.parentItemIdentifier = local.padre;
  plantilla.filename = local.nombre;
  plantilla.documentSize = creado.tamano;
  p::CamposItem campos = 0;
  if (local.padre != creado.padre) campos |= p::campos::parentItemIdentifier;
  if (local.nombre != creado.nombre) campos |= p::campos::filename;
  proveedor_->modifyItem(
      plantilla, creado.version, campos, std::nullopt, 0,
      [debil = weak_from_this(), local, creado](p::ItemCompartido item, p::CamposItem, bool,
                                                std::optional<p::ErrorPlataforma> e) {
        const auto self = debil.lock();
        if (!self) return;
        if (e || !item) {
          const std::string texto = e ? describir(*e) : "sin respuesta";
          registro().error("Dominio " + self->dominio_ + ": " + creado.nombre +
                           " se subió, pero no se le dio el nombre " + local.nombre + ": " +
                           texto);
          if (const auto s = self->sincronizador_.lock()) {
            s->anotarError("No se renombró " + creado.nombre + " a " + local.nombre + ": " + texto);
          }
          return;
        }
        try {
          const auto nuevo = itemDe(*item);
          const auto inv = self->replica_->aplicarCambios({nuevo}, {});
          // An edit waiting on it started from the version before the rename.
          if (auto pend = self->replica_->pendiente(nuevo.id); pend && pend->base == creado.version) {
            pend->base = nuevo.version;
            self->replica_->guardarPendiente(*pend);
          }
          if (const auto s = self->sincronizador_.lock()) s->cambioLocal(inv);
        } catch (const p::ErrorPlataforma& error) {
          registro().error("Dominio " + self->dominio_ + ": " + error.descripcion());
        }
      });
}

void ColaLocal::rechazar(const Pendiente& pend, const std::string& motivo) {
  // The user's latest bytes are what is kept; an older copy they replaced goes.
  std::string ultimo = pend.preparado;
  std::optional<std::string> anterior;
  {
    std::lock_guard l(cerrojo_);
    const auto fila = replica_->pendiente(pend.id);
    if (fila && fila->preparado != pend.preparado) {
      // Saved over meanwhile: the next attempt, with the newer bytes, decides.
      seguimiento_[pend.id].descartados.push_back(pend.preparado);
      return;
    }
    if (fila && fila->siguiente) {
      ultimo = *fila->siguiente;
      anterior = pend.preparado;
    }
  }
  const auto guardado = recuperar(ultimo, pend.nombre);
  if (!guardado) {
    // Left where it is, with its change: nothing of the user's is dropped.
    registro().error("Dominio " + dominio_ + ": el servicio rechazó " + pend.nombre + " (" +
                     motivo + ") y no se pudo guardar en la carpeta de recuperación: queda en " +
                     ultimo);
    return;
  }
  Invalidaciones inv;
  try {
    if (pend.clase == Pendiente::Clase::nuevo) {
      inv = replica_->borrarLocal(pend.id);
    } else {
      replica_->quitarPendiente(pend.id);
      inv.items.push_back(pend.id);
    }
  } catch (const p::ErrorPlataforma& e) {
    registro().error("Dominio " + dominio_ + ": " + e.descripcion());
  }
  if (anterior) ::unlink(anterior->c_str());
  registro().error("Dominio " + dominio_ + ": el servicio rechazó " + pend.nombre + ": " + motivo);
  if (const auto s = sincronizador_.lock()) {
    s->anotarError("El servicio rechazó " + pend.nombre + ": " + motivo);
  }
  registro().defecto("Guardado en la carpeta de recuperación: " + guardado->string());
  {
    std::lock_guard l(cerrojo_);
    rechazados_.push_back({pend.nombre, motivo, guardado->string()});
  }
  if (const auto s = sincronizador_.lock()) s->invalidar(inv);
}

void ColaLocal::apartar(const std::string& preparado, const std::string& nombreUsuario) {
  if (const auto guardado = recuperar(preparado, nombreUsuario)) {
    registro().defecto("Guardado en la carpeta de recuperación: " + guardado->string());
  } else {
    registro().error("Dominio " + dominio_ + ": no se pudo guardar " + nombreUsuario +
                     " en la carpeta de recuperación: queda en " + preparado);
  }
}

std::optional<fs::path> ColaLocal::recuperar(const std::string& preparado,
                                             const std::string& nombreUsuario) {
  std::error_code error;
  fs::create_directories(recuperados_, error);
  if (error) return std::nullopt;
  ::chmod(recuperados_.c_str(), 0700);
  const std::time_t ahora = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&ahora, &local);
  char fecha[32];
  std::strftime(fecha, sizeof fecha, "%Y-%m-%d %H-%M-%S", &local);
  // The name as the user gave it, made one safe component.
  std::string nombre = nombreUsuario;
  std::replace(nombre.begin(), nombre.end(), '/', '_');
  if (nombre.empty() || nombre == "." || nombre == "..") nombre = "documento";
  fs::path destino = recuperados_ / (std::string(fecha) + " " + nombre);
  for (int n = 2; fs::exists(destino, error); ++n) {
    destino = recuperados_ / (std::string(fecha) + " (" + std::to_string(n) + ") " + nombre);
  }
  if (::rename(preparado.c_str(), destino.c_str()) == 0) return destino;
  if (errno != EXDEV) return std::nullopt;
  fs::copy_file(preparado, destino, error);
  if (error) {
    fs::remove(destino, error);
    return std::nullopt;
  }
  ::chmod(destino.c_str(), 0600);
  ::unlink(preparado.c_str());
  return destino;
}

std::vector<TransferenciaEstado> ColaLocal::subidas() const {
  std::vector<Pendiente> pendientes;
  try {
    pendientes = replica_->pendientes();
  } catch (const p::ErrorPlataforma&) {
  }
  std::vector<TransferenciaEstado> todas;
  std::lock_guard l(cerrojo_);
  for (const auto& pend : pendientes) {
    if (pend.clase == Pendiente::Clase::temporal) continue;
    TransferenciaEstado t;
    t.ruta = rutaVisible(*replica_, pend.id);
    if (t.ruta.empty()) t.ruta = pend.nombre;
    t.estado = "esperando";
    struct stat st {};
    if (::stat(pend.preparado.c_str(), &st) == 0) t.total = st.st_size;
    if (const auto it = seguimiento_.find(pend.id); it != seguimiento_.end()) {
      const auto& s = it->second;
      if (s.enVuelo) {
        t.estado = "enviando";
        if (s.progreso) {
          const auto total = s.progreso->totalUnitCount();
          // A progress object that counts bytes; one that counts steps says nothing yet.
          if (total > 1) {
            t.total = total;
            t.hechos = s.progreso->completedUnitCount();
          }
        }
      } else if (s.intentos > 0) {
        t.estado = "reintento";
        t.error = s.error;
        t.proximoIntento = s.proximo;
      }
    }
    todas.push_back(std::move(t));
  }
  for (const auto& r : rechazados_) {
    TransferenciaEstado t;
    t.ruta = r.ruta;
    t.estado = "rechazado";
    t.error = r.error;
    t.recuperado = r.recuperado;
    todas.push_back(std::move(t));
  }
  return todas;
}

}  // namespace quorvia::anfitrion
