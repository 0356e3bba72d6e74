// Large transfers side by side with the standard tools, on the same file and
// the same service double: the digest pass against md5sum, the download
// against curl -o and the storage PUT against curl -T.
//
// Each pair runs three times, alternating which of the two goes first, and
// the medians are compared, so that neither side always inherits the other's
// warm (or dirty) caches. Before every single run the source file is read
// through once (both sides start with it in the page cache) and earlier
// downloads are removed (neither side pays for the other's writes). Prints each run, the medians, the ratio (tool time / ours:
// above 1 means we are faster), the machine's load and this process's extra
// peak memory.
// Run: build/default/rendimiento/rendimiento_transferencias [MiB]   (default 1024)
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>

#include "Compartido/ApiCliente.h"
#include "plataforma/archivos.h"
#include "plataforma/http.h"
#include "medidas.h"
#include "servicio_doble.h"

namespace {

using namespace quorvia;
using rendimiento::ejecutar;
using rendimiento::picoKiB;
namespace fs = std::filesystem;

std::string carga() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Reads the file through once so that it sits in the page cache.
void calentar(const fs::path& archivo) { ejecutar("cat '" + archivo.string() + "' >/dev/null"); }

double segundos(const std::function<void()>& preparar, const std::function<void()>& accion) {
  preparar();
  return rendimiento::segundos(accion);
}

double mediana(std::array<double, 3> v) {
  std::sort(v.begin(), v.end());
  return v[1];
}

// Three runs of each side, ours first in runs 1 and 3, the tool first in run 2.
// `verificar` checks both sides' results after the last run.
void par(const char* que, const char* nombre, const std::function<void()>& preparar,
         const std::function<void()>& nuestro, const std::function<void()>& herramienta,
         const std::function<void()>& verificar = [] {}) {
  std::array<double, 3> n{}, h{};
  for (int ronda = 0; ronda < 3; ++ronda) {
    if (ronda % 2 == 0) {
      n[ronda] = segundos(preparar, nuestro);
      h[ronda] = segundos(preparar, herramienta);
    } else {
      h[ronda] = segundos(preparar, herramienta);
      n[ronda] = segundos(preparar, nuestro);
    }
  }
  verificar();
  std::printf("%-14s nuestro %6.2f %6.2f %6.2f s | %-8s %6.2f %6.2f %6.2f s\n", que, n[0], n[1], n[2],
              nombre, h[0], h[1], h[2]);
  const double mn = mediana(n), mh = mediana(h);
  std::printf("%-14s medianas: nuestro %.2f s, %s %.2f s, razón %.2f×\n", que, mn, nombre, mh, mh / mn);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  const fs::path dir = fs::temp_directory_path() / ("quorvia-transferencias-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path archivo = dir / "grande.bin";
  rendimiento::escribirAleatorio(archivo, mib);
  ejecutar("sync '" + archivo.string() + "'");  // its own pages only: the machine is shared
  std::printf("archivo de %zu MiB; %ld núcleos; carga al empezar %s\n", mib, sysconf(_SC_NPROCESSORS_ONLN),
              carga().c_str());

  const long base = picoKiB();
  ApiCliente::Md5YCabecera resumen;
  const auto enCache = [&] { calentar(archivo); };
  par("md5YCabecera", "md5sum", enCache, [&] { resumen = ApiCliente::md5YCabecera(archivo, 8192); },
      [&] { ejecutar("md5sum '" + archivo.string() + "' >/dev/null"); });
  std::printf("  memoria extra en el pico del resumen: %ld KiB\n", picoKiB() - base);

  // The double runs in a child process so that its copies of the body do not
  // count in this process's memory.
  int tubo[2];
  if (pipe(tubo) != 0) return 1;
  const pid_t hijo = fork();
  if (hijo == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the benchmark
    close(tubo[0]);
    pruebas::ServicioDoble doble;
    doble.eximirDeAutorizacion("PUT", "/almacen/");
    doble.responder("GET", "/api/drive/webdav/doc/1/grande.bin",
                    {200, {}, plataforma::leerArchivo(archivo).value(), "application/octet-stream"});
    doble.responder("PUT", "/almacen/objeto", {200, {}, ""});
    const std::string aviso = doble.urlBase() + "\n" + doble.archivoCA().string() + "\n";
    if (write(tubo[1], aviso.data(), aviso.size()) < 0) std::_Exit(1);
    close(tubo[1]);
    pause();  // until the parent ends it
    std::_Exit(0);
  }
  close(tubo[1]);
  std::string aviso;
  char c;
  while (read(tubo[0], &c, 1) == 1) aviso += c;
  close(tubo[0]);
  const std::string url = aviso.substr(0, aviso.find('\n'));
  const std::string ca = aviso.substr(aviso.find('\n') + 1, aviso.rfind('\n') - aviso.find('\n') - 1);

  auto transporte = plataforma::crearTransporteCurl(ca);
  Compuerta429 compuerta(plataforma::Reloj::sistema());
  const ApiCliente api(*plataforma::Url::analizar(url), ApiCliente::cabeceraPara("ana@acme.test", "secreto"),
                       compuerta, *transporte);
  const std::string curl = "curl -s --fail --cacert '" + ca + "' ";

  const fs::path bajado = dir / "bajado.bin";
  const fs::path bajadoCurl = dir / "curl.bin";
  // Each side writes its own file, removed before every run of either side
  // (the dirty pages of a removed file are dropped, not written).
  const auto destinosLimpios = [&] {
    fs::remove(bajado);
    fs::remove(bajadoCurl);
  };
  const auto comoElOriginal = [&](const fs::path& copia) {
    if (!fs::exists(copia) || fs::file_size(copia) != fs::file_size(archivo)) {
      std::cerr << copia << " no tiene el tamaño del archivo\n";
      std::exit(1);
    }
  };
  par(
      "descargar", "curl -o", destinosLimpios,
      [&] {
        api.descargar(1, "grande.bin", bajado);
        comoElOriginal(bajado);
      },
      [&] {
        ejecutar(curl + "-u ana@acme.test:secreto -o '" + bajadoCurl.string() + "' '" + url +
                 "/api/drive/webdav/doc/1/grande.bin'");
        comoElOriginal(bajadoCurl);
      });
  destinosLimpios();

  par("putDirecto", "curl -T", enCache, [&] { api.putDirecto(url + "/almacen/objeto", {}, archivo); },
      [&] { ejecutar(curl + "-o /dev/null -T '" + archivo.string() + "' '" + url + "/almacen/objeto'"); });
  std::printf("  memoria extra en el pico de todo el proceso: %ld KiB\n", picoKiB() - base);
  std::printf("carga al terminar %s\n", carga().c_str());

  kill(hijo, SIGTERM);
  waitpid(hijo, nullptr, 0);
  fs::remove(ca);  // the double's CA file: its destructor never ran in the stopped child
  fs::remove_all(dir);
  return 0;
}
