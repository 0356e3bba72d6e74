// The content cache trimmed while the drive is in use: about 10,000
// documents of 4 KiB are read into the cache, then the host starts again
// with a budget that holds half of them, so it trims about 5,000 at start.
// Meanwhile, and again once the trim is over, the benchmark opens, reads
// and stats documents that stay cached, and lists their folders, and prints
// the latency of each kind of call both ways (median, 99th percentile,
// maximum), with the trim's own time; and the same first round after a
// start that trims nothing, since the first calls after a start are the
// kernel's first lookups. The host runs as its own process
// (build/default/bin/quorvia-anfitrion), as it does for a user.
// Run: build/default/rendimiento/rendimiento_anfitrion_cache
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "Compartido/Sesion.h"
#include "anfitrion/anfitrion_hijo.h"
#include "apoyo/entorno_temporal.h"
#include "firma.h"
#include "con_doble.h"
#include "medidas.h"
#include "plataforma/dominios.h"
#include "plataforma/preferencias.h"
#include "servicio_doble.h"

namespace {

using namespace quorvia;
namespace fs = std::filesystem;
using Reloj = std::chrono::steady_clock;

constexpr int kExpedientes = 20, kCarpetas = 10, kDocumentos = 50;
constexpr std::size_t kTamano = 4096;

struct Latencias {
  std::vector<double> abrirLeer, stat, listar;  // milliseconds
};

double ms(Reloj::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One round over `documentos` and their folders.
void ronda(const std::vector<fs::path>& documentos, Latencias& l) {
  std::vector<char> buffer(kTamano * 2);
  for (std::size_t i = 0; i < documentos.size(); ++i) {
    const auto& d = documentos[i];
    auto t = Reloj::now();
    const int fd = ::open(d.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::read(fd, buffer.data(), buffer.size()) < 0) {
      std::perror(d.c_str());
      std::exit(1);
    }
    ::close(fd);
    l.abrirLeer.push_back(ms(Reloj::now() - t));
    struct stat st {};
    t = Reloj::now();
    ::stat(d.c_str(), &st);
    l.stat.push_back(ms(Reloj::now() - t));
    if (i % kDocumentos == 0) {
      t = Reloj::now();
      DIR* dir = ::opendir(d.parent_path().c_str());
      while (dir != nullptr && ::readdir(dir) != nullptr) {
      }
      if (dir != nullptr) ::closedir(dir);
      l.listar.push_back(ms(Reloj::now() - t));
    }
  }
}

void fila(const char* que, std::vector<double> v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  std::printf("  %-22s %7zu llamadas   mediana %7.3f ms   p99 %7.3f ms   máximo %8.3f ms\n", que,
              v.size(), v[v.size() / 2], v[v.size() * 99 / 100], v.back());
}

}  // namespace

int main() {
  pruebas::EntornoTemporal entorno;
  pruebas::ServicioDoble doble;
  if (!rendimiento::conectarConElDoble(entorno, doble)) return 1;

  auto& f = doble.firma();
  for (int e = 1; e <= kExpedientes; ++e) {
    f.agregarExpediente(1000 + e, "Expediente " + std::to_string(e), "orvel");
    for (int c = 1; c <= kCarpetas; ++c) {
      const auto carpeta = f.agregarCarpeta("Carpeta " + std::to_string(c), 1000 + e);
      for (int d = 1; d <= kDocumentos; ++d) {
        pruebas::NuevoDocumento n;
        n.nombre = "documento " + std::to_string(d) + ".pdf";
        n.contenido = std::string(kTamano, static_cast<char>('a' + d % 26));
        n.radicado = 1000 + e;
        n.carpetaId = carpeta;
        f.agregarDocumento(std::move(n));
      }
    }
  }
  const plataforma::DominioArchivos dominio{"quorvia", "Quorvia Drive", true};
  plataforma::GestorArchivos::add(dominio);
  const fs::path carpeta = plataforma::GestorArchivos::para(dominio)->getUserVisibleURL(
      std::string(plataforma::kIdContenedorRaiz));
  const fs::path procesos = carpeta / "2. Procesos judiciales";
  std::vector<fs::path> todos;
  for (int e = 1; e <= kExpedientes; ++e) {
    for (int c = 1; c <= kCarpetas; ++c) {
      for (int d = 1; d <= kDocumentos; ++d) {
        todos.push_back(procesos / (std::to_string(1000 + e) + " Expediente " + std::to_string(e)) /
                        "1. Documentos" / ("Carpeta " + std::to_string(c)) /
                        ("documento " + std::to_string(d) + ".pdf"));
      }
    }
  }

  // Everything read once: about 40 MiB of contents in the cache.
  {
    pruebas::AnfitrionHijo anfitrion;
    if (!anfitrion.arrancar(carpeta, {"--limite", "600"})) {
      std::cerr << "el anfitrión no montó la unidad\n" << anfitrion.salida();
      return 1;
    }
    const double lectura = rendimiento::segundos([&] {
      rendimiento::ejecutar("find '" + procesos.string() +
                            "' -type f -print0 | xargs -0 -P 8 -n 100 cat > /dev/null");
    });
    std::printf("%zu documentos de %zu bytes leídos en %.1f s\n", todos.size(), kTamano, lectura);
    if (anfitrion.detener() != 0) std::cerr << "el anfitrión no terminó limpio\n";
  }

  // Read last, so they stay: the last fifth of the documents.
  const std::vector<fs::path> quedan(todos.end() - static_cast<long>(todos.size() / 5),
                                     todos.end());
  // The same first round after a start that trims nothing: the kernel knows
  // none of the paths yet, with or without a trim.
  Latencias sinRecorte;
  {
    pruebas::AnfitrionHijo anfitrion;
    if (!anfitrion.arrancar(carpeta, {"--limite", "600"})) {
      std::cerr << "el anfitrión no montó la unidad\n" << anfitrion.salida();
      return 1;
    }
    ronda(quedan, sinRecorte);
    if (anfitrion.detener() != 0) std::cerr << "el anfitrión no terminó limpio\n";
  }
  pruebas::AnfitrionHijo anfitrion;
  const auto inicio = Reloj::now();
  if (!anfitrion.arrancar(carpeta, {"--limite", "600", "--cache-max", "20M"})) {
    std::cerr << "el anfitrión no montó la unidad\n" << anfitrion.salida();
    return 1;
  }
  Latencias durante, despues;
  bool recortado = false;
  double recorte = 0;
  while (!recortado) {
    ronda(quedan, durante);
    recortado = anfitrion.salida().find("caché recortada") != std::string::npos;
    recorte = std::chrono::duration<double>(Reloj::now() - inicio).count();
    if (recorte > 600) {
      std::cerr << "la caché no se recortó\n" << anfitrion.salida();
      return 1;
    }
  }
  const auto linea = anfitrion.salida().find("caché recortada");
  std::printf(
      "%s\n",
      anfitrion.salida().substr(linea, anfitrion.salida().find('\n', linea) - linea).c_str());
  std::printf("arranque y recorte: menos de %.2f s\n", recorte);
  ronda(quedan, despues);
  std::printf("primera ronda tras arrancar, sin recorte:\n");
  fila("abrir y leer 4 KiB", sinRecorte.abrirLeer);
  fila("stat", sinRecorte.stat);
  fila("listar la carpeta", sinRecorte.listar);
  std::printf("tras arrancar, mientras recorta:\n");
  fila("abrir y leer 4 KiB", durante.abrirLeer);
  fila("stat", durante.stat);
  fila("listar la carpeta", durante.listar);
  std::printf("después:\n");
  fila("abrir y leer 4 KiB", despues.abrirLeer);
  fila("stat", despues.stat);
  fila("listar la carpeta", despues.listar);
  if (anfitrion.detener() != 0) std::cerr << "el anfitrión no terminó limpio\n";
  Sesion::borrarClave();
  return 0;
}
