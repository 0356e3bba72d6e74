// The first read of a large document not yet on the disk, against curl on the
// same document of the service double, in one run: the time to its first
// bytes (`head -c 100`) against curl's time to the first byte of the answer
// (`%{time_starttransfer}`) and against the end of the same fetch (what a
// first read waited for when it needed the whole document); and a whole
// first read (`cat > /dev/null`) against `curl -o`. The host runs as its own
// process (build/default/bin/quorvia-anfitrion), as it does for a user.
// Run: build/default/rendimiento/rendimiento_primer_byte [MiB of each document]   (default 1024)
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "Compartido/Sesion.h"
#include "anfitrion/anfitrion_hijo.h"
#include "apoyo/entorno_temporal.h"
#include "con_doble.h"
#include "firma.h"
#include "medidas.h"
#include "plataforma/dominios.h"
#include "servicio_doble.h"

namespace {

using namespace quorvia;
namespace fs = std::filesystem;
using Reloj = std::chrono::steady_clock;
using rendimiento::citar;
using rendimiento::fila;

std::string aleatorio(std::size_t bytes, std::uint64_t semilla) {
  std::string s(bytes, '\0');
  std::uint64_t x = semilla;
  for (std::size_t k = 0; k + 8 <= s.size(); k += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(&s[k], &x, 8);
  }
  return s;
}

// What a shell command prints.
std::string salidaDe(const std::string& orden) {
  std::string texto;
  if (FILE* f = ::popen(orden.c_str(), "r")) {
    char buf[256];
    while (const auto n = std::fread(buf, 1, sizeof buf, f)) texto.append(buf, n);
    ::pclose(f);
  }
  return texto;
}

// Whether the cache holds a whole file of `tamano` bytes (a fetch that ended).
bool enCache(const fs::path& cache, std::uintmax_t tamano) {
  std::error_code e;
  for (fs::recursive_directory_iterator it(cache, e), fin; !e && it != fin; it.increment(e)) {
    std::error_code e2;
    if (it->is_regular_file(e2) && it->file_size(e2) == tamano) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  pruebas::EntornoTemporal entorno;
  pruebas::ServicioDoble doble;
  if (!rendimiento::conectarConElDoble(entorno, doble)) return 1;
  auto& f = doble.firma();
  const auto primero = f.agregarDocumentoPersonal("primero.bin", aleatorio(mib << 20, 88172645463325252ull));
  f.agregarDocumentoPersonal("entero.bin", aleatorio(mib << 20, 2463534242ull));

  const plataforma::DominioArchivos dominio{"quorvia", "Quorvia Drive", true};
  plataforma::GestorArchivos::add(dominio);
  const fs::path carpeta = plataforma::GestorArchivos::para(dominio)->getUserVisibleURL(
      std::string(plataforma::kIdContenedorRaiz));
  pruebas::AnfitrionHijo anfitrion;
  if (!anfitrion.arrancar(carpeta, {"--limite", "600"})) {
    std::cerr << "el anfitrión no montó la unidad\n" << anfitrion.salida();
    return 1;
  }
  const fs::path mios = carpeta / "1. Mis documentos";
  const fs::path cache = entorno.raiz() / "cache" / "quorvia" / "contenido";
  rendimiento::ejecutar("ls -l " + citar(mios) + " > /dev/null");  // the listing, not timed
  std::printf("documentos de %zu MiB, no traídos aún\n", mib);

  const std::string curlBase = "curl -s --fail --cacert " + citar(doble.archivoCA()) +
                               " -u ana@acme.test:secreto ";
  const std::string url = "'" + doble.urlBase() + "/api/drive/webdav/doc/" +
                          std::to_string(primero) + "/primero.bin'";

  // curl's time to the first byte of the answer: the best of three.
  double curlPrimer = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto texto = salidaDe(curlBase + "-o /dev/null -w '%{time_starttransfer}' " + url);
    curlPrimer = std::min(curlPrimer, std::stod(texto.empty() ? "1e9" : texto));
  }

  // `head -c 100` of the document not yet fetched, and when that fetch ends.
  const auto inicio = Reloj::now();
  rendimiento::ejecutar("head -c 100 " + citar(mios / "primero.bin") + " > /dev/null");
  const double cabeza = std::chrono::duration<double>(Reloj::now() - inicio).count();
  while (!enCache(cache, std::uintmax_t{mib} << 20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double traida = std::chrono::duration<double>(Reloj::now() - inicio).count();
  fila("head -c 100 (primera lectura)", cabeza, "curl %{time_starttransfer}", curlPrimer);
  fila("head -c 100 (primera lectura)", cabeza, "fin de la misma traída", traida);

  // The whole first read of another document, against curl -o.
  const fs::path dir = entorno.raiz() / "local";
  fs::create_directories(dir);
  const double cat = rendimiento::segundos(
      [&] { rendimiento::ejecutar("cat " + citar(mios / "entero.bin") + " > /dev/null"); });
  double curlEntero = 1e9;
  for (int i = 0; i < 2; ++i) {
    curlEntero = std::min(curlEntero, rendimiento::segundos([&] {
                            rendimiento::ejecutar(curlBase + "-o " + citar(dir / "curl.bin") + " " +
                                                  url);
                          }));
    fs::remove(dir / "curl.bin");
  }
  fila("cat > /dev/null (primera lectura)", cat, "curl -o", curlEntero);

  if (anfitrion.detener() != 0) std::cerr << "el anfitrión no terminó limpio\n";
  Sesion::borrarClave();
  return 0;
}
