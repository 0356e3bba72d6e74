#include "anfitrion/Sincronizador.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include "anfitrion/ErroresPosix.h"
#include "anfitrion/MemoriaLibre.h"
#include "anfitrion/Registro.h"
#include "anfitrion/RutasVisibles.h"

namespace quorvia::anfitrion {

namespace p = quorvia::plataforma;

namespace {

const std::string kRaiz(p::kIdContenedorRaiz);
const std::string kConjunto(p::kIdConjuntoTrabajo);
// The File Provider's "sync anchor expired": the extension cannot enumerate
// changes from that anchor any more.
constexpr long kAnclaVencida = -1002;

std::int64_t segundosAhora() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool esSinSesion(const p::ErrorPlataforma& e) {
  return e.dominio() == p::kDominioFileProvider &&
         e.codigo() == p::codigo_file_provider::noAutenticado;
}

std::string describir(const p::ErrorPlataforma& e) {
  return e.dominio() + " " + std::to_string(e.codigo()) + " (" + e.descripcion() + ")";
}

// What one page of a listing brought.
struct PaginaRecibida {
  std::vector<ItemReplica> items;
  std::optional<p::PaginaEnumeracion> siguiente;
  std::optional<p::ErrorPlataforma> error;
};

// Collects one page of a listing. Items beyond what the listing may still
// hold are not kept: the page only counts them.
class ObservadorPagina final : public p::ObservadorItems {
 public:
  ObservadorPagina(std::shared_ptr<Espera<PaginaRecibida>> espera, std::size_t cabida)
      : espera_(std::move(espera)), cabida_(cabida) {}

  void didEnumerateItems(std::vector<p::ItemCompartido> items) override {
    std::lock_guard l(m_);
    if (pagina_.items.empty()) pagina_.items.reserve(std::min(cabida_, items.size()));
    for (auto& i : items) {
      if (!i) continue;
      if (pagina_.items.size() >= cabida_) {
        desborde_ = true;
        return;
      }
      pagina_.items.push_back(itemDe(*i));
      // A page may hold a whole large folder: the extension's form of each
      // item goes as soon as the replica's is made, not both pages at once.
      i.reset();
    }
  }
  void finishEnumeratingUpToPage(std::optional<p::PaginaEnumeracion> siguiente) override {
    std::unique_lock l(m_);
    if (desborde_) {
      pagina_.error = p::ErrorPlataforma(p::kDominioPosix, EFBIG, "el listado excede el límite");
    }
    pagina_.siguiente = std::move(siguiente);
    PaginaRecibida pagina = std::move(pagina_);
    l.unlock();
    espera_->cumplir(std::move(pagina));
  }
  void finishEnumeratingWithError(p::ErrorPlataforma error) override {
    PaginaRecibida pagina;
    pagina.error = std::move(error);
    espera_->cumplir(std::move(pagina));
  }

 private:
  const std::shared_ptr<Espera<PaginaRecibida>> espera_;
  const std::size_t cabida_;
  std::mutex m_;
  PaginaRecibida pagina_;
  bool desborde_ = false;
};

// Walks every page of one container's listing, on a thread of its own: each
// next page is asked here, never from inside the provider's callback, and the
// walk ends with a failure when the pages or the items pass the bounds, when
// the provider gives a page it already gave, or when a page does not come.
// `avance` hears of every page that came.
void recorrerListado(
    const std::shared_ptr<p::Enumerador>& enumerador, const OpcionesSincronizador& opciones,
    const std::function<void(std::vector<ItemReplica>, std::optional<p::ErrorPlataforma>)>& fin,
    const std::function<void()>& avance) {
  auto fallo = [&](int numero, const std::string& texto) {
    fin({}, p::ErrorPlataforma(p::kDominioPosix, numero, texto));
  };
  std::vector<ItemReplica> items;
  std::set<p::PaginaEnumeracion> pedidas;
  p::PaginaEnumeracion pagina(p::kPaginaInicialPorNombre);
  for (;;) {
    auto espera = std::make_shared<Espera<PaginaRecibida>>();
    enumerador->enumerateItems(
        std::make_shared<ObservadorPagina>(espera, opciones.maximoItemsListado - items.size()),
        pagina);
    auto recibida = espera->tomar(std::max(opciones.limite, opciones.limitePaso));
    if (!recibida) return fallo(ETIMEDOUT, "una página del listado no llegó");
    if (recibida->error) return fin({}, std::move(*recibida->error));
    avance();
    if (items.empty()) {
      items = std::move(recibida->items);
    } else {
      for (auto& item : recibida->items) items.push_back(std::move(item));
      std::vector<ItemReplica>().swap(recibida->items);
    }
    if (!recibida->siguiente) return fin(std::move(items), std::nullopt);
    pedidas.insert(std::move(pagina));
    if (pedidas.size() >= opciones.maximoPaginasListado) {
      return fallo(EFBIG, "el listado excede el límite de páginas");
    }
    if (pedidas.contains(*recibida->siguiente)) {
      return fallo(EIO, "el listado vuelve a una página ya recibida");
    }
    pagina = std::move(*recibida->siguiente);
  }
}

// One batch of changes, up to the anchor it ends at.
struct LoteCambios {
  std::vector<ItemReplica> actualizados;
  std::vector<std::string> borrados;
  std::optional<p::AnclaSincronizacion> hasta;
  bool masPorVenir = false;
  std::optional<p::ErrorPlataforma> error;
};

// One change pass between the extension's thread and the host's. The host
// takes the pass only while it waits for it, and the finish returns only once
// the replica stored the pass: otherwise the observer's calls throw, so that
// the extension keeps what it would have committed for a pass the drive
// never took, and hands it to the next pass.
class ObservadorCambiosHost final : public p::ObservadorCambios {
 public:
  void didUpdateItems(std::vector<p::ItemCompartido> items) override {
    std::lock_guard l(m_);
    exigirEspera();
    for (const auto& i : items) {
      if (i) lote_.actualizados.push_back(itemDe(*i));
    }
  }
  void didDeleteItems(std::vector<p::IdentificadorItem> ids) override {
    std::lock_guard l(m_);
    exigirEspera();
    for (auto& id : ids) lote_.borrados.push_back(std::move(id));
  }
  void finishEnumeratingChanges(p::AnclaSincronizacion hasta, bool moreComing) override {
    std::unique_lock l(m_);
    exigirEspera();
    lote_.hasta = std::move(hasta);
    lote_.masPorVenir = moreComing;
    entregado_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return guardado_.has_value(); });
    if (!*guardado_) {
      throw p::ErrorPlataforma(p::kDominioPosix, EIO, "la réplica no guardó los cambios");
    }
  }
  void finishEnumeratingWithError(p::ErrorPlataforma error) override {
    std::lock_guard l(m_);
    if (abandonado_ || entregado_) return;
    lote_.error = std::move(error);
    entregado_ = true;
    cv_.notify_all();
  }

  // The pass, or none once `limite` passed without its end; from then on
  // the observer refuses what still comes.
  std::optional<LoteCambios> esperar(std::chrono::steady_clock::duration limite) {
    std::unique_lock l(m_);
    if (!cv_.wait_for(l, limite, [&] { return entregado_; })) {
      abandonado_ = true;
      return std::nullopt;
    }
    return std::move(lote_);
  }
  // Whether the replica stored a pass that finished; the finish returns, or throws.
  void resolver(bool guardado) {
    std::lock_guard l(m_);
    if (!guardado_) guardado_ = guardado;
    cv_.notify_all();
  }

 private:
  void exigirEspera() const {
    if (abandonado_) {
      throw p::ErrorPlataforma(p::kDominioPosix, ETIMEDOUT,
                               "el anfitrión ya no espera estos cambios");
    }
    if (entregado_) throw p::ErrorPlataforma(p::kDominioPosix, EINVAL, "la pasada ya terminó");
  }

  std::mutex m_;
  std::condition_variable cv_;
  LoteCambios lote_;
  bool entregado_ = false;
  bool abandonado_ = false;
  std::optional<bool> guardado_;
};

// Tells a finished pass's observer, on every way out, whether the replica stored it.
struct Veredicto {
  ObservadorCambiosHost& observador;
  bool guardado = false;
  ~Veredicto() { observador.resolver(guardado); }
};

}  // namespace

ItemReplica itemDe(const p::ItemProveedor& item) {
  ItemReplica r;
  r.id = item.itemIdentifier();
  r.padre = r.id == kRaiz ? std::string() : item.parentItemIdentifier();
  r.nombre = item.filename();
  r.tipo = item.contentType().identificador();
  r.carpeta = item.contentType() == p::TipoContenido::carpeta();
  r.tamano = item.documentSize();
  if (const auto fecha = item.contentModificationDate()) {
    r.modificado =
        std::chrono::duration_cast<std::chrono::nanoseconds>(fecha->time_since_epoch()).count();
  }
  r.version = item.itemVersion();
  r.capacidades = item.capabilities();
  return r;
}

Sincronizador::Sincronizador(std::string dominio, std::shared_ptr<p::ProveedorReplicado> proveedor,
                             std::shared_ptr<Replica> replica, OpcionesSincronizador opciones)
    : dominio_(std::move(dominio)),
      proveedor_(std::move(proveedor)),
      replica_(std::move(replica)),
      opciones_(opciones) {}

Sincronizador::~Sincronizador() { detener(); }

void Sincronizador::iniciar() {
  std::lock_guard l(cerrojo_);
  if (hilo_.joinable()) return;
  pendiente_ = true;
  parar_ = false;
  // The thread keeps the object alive until `detener` ends it.
  hilo_ = std::thread([self = shared_from_this()] { self->bucle(); });
}

void Sincronizador::detener() {
  {
    std::lock_guard l(cerrojo_);
    parar_ = true;
    sumidero_ = nullptr;
    respondio_ = nullptr;
    termino_ = nullptr;
  }
  despertar_.notify_all();
  if (!hilo_.joinable()) return;
  // The pass's thread may hold the last reference: it is ending by itself.
  if (hilo_.get_id() == std::this_thread::get_id()) {
    hilo_.detach();
  } else {
    hilo_.join();
  }
}

void Sincronizador::alInvalidar(Sumidero sumidero) {
  std::lock_guard l(cerrojo_);
  sumidero_ = std::move(sumidero);
}

void Sincronizador::alResponderServicio(std::function<void()> aviso) {
  std::lock_guard l(cerrojo_);
  respondio_ = std::move(aviso);
}

void Sincronizador::alTerminarPasada(std::function<void(FinPasada)> aviso) {
  std::lock_guard l(cerrojo_);
  termino_ = std::move(aviso);
}

void Sincronizador::invalidar(const Invalidaciones& inv) {
  if (inv.vacias()) return;
  Sumidero s;
  {
    std::lock_guard l(cerrojo_);
    s = sumidero_;
  }
  if (s) s(inv);
}

void Sincronizador::cambioLocal(const Invalidaciones& inv, bool otraPasada) {
  {
    std::lock_guard l(cerrojo_);
    if (enPasada_ || otraPasada) pendiente_ = true;
  }
  if (otraPasada) despertar_.notify_all();
  invalidar(inv);
}

std::shared_ptr<Espera<int>> Sincronizador::listar(const std::string& contenedor) {
  auto espera = std::make_shared<Espera<int>>();
  {
    std::lock_guard l(cerrojo_);
    auto [it, nuevo] = enCurso_.try_emplace(contenedor, espera);
    if (!nuevo) return it->second;
  }
  auto enumerador = proveedor_->enumerator(contenedor);
  // Taken before the listing is asked: what reaches the replica meanwhile is newer.
  const auto marca = replica_->empezarConsulta();
  auto fin = [debil = weak_from_this(), dominio = dominio_, contenedor, espera, replica = replica_,
              marca](std::vector<ItemReplica> items, std::optional<p::ErrorPlataforma> error) {
    int rc = 0;
    Invalidaciones inv;
    const auto self = debil.lock();
    if (error) {
      rc = errnoDe(*error);
      if (self && esSinSesion(*error)) self->sinSesion_ = true;
      registro().error("Dominio " + dominio + ": no se pudo listar " + contenedor + ": " +
                       describir(*error));
      // A folder the service no longer has is news, not a failure.
      if (self && rc != ENOENT) {
        self->anotarError("No se pudo listar " + rutaVisible(*replica, contenedor) + ": " +
                          error->descripcion());
      }
    } else {
      const bool grande = items.size() >= kItemsTrabajoGrande;
      try {
        inv = replica->aplicarListado(contenedor, std::move(items), marca);
        if (grande) devolverMemoriaLibre();
      } catch (const p::ErrorPlataforma& e) {
        rc = EIO;
        registro().error("Dominio " + dominio + ": la réplica no guardó " + contenedor + ": " +
                         describir(e));
        if (self) self->anotarError("La réplica no guardó un listado: " + e.descripcion());
      }
    }
    replica->terminarConsulta(marca);
    if (self) {
      std::lock_guard l(self->cerrojo_);
      self->enCurso_.erase(contenedor);
    }
    espera->cumplir(rc);
    if (self) self->invalidar(inv);
  };
  // The pages come in on a thread of their own: the caller may stop waiting.
  std::thread([enumerador, opciones = opciones_, fin = std::move(fin), espera] {
    recorrerListado(enumerador, opciones, fin, [&espera] { espera->avanzar(); });
  }).detach();
  return espera;
}

int Sincronizador::asegurarListado(const std::string& contenedor) {
  const auto item = replica_->item(contenedor);
  if (item && item->listado) return 0;
  if (item && !item->carpeta) return ENOTDIR;
  // A large folder's listing may take longer than the limit as a whole: it
  // is waited for while its pages keep coming, each within the limit.
  const auto rc = listar(contenedor)->esperarMientrasAvance(opciones_.limite);
  if (!rc) {
    registro().error("Dominio " + dominio_ + ": el listado de " + contenedor +
                     " superó el tiempo límite");
    return kErrnoTiempoAgotado;
  }
  if (*rc == 0) anotarListado(contenedor);
  return *rc;
}

void Sincronizador::anotarListado(const std::string& contenedor) {
  std::lock_guard l(cerrojo_);
  listadoEn_[contenedor] = std::chrono::steady_clock::now();
}

void Sincronizador::refrescarSiViejo(const std::string& contenedor) {
  // Only folders the drive cannot write into: what this host writes comes
  // back through the change passes, and a listing the extension serves from
  // a tree that has not caught up yet would take a new item away again.
  const auto item = replica_->item(contenedor);
  if (!item || !item->carpeta || !item->listado ||
      (item->capacidades & p::capacidades::allowsWriting) != 0) {
    return;
  }
  const auto ahora = std::chrono::steady_clock::now();
  {
    std::lock_guard l(cerrojo_);
    if (parar_ || enCurso_.contains(contenedor)) return;
    const auto visto = listadoEn_.find(contenedor);
    if (visto != listadoEn_.end() && ahora - visto->second < opciones_.vigenciaListado) return;
    // Counted from the start: a service that keeps failing is not asked again
    // at every opening.
    listadoEn_[contenedor] = ahora;
  }
  listar(contenedor);  // not waited for
}

void Sincronizador::senal(const std::string& identificador) {
  {
    std::lock_guard l(cerrojo_);
    senalados_.insert(identificador);
    pendiente_ = true;
  }
  despertar_.notify_all();
}

void Sincronizador::errorResuelto() {
  {
    std::lock_guard l(cerrojo_);
    pendiente_ = true;
  }
  despertar_.notify_all();
}

void Sincronizador::pedirRaiz() {
  proveedor_->item(kRaiz, [debil = weak_from_this(), dominio = dominio_, replica = replica_](
                              p::ItemCompartido item, std::optional<p::ErrorPlataforma> error) {
    if (error || !item) return;
    auto raiz = itemDe(*item);
    raiz.id = kRaiz;
    raiz.padre.clear();
    raiz.carpeta = true;
    try {
      const auto inv = replica->guardar(std::move(raiz));
      if (const auto self = debil.lock()) self->invalidar(inv);
    } catch (const p::ErrorPlataforma& e) {
      registro().error("Dominio " + dominio + ": la réplica no guardó la raíz: " + describir(e));
    }
  });
}

void Sincronizador::bucle() {
  while (true) {
    std::set<std::string> senalados;
    {
      std::unique_lock l(cerrojo_);
      despertar_.wait_for(l, opciones_.intervalo, [&] { return parar_ || pendiente_; });
      if (parar_) return;
      pendiente_ = false;
      enPasada_ = true;
      senalados.swap(senalados_);
    }
    pasoCambios(senalados);
    std::lock_guard l(cerrojo_);
    enPasada_ = false;
  }
}

void Sincronizador::pasoCambios(const std::set<std::string>& senalados) {
  bool alcanzado = true;
  const auto ancla = replica_->ancla();
  if (!ancla || !cambiosDesde(*ancla, alcanzado)) {
    // No changes to ask for: every folder the replica holds is listed again,
    // and changes are asked from an anchor taken before those listings, so
    // none made meanwhile is missed.
    const auto nueva = anclaActual();
    listarDeNuevo(replica_->contenedoresListados(), alcanzado);
    if (nueva) replica_->guardarAncla(*nueva);
  } else {
    std::vector<std::string> listados;
    for (const auto& id : senalados) {
      if (id == kConjunto) continue;
      const auto item = replica_->item(id);
      if (item && item->listado) listados.push_back(id);
    }
    listarDeNuevo(listados, alcanzado);
  }
  // What the pass read and wrote, here and in the extension, is freed by now.
  devolverMemoriaLibre();
  std::function<void(FinPasada)> termino;
  {
    std::lock_guard l(cerrojo_);
    if (parar_) return;  // cut short: not a pass that ended
    termino = termino_;
  }
  {
    std::lock_guard l(cerrojoEstado_);
    ultimaPasada_ = segundosAhora();
    ultimaPasadaBien_ = alcanzado;
  }
  const bool sinSesion = sinSesion_.exchange(false);
  if (termino) {
    termino(alcanzado   ? FinPasada::alcanzado
            : sinSesion ? FinPasada::sinSesion
                        : FinPasada::sinRespuesta);
  }
}

void Sincronizador::anotarError(std::string texto) {
  const auto ahora = segundosAhora();
  std::lock_guard l(cerrojoEstado_);
  ultimoError_ = std::move(texto);
  ultimoErrorEn_ = ahora;
}

void Sincronizador::completarEstado(EstadoDominio& estado) const {
  std::lock_guard l(cerrojoEstado_);
  estado.ultimaPasada = ultimaPasada_;
  estado.ultimaPasadaBien = ultimaPasadaBien_;
  estado.ultimoError = ultimoError_;
  estado.ultimoErrorEn = ultimoErrorEn_;
}

// False when the extension cannot give the changes from that anchor; true
// when they were applied, or when the pass failed and the next one will try
// again from the same anchor.
bool Sincronizador::cambiosDesde(const std::string& desde, bool& alcanzado) {
  std::string ancla = desde;
  auto enumerador = proveedor_->enumerator(kConjunto);
  for (int lotes = 0; lotes < 10000; ++lotes) {
    {
      std::lock_guard l(cerrojo_);
      if (parar_) return true;
    }
    auto observador = std::make_shared<ObservadorCambiosHost>();
    enumerador->enumerateChanges(observador, ancla);
    auto lote = observador->esperar(std::max(opciones_.limite, opciones_.limitePaso));
    if (!lote) {
      registro().error("Dominio " + dominio_ + ": los cambios superaron el tiempo límite");
      alcanzado = false;
      anotarError("Los cambios del servicio superaron el tiempo límite");
      return true;
    }
    if (lote->error) {
      const auto& e = *lote->error;
      if ((e.dominio() == p::kDominioCocoa && e.codigo() == p::codigo_cocoa::noSoportado) ||
          (e.dominio() == p::kDominioFileProvider && e.codigo() == kAnclaVencida)) {
        return false;
      }
      if (esSinSesion(e)) sinSesion_ = true;
      registro().error("Dominio " + dominio_ + ": fallaron los cambios: " + describir(e));
      alcanzado = false;
      anotarError("No se pudieron pedir los cambios: " + e.descripcion());
      return true;
    }
    Invalidaciones inv;
    {
      Veredicto veredicto{*observador};
      try {
        inv = replica_->aplicarCambios(std::move(lote->actualizados), lote->borrados);
        if (lote->hasta) replica_->guardarAncla(*lote->hasta);
        veredicto.guardado = true;
      } catch (const p::ErrorPlataforma& e) {
        registro().error("Dominio " + dominio_ +
                         ": la réplica no guardó los cambios: " + describir(e));
        anotarError("La réplica no guardó los cambios: " + e.descripcion());
        return true;
      }
    }
    invalidar(inv);
    if (!lote->masPorVenir || !lote->hasta) {
      std::function<void()> aviso;
      {
        std::lock_guard l(cerrojo_);
        aviso = respondio_;
      }
      if (aviso) aviso();
      return true;
    }
    ancla = *lote->hasta;
  }
  return true;
}

void Sincronizador::listarDeNuevo(const std::vector<std::string>& contenedores,
                                  bool& alcanzado) {
  for (const auto& c : contenedores) {
    {
      std::lock_guard l(cerrojo_);
      if (parar_) return;
    }
    const auto rc = listar(c)->esperar(std::max(opciones_.limite, opciones_.limitePaso));
    if (!rc || (*rc != 0 && *rc != ENOENT)) alcanzado = false;
    if (rc && *rc == 0) anotarListado(c);
    if (rc && *rc == ENOENT && c != kRaiz) {
      // The folder itself is gone from the service.
      invalidar(replica_->aplicarCambios({}, {c}));
    }
  }
}

std::optional<p::AnclaSincronizacion> Sincronizador::anclaActual() {
  auto espera = std::make_shared<Espera<std::optional<p::AnclaSincronizacion>>>();
  proveedor_->enumerator(kConjunto)->currentSyncAnchor(
      [espera](std::optional<p::AnclaSincronizacion> ancla) { espera->cumplir(std::move(ancla)); });
  const auto ancla = espera->esperar(std::max(opciones_.limite, opciones_.limitePaso));
  if (!ancla) return std::nullopt;
  return *ancla;
}

}  // namespace quorvia::anfitrion
