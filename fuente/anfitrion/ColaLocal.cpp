// The queue's life cycle: writers, the loop that starts uploads, and the one
// place where an attempt ends (`terminar`). The steps of an attempt are in
// ColaEnvio.cpp.
#include "anfitrion/ColaLocal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "anfitrion/Registro.h"
#include "anfitrion/RutasVisibles.h"
#include "plataforma/error_plataforma.h"

namespace quorvia::anfitrion {

namespace fs = std::filesystem;
namespace p = quorvia::plataforma;
using Reloj = std::chrono::steady_clock;

namespace {

std::int64_t segundosAhora() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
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
      recuperados_(std::move(recuperados), dominio_),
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
      recuperados_.apartar(ruta, "sin nombre");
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

bool ColaLocal::escrito(const std::string& preparado) const {
  const auto it = escritores_.find(preparado);
  return it != escritores_.end() && it->second > 0;
}

void ColaLocal::abrirEscritura(const std::string& preparado) {
  std::lock_guard l(cerrojo_);
  ++escritores_[preparado];
}

void ColaLocal::cerrarEscritura(const std::string& preparado) {
  std::optional<std::string> id;
  try {
    id = replica_->duenioDe(preparado);
  } catch (const p::ErrorPlataforma& e) {
    registro().error("Dominio " + dominio_ + ": " + e.descripcion());
  }
  {
    std::lock_guard l(cerrojo_);
    if (auto it = escritores_.find(preparado); it != escritores_.end() && --it->second <= 0) {
      escritores_.erase(it);
    }
    if (id) {
      auto& s = seguimiento_[*id];
      s.listo = Reloj::now() + opciones_.quietud;
      // Written again: a new attempt, not a retry.
      s.intentos = 0;
      s.rechazos = 0;
      s.error.clear();
      s.proximo.reset();
    }
    ++avisos_;
  }
  despertar_.notify_all();
}

std::optional<std::string> ColaLocal::abrirPendiente(const std::string& id, bool truncar) {
  std::lock_guard l(cerrojo_);
  auto fila = replica_->pendiente(id);
  if (!fila) return std::nullopt;
  std::string archivo = fila->preparado;
  if (fila->intentado) {
    // Its file is being (or was) sent as it stands: the writer gets a copy.
    if (!fila->siguiente) {
      const fs::path origen = fila->preparado;
      fila->siguiente =
          (truncar ? cache_->nuevoPreparado() : cache_->nuevoPreparado(&origen)).string();
      // Opening a file to write does not change its time; a write does.
      if (struct stat st {}; !truncar && ::stat(origen.c_str(), &st) == 0) {
        const timespec t[2] = {st.st_mtim, st.st_mtim};
        ::utimensat(AT_FDCWD, fila->siguiente->c_str(), t, 0);
      }
      replica_->guardarPendiente(*fila);
    }
    archivo = *fila->siguiente;
  }
  ++escritores_[archivo];
  return archivo;
}

bool ColaLocal::reservar(const std::string& id) {
  std::lock_guard l(cerrojo_);
  auto& s = seguimiento_[id];
  if (s.enVuelo) return false;
  ++s.reservas;
  return true;
}

void ColaLocal::liberar(const std::string& id) {
  {
    std::lock_guard l(cerrojo_);
    auto& s = seguimiento_[id];
    if (s.reservas > 0) --s.reservas;
    ++avisos_;
  }
  despertar_.notify_all();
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

bool ColaLocal::enviando(const std::string& id) const {
  std::lock_guard l(cerrojo_);
  const auto it = seguimiento_.find(id);
  return it != seguimiento_.end() && it->second.enVuelo;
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

bool ColaLocal::perdida(const std::string& id) {
  Concluido c;
  {
    std::lock_guard l(cerrojo_);
    const auto fila = replica_->pendiente(id);
    if (!fila) return true;
    if (seguimiento_[id].enVuelo) return false;
    Conclusion fin;
    fin.como = Conclusion::Como::perdido;
    fin.id = id;
    fin.preparado = fila->preparado;
    c = replica_->concluir(fin);
    ++avisos_;
  }
  registro().error("Dominio " + dominio_ + ": la copia de trabajo de " + id +
                   " ya no está; se deja la versión del servicio");
  for (const auto& archivo : c.sueltos) ::unlink(archivo.c_str());
  if (const auto s = sincronizador_.lock()) s->invalidar(c.inv);
  return true;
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
    const auto salen = despachar(std::move(pendientes));
    if (salen.empty()) {
      std::unique_lock l(cerrojo_);
      if (parar_) return;
      if (avisos_ != visto) continue;
      // The nearest moment a waiting change may go.
      const auto ahora = Reloj::now();
      auto proxima = ahora + std::chrono::minutes(1);
      for (const auto& [_, s] : seguimiento_) {
        if (!s.enVuelo && s.listo > ahora) proxima = std::min(proxima, s.listo);
      }
      despertar_.wait_until(l, proxima, [&] { return parar_ || avisos_ != visto; });
      continue;
    }
    for (const auto& pend : salen) enviar(pend);
  }
}

std::vector<Pendiente> ColaLocal::despachar(std::vector<Pendiente> pendientes) {
  std::vector<Pendiente> salen;
  std::lock_guard l(cerrojo_);
  if (parar_) return salen;
  const auto ahora = Reloj::now();
  std::set<std::string> vivos;
  for (auto& pend : pendientes) {
    if (pend.clase == Pendiente::Clase::temporal) continue;
    vivos.insert(pend.id);
    auto [it, nuevo] = seguimiento_.try_emplace(pend.id);
    auto& s = it->second;
    // Found in the replica (at start, or written by a host before this
    // one): the writer is gone, the quiet period starts now.
    if (nuevo) s.listo = ahora + opciones_.quietud;
    if (s.enVuelo || s.reservas > 0 || escrito(pend.preparado)) continue;
    if (s.listo > ahora || enVuelo_ >= opciones_.simultaneas) continue;
    // Read again under the lock: a writer may have changed it since.
    std::optional<Pendiente> fila;
    try {
      fila = replica_->pendiente(pend.id);
      if (!fila || fila->preparado != pend.preparado || escrito(fila->preparado)) continue;
      // From now on its file and name stay as they are sent: a writer
      // coming later finds it marked and writes a copy.
      replica_->marcarIntentado(pend.id);
    } catch (const p::ErrorPlataforma& e) {
      registro().error("Dominio " + dominio_ + ": " + e.descripcion());
      continue;
    }
    s.enVuelo = true;
    s.marca = replica_->empezarConsulta();
    ++enVuelo_;
    salen.push_back(std::move(*fila));
  }
  // Nothing left to follow for items without a change, a reservation or an upload.
  std::erase_if(seguimiento_, [&](const auto& par) {
    return vivos.count(par.first) == 0 && !par.second.enVuelo && par.second.reservas == 0;
  });
  return salen;
}

void ColaLocal::terminar(const Pendiente& pend, Final f) {
  std::vector<std::string> borrar;
  std::vector<std::string> sueltos;
  Concluido c;
  bool rechazado = false;
  std::string ruta;
  {
    std::lock_guard l(cerrojo_);
    // Held until the replica records what the cache holds for the new
    // version: the bytes and their label go together.
    std::optional<CacheContenido::Bloqueo> bloqueo;
    auto& s = seguimiento_[pend.id];
    // The same bytes refused by the service again and again are a refusal.
    if (f.fin == Fin::reintentar && f.rechazoDelServicio &&
        ++s.rechazos >= opciones_.rechazosDelServicio) {
      f.fin = Fin::rechazado;
      f.error += " (rechazado " + std::to_string(s.rechazos) + " veces)";
    }
    // The user's path for the item, as it stood before the change moves on.
    if (f.fin == Fin::rechazado) ruta = rutaVisible(*replica_, pend.id);
    if (f.fin != Fin::reintentar) {
      Conclusion fin;
      fin.id = pend.id;
      fin.preparado = pend.preparado;
      fin.marca = s.marca;
      fin.conflicto = f.conflicto;
      if (f.fin == Fin::rechazado) {
        fin.como = Conclusion::Como::descartado;
      } else if (f.fin == Fin::perdido) {
        fin.como = Conclusion::Como::perdido;
      } else if (f.item) {
        fin.item = itemDe(*f.item);
        // The bytes sent are the contents of the version the service
        // answers with only when this was the first attempt: an answer to a
        // repeated one may carry what a colleague made of the document.
        struct stat st {};
        if (!pend.intentado && ::stat(pend.preparado.c_str(), &st) == 0 &&
            f.item->documentSize() == st.st_size) {
          try {
            bloqueo.emplace(cache_->bloquear(fin.item->id));
            fin.enCache = cache_->enlazar(*bloqueo, fin.item->id, pend.preparado, *replica_);
          } catch (const p::ErrorPlataforma& e) {
            registro().error("Dominio " + dominio_ + ": " + e.descripcion());
          }
        }
      } else {
        fin.como = Conclusion::Como::sinCambio;
      }
      try {
        c = replica_->concluir(fin);
        // The contents are the user's bytes: their time stays what the user
        // left it (`cp -p`, `rsync -a`), not the time of the upload.
        struct stat st {};
        if (fin.enCache && ::stat(pend.preparado.c_str(), &st) == 0) {
          replica_->fijarFecha(fin.item->id, st.st_mtim, fin.item->version.contentVersion);
        }
      } catch (const p::ErrorPlataforma& e) {
        // The service has it or refused it; the replica learns the rest
        // from the next change pass, and the change is tried again.
        registro().error("Dominio " + dominio_ + ": la réplica no guardó el final de " +
                         pend.nombre + ": " + e.descripcion());
        f.fin = Fin::reintentar;
        f.error = e.descripcion();
      }
      // A file no row names any more is gone once the upload is over (the
      // cache keeps its own name for it); one named again stays.
      if (c.vigente && (f.fin == Fin::hecho ||
                        (f.fin == Fin::rechazado &&
                         std::find(c.sueltos.begin(), c.sueltos.end(), pend.preparado) ==
                             c.sueltos.end()))) {
        borrar.push_back(pend.preparado);
      }
      sueltos = c.sueltos;
      rechazado = f.fin == Fin::rechazado && c.vigente;
    }
    s.enVuelo = false;
    s.progreso.reset();
    if (s.marca) replica_->terminarConsulta(*s.marca);
    s.marca.reset();
    --enVuelo_;
    ++avisos_;
    for (auto& d : s.descartados) borrar.push_back(std::move(d));
    s.descartados.clear();
    if (f.fin == Fin::reintentar) {
      ++s.intentos;
      auto espera = opciones_.esperaMinima;
      for (int i = 1; i < s.intentos && espera < opciones_.esperaMaxima; ++i) espera *= 2;
      espera = std::min(espera, opciones_.esperaMaxima);
      s.listo = Reloj::now() + espera;
      s.error = f.error;
      s.proximo =
          segundosAhora() + std::chrono::duration_cast<std::chrono::seconds>(espera).count();
    } else {
      s.intentos = 0;
      s.rechazos = 0;
      s.error.clear();
      s.proximo.reset();
    }
  }
  despertar_.notify_all();
  for (const auto& archivo : borrar) ::unlink(archivo.c_str());
  const auto sinc = sincronizador_.lock();
  if (f.fin == Fin::reintentar) {
    registro().error("Dominio " + dominio_ + ": no se pudo subir " + pend.nombre +
                     "; se reintentará: " + f.error);
    if (sinc) sinc->anotarError("No se pudo subir " + pend.nombre + ": " + f.error);
    return;
  }
  if (f.fin == Fin::perdido && c.vigente) {
    registro().error("Dominio " + dominio_ + ": la copia de trabajo de " + pend.nombre +
                     " ya no está; se deja la versión del servicio");
  }
  std::optional<fs::path> guardado;
  for (const auto& archivo : sueltos) {
    const auto donde = apartar(archivo, pend.nombre);
    if (!guardado) guardado = donde;
  }
  if (rechazado) {
    registro().error("Dominio " + dominio_ + ": el servicio rechazó " + pend.nombre + ": " +
                     f.error);
    if (sinc) sinc->anotarError("El servicio rechazó " + ruta + ": " + f.error);
    std::lock_guard l(cerrojo_);
    rechazados_.push_back({ruta.empty() ? pend.nombre : ruta, f.error,
                           guardado ? guardado->string() : std::string()});
  }
  if (f.fin == Fin::hecho && f.item && f.conflicto) {
    registro().defecto("Dominio " + dominio_ + ": " + pend.nombre +
                       " cambió en el servicio mientras se editaba; la edición se subió como " +
                       itemDe(*f.item).nombre);
  }
  if (!sinc) return;
  if (f.fin == Fin::hecho && f.item) {
    sinc->cambioLocal(c.inv, c.otraPasada);
  } else {
    sinc->invalidar(c.inv);
  }
  if (c.local && f.item && !f.conflicto) {
    const auto creado = itemDe(*f.item);
    if (c.local->padre != creado.padre || c.local->nombre != creado.nombre) {
      seguirNombre(*c.local, creado);
    }
  }
}

ColaLocal::FaseCambio ColaLocal::fase(const std::string& id) const {
  FaseCambio f;
  std::optional<Pendiente> fila;
  try {
    fila = replica_->pendiente(id);
  } catch (const p::ErrorPlataforma&) {
  }
  if (!fila || fila->clase == Pendiente::Clase::temporal) return f;
  f.fase = Fase::esperando;
  f.conflicto = fila->conflictoNombre.has_value();
  std::lock_guard l(cerrojo_);
  if (const auto it = seguimiento_.find(id); it != seguimiento_.end()) {
    if (it->second.enVuelo) {
      f.fase = Fase::enviando;
    } else if (it->second.intentos > 0) {
      f.fase = Fase::reintento;
    }
  }
  return f;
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
    if (!r.recuperado.empty()) t.recuperado = r.recuperado;
    todas.push_back(std::move(t));
  }
  return todas;
}

}  // namespace quorvia::anfitrion
