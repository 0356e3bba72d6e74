// The synchroniser against a provider of the test's own: how it walks a
// folder's pages, and when it takes a change pass or refuses it.
#include "anfitrion/Sincronizador.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "apoyo/entorno_temporal.h"

namespace quorvia::anfitrion {
namespace {

namespace p = plataforma;
using namespace std::chrono_literals;
const std::string kIdRaiz(p::kIdContenedorRaiz);

class ItemPrueba final : public p::ItemProveedor {
 public:
  explicit ItemPrueba(std::string id) : id_(std::move(id)) {}
  p::IdentificadorItem itemIdentifier() const override { return id_; }
  p::IdentificadorItem parentItemIdentifier() const override { return kIdRaiz; }
  std::string filename() const override { return id_ + ".txt"; }
  p::TipoContenido contentType() const override { return *p::TipoContenido::paraExtension("txt"); }
  p::VersionItem itemVersion() const override { return {"1", "1"}; }
  p::CapacidadesItem capabilities() const override { return p::capacidades::allowsReading; }

 private:
  std::string id_;
};

// Answers every page at once, on the caller's thread, as a provider may; keeps
// each change pass's observer for the test to answer.
class EnumeradorPrueba final : public p::Enumerador {
 public:
  // The items of a page and the page after it (none: the last).
  using Guion = std::function<std::pair<int, std::optional<std::string>>(const std::string&)>;
  using Fabrica = std::function<p::ItemCompartido(std::string id)>;
  explicit EnumeradorPrueba(Guion guion, Fabrica fabrica = {})
      : guion_(std::move(guion)), fabrica_(std::move(fabrica)) {}

  void invalidate() override {}
  void enumerateItems(std::shared_ptr<p::ObservadorItems> observer,
                      p::PaginaEnumeracion page) override {
    thread_local int profundidad = 0;
    if (profundidad > 0) ++anidadas;
    ++pedidas;
    ++profundidad;
    const auto [cuantos, siguiente] = guion_(page);
    std::vector<p::ItemCompartido> items;
    for (int i = 0; i < cuantos; ++i) {
      std::string id = page + "-" + std::to_string(i);
      items.push_back(fabrica_ ? fabrica_(std::move(id)) : std::make_shared<ItemPrueba>(id));
    }
    observer->didEnumerateItems(std::move(items));
    observer->finishEnumeratingUpToPage(siguiente);
    --profundidad;
  }
  void enumerateChanges(std::shared_ptr<p::ObservadorCambios> observer,
                        p::AnclaSincronizacion) override {
    {
      std::lock_guard l(m_);
      pasadas_.push_back(std::move(observer));
    }
    cv_.notify_all();
  }
  void currentSyncAnchor(
      std::function<void(std::optional<p::AnclaSincronizacion>)> completionHandler) override {
    completionHandler("ancla");
  }

  // The observer of the n-th change pass (from 1), once it was asked.
  std::shared_ptr<p::ObservadorCambios> pasada(std::size_t n) {
    std::unique_lock l(m_);
    if (!cv_.wait_for(l, 10s, [&] { return pasadas_.size() >= n; })) return nullptr;
    return pasadas_[n - 1];
  }

  std::atomic<int> pedidas{0};
  // Pages asked from inside the answer to another page.
  std::atomic<int> anidadas{0};

 private:
  const Guion guion_;
  const Fabrica fabrica_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<p::ObservadorCambios>> pasadas_;
};

class ProveedorPrueba final : public p::ProveedorReplicado {
 public:
  explicit ProveedorPrueba(std::shared_ptr<EnumeradorPrueba> enumerador)
      : enumerador_(std::move(enumerador)) {}
  void invalidate() override {}
  std::shared_ptr<p::Progreso> item(const p::IdentificadorItem&, ManejadorItem h) override {
    h(nullptr, sinElemento());
    return std::make_shared<p::Progreso>(1);
  }
  std::shared_ptr<p::Enumerador> enumerator(const p::IdentificadorItem&) override {
    return enumerador_;
  }
  std::shared_ptr<p::Progreso> fetchContents(const p::IdentificadorItem&,
                                             const std::optional<p::VersionItem>&,
                                             ManejadorContenido h, ManejadorParcial) override {
    h(std::nullopt, nullptr, sinElemento());
    return std::make_shared<p::Progreso>(1);
  }
  std::shared_ptr<p::Progreso> createItem(const p::PlantillaItem&, p::CamposItem,
                                          std::optional<std::filesystem::path>,
                                          p::OpcionesOperacion, ManejadorCambio h) override {
    h(nullptr, 0, false, sinElemento());
    return std::make_shared<p::Progreso>(1);
  }
  std::shared_ptr<p::Progreso> modifyItem(const p::PlantillaItem&, const p::VersionItem&,
                                          p::CamposItem, std::optional<std::filesystem::path>,
                                          p::OpcionesOperacion, ManejadorCambio h) override {
    h(nullptr, 0, false, sinElemento());
    return std::make_shared<p::Progreso>(1);
  }
  std::shared_ptr<p::Progreso> deleteItem(const p::IdentificadorItem&, const p::VersionItem&,
                                          p::OpcionesOperacion, ManejadorBorrado h) override {
    h(sinElemento());
    return std::make_shared<p::Progreso>(1);
  }

 private:
  static p::ErrorPlataforma sinElemento() {
    return p::ErrorPlataforma(p::kDominioPosix, ENOENT, "no hay");
  }
  std::shared_ptr<EnumeradorPrueba> enumerador_;
};

// A provider that gives up by itself after this many pages: only a host that
// goes round would ever see it.
constexpr int kAguante = 60;

struct Montado {
  Montado(EnumeradorPrueba::Guion guion, OpcionesSincronizador opciones,
          EnumeradorPrueba::Fabrica fabrica = {})
      : enumerador(std::make_shared<EnumeradorPrueba>(std::move(guion), std::move(fabrica))),
        replica(Replica::abrir(entorno.raiz() / "replica.sqlite")),
        sincronizador(std::make_shared<Sincronizador>(
            "quorvia", std::make_shared<ProveedorPrueba>(enumerador), replica, opciones)) {}
  ~Montado() { sincronizador->detener(); }

  pruebas::EntornoTemporal entorno;
  std::shared_ptr<EnumeradorPrueba> enumerador;
  std::shared_ptr<Replica> replica;
  std::shared_ptr<Sincronizador> sincronizador;
};

// A folder's pages: each next one is asked outside the answer to the one
// before; pages that lead back to one already given, or that go on past the
// bounds, end the listing with a failure instead of going round or piling up.
TEST(SincronizadorPruebas, ElListadoDeUnaCarpetaPidePaginaAPaginaYConLimites) {
  struct Caso {
    std::string nombre;
    EnumeradorPrueba::Guion guion;
    int numero;
    int pedidas;
    std::size_t hijos;
  };
  auto numerada = [](int por, int ultima) -> EnumeradorPrueba::Guion {
    return [por, ultima](const std::string& pagina) {
      const int n = pagina.starts_with("p") ? std::stoi(pagina.substr(1)) : 0;
      if (n + 1 >= std::min(ultima, kAguante)) return std::pair(por, std::optional<std::string>());
      return std::pair(por, std::optional<std::string>("p" + std::to_string(n + 1)));
    };
  };
  auto aguante = std::make_shared<std::atomic<int>>(0);
  const std::vector<Caso> casos = {
      {"cinco páginas", numerada(2, 5), 0, 5, 10},
      {"páginas sin fin", numerada(1, 1000), EFBIG, 20, 0},
      {"demasiados elementos", numerada(10, 1000), EFBIG, 3, 0},
      {"la misma página otra vez",
       [aguante](const std::string&) {
         const bool fin = ++*aguante >= kAguante;
         return std::pair(1, fin ? std::nullopt : std::optional<std::string>("otra"));
       },
       EIO, 2, 0},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    OpcionesSincronizador opciones;
    opciones.maximoPaginasListado = 20;
    opciones.maximoItemsListado = 25;
    Montado m(caso.guion, opciones);
    EXPECT_EQ(m.sincronizador->asegurarListado(kIdRaiz), caso.numero);
    EXPECT_EQ(m.enumerador->pedidas.load(), caso.pedidas);
    EXPECT_EQ(m.enumerador->anidadas.load(), 0);
    EXPECT_EQ(m.replica->hijos(kIdRaiz).size(), caso.hijos);
  }
}

// An item that knows how many of its page are still alive when the host
// reads its name.
class ItemContado final : public p::ItemProveedor {
 public:
  ItemContado(std::string id, std::shared_ptr<std::atomic<int>> vivos,
              std::shared_ptr<std::vector<int>> vistos)
      : id_(std::move(id)), vivos_(std::move(vivos)), vistos_(std::move(vistos)) {
    ++*vivos_;
  }
  ~ItemContado() override { --*vivos_; }
  p::IdentificadorItem itemIdentifier() const override { return id_; }
  p::IdentificadorItem parentItemIdentifier() const override { return kIdRaiz; }
  std::string filename() const override {
    vistos_->push_back(vivos_->load());  // the host reads a page on one thread
    return id_ + ".txt";
  }
  p::TipoContenido contentType() const override { return *p::TipoContenido::paraExtension("txt"); }
  p::VersionItem itemVersion() const override { return {"1", "1"}; }
  p::CapacidadesItem capabilities() const override { return p::capacidades::allowsReading; }

 private:
  std::string id_;
  std::shared_ptr<std::atomic<int>> vivos_;
  std::shared_ptr<std::vector<int>> vistos_;
};

// A page may be a whole large folder: the host lets go of the provider's
// form of each item once it has its own, rather than hold both pages whole.
TEST(SincronizadorPruebas, UnaPaginaNoSeGuardaDosVeces) {
  auto vivos = std::make_shared<std::atomic<int>>(0);
  auto vistos = std::make_shared<std::vector<int>>();
  Montado m(
      [](const std::string&) { return std::pair(4, std::optional<std::string>()); }, {},
      [&](std::string id) { return std::make_shared<ItemContado>(std::move(id), vivos, vistos); });
  ASSERT_EQ(m.sincronizador->asegurarListado(kIdRaiz), 0);
  EXPECT_EQ(*vistos, (std::vector<int>{4, 3, 2, 1}));
  EXPECT_EQ(m.replica->hijos(kIdRaiz).size(), 4u);
}

// Whoever takes the one answer of a wait takes it whole: the wait keeps no
// copy of it, and still ignores a later answer.
TEST(SincronizadorPruebas, TomarUnaRespuestaNoDejaCopia) {
  Espera<std::shared_ptr<int>> espera;
  auto valor = std::make_shared<int>(7);
  espera.cumplir(valor);
  const auto tomada = espera.tomar(0s);
  ASSERT_TRUE(tomada && *tomada);
  EXPECT_EQ(**tomada, 7);
  EXPECT_EQ(valor.use_count(), 2);
  espera.cumplir(std::make_shared<int>(8));
  EXPECT_EQ(valor.use_count(), 2);
  EXPECT_FALSE(espera.tomar(0s).value_or(nullptr));
}

// Waits for `condicion`, up to 10 s.
template <typename F>
bool hastaQue(F&& condicion) {
  const auto limite = std::chrono::steady_clock::now() + 10s;
  while (!condicion()) {
    if (std::chrono::steady_clock::now() > limite) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A change pass the host stopped waiting for is refused when it comes after
// all, so that the extension commits nothing for it; one that comes in time
// returns only once the replica stored it.
TEST(SincronizadorPruebas, UnaPasadaQueElAnfitrionYaNoEsperaSeRechaza) {
  for (const bool aTiempo : {false, true}) {
    SCOPED_TRACE(aTiempo ? "a tiempo" : "tarde");
    OpcionesSincronizador opciones;
    opciones.limite = aTiempo ? 30s : 1ms;
    opciones.limitePaso = opciones.limite;
    Montado m([](const std::string&) { return std::pair(0, std::optional<std::string>()); },
              opciones);
    m.replica->guardarAncla("a0");
    m.sincronizador->iniciar();
    const auto observador = m.enumerador->pasada(1);
    ASSERT_TRUE(observador);
    std::vector<p::ItemCompartido> items = {std::make_shared<ItemPrueba>("doc-1")};
    if (!aTiempo) {
      ASSERT_TRUE(hastaQue([&] {
        EstadoDominio estado;
        m.sincronizador->completarEstado(estado);
        return !estado.ultimoError.empty();
      }));
      EXPECT_THROW(observador->didUpdateItems(std::move(items)), p::ErrorPlataforma);
      EXPECT_THROW(observador->finishEnumeratingChanges("a1", false), p::ErrorPlataforma);
      EXPECT_EQ(m.replica->ancla(), "a0");
      continue;
    }
    observador->didUpdateItems(std::move(items));
    EXPECT_NO_THROW(observador->finishEnumeratingChanges("a1", false));
    EXPECT_EQ(m.replica->ancla(), "a1");
    EXPECT_TRUE(m.replica->item("doc-1"));
  }
}

}  // namespace
}  // namespace quorvia::anfitrion
