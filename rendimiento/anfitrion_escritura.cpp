// Writing into the mounted drive side by side with the same work done
// without it, in one run: `cp` of a large file into "1. Documentos" of an
// expedient against `cp` of the same file on the same disk; the time from
// that `cp`'s return until the document is on the service double with all its
// bytes against `curl -T` of the same file to the double's storage route (an
// upload announced the same way, so the double checks and keeps the bytes in
// both); `cp -r` of a folder of 200 small files (where each file's own
// steps weigh, not its bytes) against the same on the disk, and the time
// until all are on the service; and the host's resident memory over its
// baseline while it does. Three alternating rounds, medians. The host runs
// as its own process (build/default/bin/quorvia-anfitrion), as it does for
// a user, with its default quiet period after the last close unless one is
// given.
// Run: build/default/rendimiento/rendimiento_anfitrion_escritura [MiB] [quiet seconds]
//      (defaults 1024 and the host's own)
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Compartido/ApiCliente.h"
#include "Compartido/Ritmo429.h"
#include "Compartido/Sesion.h"
#include "anfitrion/anfitrion_hijo.h"
#include "apoyo/entorno_temporal.h"
#include "firma.h"
#include "con_doble.h"
#include "medidas.h"
#include "plataforma/dominios.h"
#include "plataforma/http.h"
#include "plataforma/preferencias.h"
#include "plataforma/reloj.h"
#include "servicio_doble.h"

namespace {

using namespace quorvia;
using rendimiento::citar;
using rendimiento::ejecutar;
using rendimiento::segundos;
namespace fs = std::filesystem;
using Reloj = std::chrono::steady_clock;


// The host: the child of this process running quorvia-anfitrion.
pid_t pidAnfitrion() {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string nombre = e.path().filename();
    if (nombre.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string linea;
    if (!std::getline(stat, linea)) continue;
    const auto abre = linea.find('('), cierra = linea.rfind(')');
    if (abre == std::string::npos || cierra == std::string::npos) continue;
    const std::string comm = linea.substr(abre + 1, cierra - abre - 1);
    char estado = 0;
    int padre = 0;
    if (std::sscanf(linea.c_str() + cierra + 1, " %c %d", &estado, &padre) != 2) continue;
    if (padre == ::getpid() && comm.rfind("quorvia-anfitri", 0) == 0) return std::stoi(nombre);
  }
  return -1;
}

// VmRSS of a process, in KiB; -1 when it cannot be read.
long rssKiB(pid_t pid) {
  std::ifstream estado("/proc/" + std::to_string(pid) + "/status");
  std::string linea;
  while (std::getline(estado, linea)) {
    if (linea.rfind("VmRSS:", 0) == 0) return std::stol(linea.substr(6));
  }
  return -1;
}

double mediana(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  const std::optional<std::string> quietud =
      argc > 2 ? std::optional<std::string>(argv[2]) : std::nullopt;
  const std::size_t bytes = mib << 20;
  pruebas::EntornoTemporal entorno;
  pruebas::ServicioDoble doble;
  if (!rendimiento::conectarConElDoble(entorno, doble)) return 1;
  auto& f = doble.firma();
  f.agregarExpediente(120, "Pérez contra Gómez", "orvel");

  // The double records every request with its body: forgotten often, or a
  // gibibyte upload would stay in memory once per copy.
  std::atomic<bool> parar{false};
  std::thread olvido([&] {
    while (!parar) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      doble.olvidarSolicitudes();
    }
  });

  const fs::path local = entorno.raiz() / "local";
  fs::create_directories(local);
  const fs::path origen = local / "origen.bin";
  rendimiento::escribirAleatorio(origen, mib);
  ejecutar("cat " + citar(origen) + " > /dev/null");  // in the page cache for every reader

  plataforma::GestorArchivos::add({"quorvia", "Quorvia Drive", true});
  const fs::path carpeta = plataforma::GestorArchivos::para({"quorvia", "Quorvia Drive", true})
                               ->getUserVisibleURL(std::string(plataforma::kIdContenedorRaiz));
  std::vector<std::string> argumentos = {"--limite", "600"};
  if (quietud) argumentos.insert(argumentos.end(), {"--quietud", *quietud});
  pruebas::AnfitrionHijo anfitrion;
  if (!anfitrion.arrancar(carpeta, argumentos)) {
    std::cerr << "el anfitrión no montó la unidad\n" << anfitrion.salida();
    return 1;
  }
  const fs::path documentos =
      carpeta / "2. Procesos judiciales" / "120 Pérez contra Gómez" / "1. Documentos";
  ejecutar("ls " + citar(documentos) + " > /dev/null");
  const pid_t pid = pidAnfitrion();
  if (pid < 0) {
    std::cerr << "no se encontró el proceso del anfitrión\n";
    return 1;
  }

  // The host's resident size, sampled every 10 ms from here on.
  const long base = rssKiB(pid);
  std::atomic<long> pico{base};
  std::thread muestreo([&] {
    while (!parar) {
      const long r = rssKiB(pid);
      if (r > pico) pico = r;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  // The storage route of an announced upload, for curl -T.
  auto transporte = plataforma::crearTransporteCurl(doble.archivoCA());
  Compuerta429 compuerta(plataforma::Reloj::sistema());
  const ApiCliente api(*plataforma::Url::analizar(doble.urlBase()),
                       ApiCliente::cabeceraPara("ana@acme.test", "secreto"), compuerta,
                       *transporte);

  std::printf("archivo de %zu MiB; quietud del anfitrión: %s; RSS base del anfitrión %ld KiB\n",
              mib, quietud ? (*quietud + " s").c_str() : "la suya (1 s)", base);
  std::printf("%-6s %12s %12s %10s %12s %12s %10s\n", "ronda", "cp local", "cp unidad", "razón",
              "subida", "curl -T", "razón");
  std::vector<double> cpLocal, cpUnidad, subida, curl;
  bool bien = true;
  for (int ronda = 1; ronda <= 3; ++ronda) {
    const fs::path copia = local / "copia.bin";
    const std::string nombre = "subida " + std::to_string(ronda) + ".bin";
    auto local1 = [&] { return segundos([&] { ejecutar("cp " + citar(origen) + " " + citar(copia)); }); };
    double tLocal = 0, tUnidad = 0;
    // Alternating which one goes first, so neither always finds the disk busy.
    if (ronda % 2 == 1) tLocal = local1();
    tUnidad = segundos([&] { ejecutar("cp " + citar(origen) + " " + citar(documentos / nombre)); });
    const auto cerrado = Reloj::now();
    std::optional<pruebas::Id> id;
    while (!(id = rendimiento::documentoCompleto(f, nombre, bytes))) {
      if (Reloj::now() - cerrado > std::chrono::minutes(30)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double tSubida = std::chrono::duration<double>(Reloj::now() - cerrado).count();
    if (ronda % 2 == 0) tLocal = local1();
    fs::remove(copia);
    if (!id || !rendimiento::mismosBytes(f, *id, origen)) {
      std::fprintf(stderr, "ronda %d: el documento no llegó con sus bytes\n", ronda);
      bien = false;
    }
    // The double keeps every document in memory: this one is checked, its bytes can go.
    if (id) {
      f.cambiar([&](pruebas::DatosFirma& d) {
        std::string().swap(d.documentos.at(*id).contenido);
        return 0;
      });
    }

    const auto anuncio = api.iniciarSubida("curl " + std::to_string(ronda) + ".bin", 120, origen,
                                           ApiCliente::md5YCabecera(origen, 8192),
                                           "application/octet-stream",
                                           "curl:" + std::to_string(ronda));
    if (!anuncio.url || !anuncio.headers || !anuncio.subidaId) return 1;
    std::string orden = "curl -s --fail --cacert " + citar(doble.archivoCA()) + " -o /dev/null -T " +
                        citar(origen);
    for (const auto& [nombreCabecera, valor] : *anuncio.headers) {
      orden += " -H " + citar(nombreCabecera + ": " + valor);
    }
    orden += " " + citar(*anuncio.url);
    const double tCurl = segundos([&] { ejecutar(orden); });
    api.cancelarSubida(*anuncio.subidaId);  // frees the stored bytes

    std::printf("%-6d %10.3f s %10.3f s %9.2f× %10.3f s %10.3f s %9.2f×\n", ronda, tLocal, tUnidad,
                tUnidad / tLocal, tSubida, tCurl, tSubida / tCurl);
    cpLocal.push_back(tLocal);
    cpUnidad.push_back(tUnidad);
    subida.push_back(tSubida);
    curl.push_back(tCurl);
  }

  // Many small files: where each file's own steps (its pending change
  // committed to the disk, its staging copy's folder flushed) weigh, not the
  // bytes. `cp -r` of a folder into the drive against the same on the disk,
  // and the time from that `cp`'s return until every file is on the service.
  constexpr int kPequenos = 200;
  const fs::path pequenos = local / "pequeños";
  fs::create_directories(pequenos);
  for (int i = 0; i < kPequenos; ++i) {
    std::ofstream(pequenos / ("escrito " + std::to_string(i) + ".txt"))
        << std::string(4096, static_cast<char>('a' + i % 26));
  }
  std::printf("%d archivos de 4 KiB con cp -r\n%-6s %12s %12s %10s %12s\n", kPequenos, "ronda",
              "cp local", "cp unidad", "razón", "subida");
  std::vector<double> pLocal, pUnidad, pSubida;
  for (int ronda = 1; ronda <= 3; ++ronda) {
    const std::string carpetaRonda = "pequeños " + std::to_string(ronda);
    const fs::path copia = local / carpetaRonda;
    auto local1 = [&] {
      return segundos([&] { ejecutar("cp -r " + citar(pequenos) + " " + citar(copia)); });
    };
    double tLocal = 0;
    if (ronda % 2 == 1) tLocal = local1();
    const double tUnidad = segundos(
        [&] { ejecutar("cp -r " + citar(pequenos) + " " + citar(documentos / carpetaRonda)); });
    const auto cerrado = Reloj::now();
    auto llegados = [&] {
      return f.leer([&](const pruebas::DatosFirma& d) {
        int n = 0;
        for (const auto& [id, doc] : d.documentos) {
          if (!doc.eliminado && doc.contenido.size() == 4096 &&
              doc.nombre.rfind("escrito ", 0) == 0)
            ++n;
        }
        return n;
      });
    };
    while (llegados() < kPequenos * ronda && Reloj::now() - cerrado < std::chrono::minutes(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double tSubida = std::chrono::duration<double>(Reloj::now() - cerrado).count();
    if (llegados() < kPequenos * ronda) {
      std::fprintf(stderr, "ronda %d: no llegaron todos los archivos pequeños\n", ronda);
      bien = false;
    }
    if (ronda % 2 == 0) tLocal = local1();
    std::printf("%-6d %10.3f s %10.3f s %9.2f× %10.3f s\n", ronda, tLocal, tUnidad,
                tUnidad / tLocal, tSubida);
    pLocal.push_back(tLocal);
    pUnidad.push_back(tUnidad);
    pSubida.push_back(tSubida);
  }
  std::printf(
      "medianas: cp -r a la unidad %.3f s, cp -r local %.3f s: %.2f×; subida tras el cp %.3f s\n",
      mediana(pUnidad), mediana(pLocal), mediana(pUnidad) / mediana(pLocal), mediana(pSubida));

  parar = true;
  muestreo.join();
  olvido.join();
  const double mCpLocal = mediana(cpLocal), mCpUnidad = mediana(cpUnidad);
  const double mSubida = mediana(subida), mCurl = mediana(curl);
  std::printf("medianas: cp a la unidad %.3f s, cp local %.3f s: %.2f× (meta ≤ 1,5×)\n", mCpUnidad,
              mCpLocal, mCpUnidad / mCpLocal);
  std::printf("          subida tras el cp %.3f s, curl -T %.3f s: %.2f× (meta ≤ 1,0×)\n", mSubida,
              mCurl, mSubida / mCurl);
  std::printf("memoria extra del anfitrión (pico - base): %.1f MiB (meta < 32 MiB)\n",
              static_cast<double>(pico - base) / 1024.0);
  if (anfitrion.detener() != 0) std::cerr << "el anfitrión no terminó limpio\n";
  Sesion::borrarClave();
  return bien ? 0 : 1;
}
