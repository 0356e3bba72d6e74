// The pacing gate's cost: the same request through the gated send of the API
// client and through the bare transport, against the service double on loopback.
// Run: build/default/rendimiento/rendimiento_enviar --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <memory>

#include "Compartido/ApiCliente.h"
#include "apoyo/entorno_temporal.h"
#include "plataforma/http.h"
#include "servicio_doble.h"

namespace {

using namespace quorvia;

struct Banco {
  pruebas::EntornoTemporal entorno;
  pruebas::ServicioDoble doble;
  std::unique_ptr<plataforma::TransporteHttp> transporte =
      plataforma::crearTransporteCurl(doble.archivoCA());
  Compuerta429 compuerta{plataforma::Reloj::sistema()};
  ApiCliente cliente{*plataforma::Url::analizar(doble.urlBase()),
                     ApiCliente::cabeceraPara("ana@acme.test", "secreto"), compuerta, *transporte};
  plataforma::SolicitudHttp solicitud = cliente.solicitud("GET", "api/drive/sync/arbol");

  Banco() { doble.responder("GET", "/api/drive/sync/arbol", {200, {}, R"({"expedientes":[]})"}); }
};

Banco& banco() {
  static Banco b;
  return b;
}

void TransporteDirecto(benchmark::State& estado) {
  auto& b = banco();
  for (auto _ : estado) {
    auto r = b.transporte->datos(b.solicitud);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(TransporteDirecto)->UseRealTime();

void EnviarPorLaCompuerta(benchmark::State& estado) {
  auto& b = banco();
  for (auto _ : estado) {
    auto cuerpo = b.cliente.ejecutar(b.solicitud);
    benchmark::DoNotOptimize(cuerpo);
  }
}
BENCHMARK(EnviarPorLaCompuerta)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
