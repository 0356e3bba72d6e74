// The mounted drive side by side with the same work done without it, in one
// run: `ls -lR` of a drive of about 10,000 items (after the first listing)
// against `ls -lR` of a local copy of the same tree; `cat > /dev/null` of a
// large document already in the cache against reading the cache file
// directly; and the first open of a 256 MiB document against `curl -o` of the
// same document from the service double. The host runs as its own process
// (build/default/bin/quorvia-anfitrion), as it does for a user.
// Run: build/default/rendimiento/rendimiento_anfitrion [MiB of the large document]   (default 1024)
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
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
using rendimiento::citar;
using rendimiento::fila;
using rendimiento::ejecutar;
namespace fs = std::filesystem;
using Reloj = std::chrono::steady_clock;

// The best of `veces` runs, in seconds.
double mejor(const std::string& orden, int veces = 3) {
  double m = 1e9;
  for (int i = 0; i < veces; ++i) {
    const auto inicio = Reloj::now();
    ejecutar(orden);
    m = std::min(m, std::chrono::duration<double>(Reloj::now() - inicio).count());
  }
  return m;
}

std::string aleatorio(std::size_t bytes) {
  std::string s(bytes, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (std::size_t k = 0; k + 8 <= s.size(); k += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(&s[k], &x, 8);
  }
  return s;
}

// The same tree with the same names and sizes, on the local disk.
void copiarForma(const fs::path& origen, const fs::path& destino) {
  fs::create_directories(destino);
  for (const auto& e : fs::recursive_directory_iterator(origen)) {
    const fs::path rel = fs::relative(e.path(), origen);
    if (e.is_directory()) {
      fs::create_directories(destino / rel);
    } else {
      std::ofstream(destino / rel).close();
      fs::resize_file(destino / rel, e.file_size());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  pruebas::EntornoTemporal entorno;
  pruebas::ServicioDoble doble;
  if (!rendimiento::conectarConElDoble(entorno, doble)) return 1;

  auto& f = doble.firma();
  int items = rendimiento::sembrarArbolGrande(f);
  const auto grande = f.agregarDocumentoPersonal("grande.bin", aleatorio(mib << 20));
  const auto mediano = f.agregarDocumentoPersonal("mediano.bin", aleatorio(256u << 20));
  items += 2;

  plataforma::GestorArchivos::add({"quorvia", "Quorvia Drive", true});
  const fs::path carpeta = plataforma::GestorArchivos::para({"quorvia", "Quorvia Drive", true})
                               ->getUserVisibleURL(std::string(plataforma::kIdContenedorRaiz));
  pruebas::AnfitrionHijo anfitrion;
  if (!anfitrion.arrancar(carpeta, {"--limite", "600"})) {
    std::cerr << "el anfitrión no montó la unidad\n" << anfitrion.salida();
    return 1;
  }
  std::printf("unidad de unos %d elementos; documento grande de %zu MiB\n", items, mib);

  // First open of 256 MiB (a fetch through the extension) against curl -o.
  const fs::path mediano_ruta = carpeta / "1. Mis documentos" / "mediano.bin";
  const fs::path dir = entorno.raiz() / "local";
  fs::create_directories(dir);
  const auto inicio = Reloj::now();
  ejecutar("cat " + citar(mediano_ruta) + " > /dev/null");
  const double primera = std::chrono::duration<double>(Reloj::now() - inicio).count();
  const double curl =
      mejor("curl -s --fail --cacert " + citar(doble.archivoCA()) +
                " -u ana@acme.test:secreto -o " + citar(dir / "curl.bin") + " '" + doble.urlBase() +
                "/api/drive/webdav/doc/" + std::to_string(mediano) + "/mediano.bin'",
            1);
  fila("primera apertura de 256 MiB", primera, "curl -o", curl);

  // ls -lR after the first listing, against a local copy of the tree.
  ejecutar("ls -lR " + citar(carpeta) + " > /dev/null");
  copiarForma(carpeta, dir / "copia");
  const double lsUnidad = mejor("ls -lR " + citar(carpeta) + " > /dev/null", 5);
  const double lsLocal = mejor("ls -lR " + citar(dir / "copia") + " > /dev/null", 5);
  fila("ls -lR de la unidad", lsUnidad, "ls -lR de la copia local", lsLocal);

  // A large document read from the cache, against the cache file itself.
  const fs::path grande_ruta = carpeta / "1. Mis documentos" / "grande.bin";
  ejecutar("cat " + citar(grande_ruta) + " > /dev/null");  // fetched into the cache
  fs::path archivoCache;
  std::uintmax_t mayor = 0;
  for (const auto& e :
       fs::recursive_directory_iterator(entorno.raiz() / "cache" / "quorvia" / "contenido")) {
    if (e.is_regular_file() && e.file_size() > mayor) {
      mayor = e.file_size();
      archivoCache = e.path();
    }
  }
  (void)grande;
  const double catUnidad = mejor("cat " + citar(grande_ruta) + " > /dev/null");
  const double catCache = mejor("cat " + citar(archivoCache) + " > /dev/null");
  fila("cat del documento en caché", catUnidad, "cat del archivo de la caché", catCache);
  std::printf("  rendimiento relativo de la lectura: %.2f (1 = como el archivo directo)\n",
              catCache / catUnidad);

  if (anfitrion.detener() != 0) std::cerr << "el anfitrión no terminó limpio\n";
  Sesion::borrarClave();
  return 0;
}
