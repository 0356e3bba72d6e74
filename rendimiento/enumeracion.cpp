// Listing containers from a loaded local tree: an expedient whose documents
// section holds 1,000 documents, the expedient folder itself, and the root
// and fixed folders, each through the enumerator as the system asks for it
// (a task per listing, the observer waited for). The tree is filled once by a
// full listing from the service double; the counter "solicitudes" is the
// number of requests the listings made.
// Run: build/default/rendimiento/rendimiento_enumeracion
#include <benchmark/benchmark.h>

#include <future>
#include <memory>
#include <string>

#include "Compartido/ApiCliente.h"
#include "Compartido/Ritmo429.h"
#include "Extension/ArbolLocal.h"
#include "Extension/EstadoRaiz.h"
#include "Extension/MemoriaCarpetas.h"
#include "Extension/ProveedorArchivos.h"
#include "apoyo/entorno_temporal.h"
#include "firma.h"
#include "plataforma/http.h"
#include "plataforma/preferencias.h"
#include "servicio_doble.h"

namespace {

using namespace quorvia;

constexpr int kDocumentos = 1000;
constexpr pruebas::Id kRadicado = 120001;

class Observador : public plataforma::ObservadorItems {
 public:
  void didEnumerateItems(std::vector<plataforma::ItemCompartido> items) override {
    cuantos += items.size();
  }
  void finishEnumeratingUpToPage(std::optional<plataforma::PaginaEnumeracion>) override {
    fin.set_value();
  }
  void finishEnumeratingWithError(plataforma::ErrorPlataforma) override {
    error = true;
    fin.set_value();
  }
  std::size_t cuantos = 0;
  bool error = false;
  std::promise<void> fin;
};

// A firm of one expedient with 1,000 documents, a provider on private
// collaborators, and a tree already loaded by its full listing.
struct Banco {
  pruebas::EntornoTemporal entorno;
  pruebas::ServicioDoble doble;
  std::unique_ptr<plataforma::TransporteHttp> transporte =
      plataforma::crearTransporteCurl(doble.archivoCA());
  Compuerta429 compuerta{plataforma::Reloj::sistema(), [] { return 0.0; }};
  plataforma::Tareas tareasMemoria;
  std::shared_ptr<MemoriaCarpetas> memoria =
      MemoriaCarpetas::crear(plataforma::Preferencias(entorno.raiz() / "memoria.json"),
                             tareasMemoria, plataforma::Reloj::sistema());
  EstadoRaiz estado;
  ArbolLocal arbol{std::nullopt, [] { return std::string("acme|ana"); },
                   plataforma::Reloj::sistema(), estado};
  plataforma::Tareas tareas;
  std::shared_ptr<ProveedorArchivos> proveedor;

  Banco() {
    auto& firma = doble.firma();
    firma.agregarExpediente(kRadicado, "Gómez contra Pérez", "orvel");
    for (int i = 0; i < kDocumentos; ++i) {
      pruebas::NuevoDocumento d;
      d.nombre = "Escrito número " + std::to_string(i) + ".pdf";
      d.contenido = "x";
      d.radicado = kRadicado;
      firma.agregarDocumento(d);
    }
    auto e = std::make_shared<EntornoProveedor>();
    e->cliente = [this] {
      return ApiCliente(*plataforma::Url::analizar(doble.urlBase()),
                        ApiCliente::cabeceraPara("ana@acme.test", "secreto"), compuerta,
                        *transporte);
    };
    e->arbol = &arbol;
    e->estado = &estado;
    e->memoria = memoria.get();
    e->tareas = &tareas;
    e->senalarEnumerador = [](const plataforma::DominioArchivos&, std::string_view) {};
    e->temporal = [this] { return entorno.raiz(); };
    proveedor = ProveedorArchivos::init({"quorvia", "Quorvia Drive", true}, e);
    tareas.esperarTodas();  // the warm-up's full listing
  }

  std::size_t listar(const std::string& contenedor) {
    auto enumerador = proveedor->enumerator(contenedor);
    auto observador = std::make_shared<Observador>();
    auto fin = observador->fin.get_future();
    enumerador->enumerateItems(observador, std::string(plataforma::kPaginaInicialPorNombre));
    fin.wait();
    if (observador->error) throw std::runtime_error("el listado falló: " + contenedor);
    return observador->cuantos;
  }
};

Banco& banco() {
  static auto* b = new Banco;  // one firm for every benchmark of the run
  return *b;
}

void listarContenedor(benchmark::State& estado, const std::string& contenedor) {
  Banco& b = banco();
  b.doble.olvidarSolicitudes();
  std::size_t items = 0;
  for (auto _ : estado) {
    items = b.listar(contenedor);
    benchmark::DoNotOptimize(items);
  }
  estado.counters["elementos"] = static_cast<double>(items);
  estado.counters["solicitudes"] = static_cast<double>(b.doble.solicitudes().size());
}

void SeccionDe1000Documentos(benchmark::State& estado) {
  listarContenedor(estado, "sec-" + std::to_string(kRadicado) + "-documentos");
}
BENCHMARK(SeccionDe1000Documentos)->Unit(benchmark::kMillisecond);

void CarpetaDeExpediente(benchmark::State& estado) {
  listarContenedor(estado, "exp-" + std::to_string(kRadicado));
}
BENCHMARK(CarpetaDeExpediente)->Unit(benchmark::kMillisecond);

void Raiz(benchmark::State& estado) {
  listarContenedor(estado, std::string(plataforma::kIdContenedorRaiz));
}
BENCHMARK(Raiz)->Unit(benchmark::kMillisecond);

void MisDocumentos(benchmark::State& estado) { listarContenedor(estado, "mis-documentos"); }
BENCHMARK(MisDocumentos)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
