// Decoding a listing page of 1,000 documents, the largest answer the drive reads often.
// Run: build/default/rendimiento/rendimiento_registros
#include <benchmark/benchmark.h>

#include <string>

#include "Compartido/Modelos.h"

namespace {

using namespace quorvia;

// Builds one listing page shaped like the service's answer: one expedient, one folder and
// `documentos` document records, each with its own id, name and size, so no two records repeat.
std::string paginaListado(int documentos) {
  std::string texto = R"({"success":true,"version":3,"totalDocumentos":)" + std::to_string(documentos) +
                      R"(,"expedientes":[{"radicado":120001,"nombre":"Gómez contra Pérez","sistema":"orvel","secciones":["documentos","actuaciones"]}],"carpetas":[{"id":4,"nombre":"Pruebas","ruta":"/Pruebas","radicado":120001}],"documentos":[)";
  for (int i = 0; i < documentos; ++i) {
    // Commas go only between records, so the array stays valid JSON for any count, including zero.
    if (i > 0) texto += ',';
    texto += R"({"id":)" + std::to_string(900000 + i) +
             R"(,"nombre":"Escrito de demanda número )" + std::to_string(i) +
             R"(.pdf","carpeta":"Pruebas","carpetaId":4,"categoria":"escritos","seccion":"documentos","tamano":)" +
             std::to_string(10000 + i) +
             R"(,"mimeType":"application/pdf","extension":"pdf","version":2,"updatedAt":"2024-03-05T14:07:09.120Z","radicado":120001,"eliminado":false,"contenedor":"exp-120001"})";
  }
  return texto + R"(],"hayMas":true,"cursor":"c1","cursorCambios":"2024-03-05T14:07:09.120Z"})";
}

void DecodificarListado(benchmark::State& estado) {
  // The page is built once, outside the timed loop, so only decoding is measured.
  const std::string pagina = paginaListado(1000);
  for (auto _ : estado) {
    auto r = json::decodificar<RespuestaListado>(pagina);
    benchmark::DoNotOptimize(r);
  }
  // Each iteration decodes 1,000 documents, so 2,000 iterations report 2,000,000 items.
  estado.SetItemsProcessed(estado.iterations() * 1000);
  estado.SetBytesProcessed(estado.iterations() * static_cast<int64_t>(pagina.size()));
  // kIsRate divides this count by the elapsed time, giving documents decoded per second.
  estado.counters["documentos/s"] = benchmark::Counter(static_cast<double>(estado.iterations()) * 1000,
                                                       benchmark::Counter::kIsRate);
}
BENCHMARK(DecodificarListado);

}  // namespace

BENCHMARK_MAIN();
