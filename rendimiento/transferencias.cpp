// Large transfers side by side with the standard tools, on the same file and
// the same service double: the digest pass against md5sum, the download
// against curl -o and the storage PUT against curl -T. Prints each pair, the
// ratio (tool time / ours: above 1 means we are faster) and this process's
// extra peak memory.
// Run: build/default/rendimiento/rendimiento_transferencias [MiB]   (default 1024)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "Compartido/ApiCliente.h"
#include "plataforma/archivos.h"
#include "plataforma/http.h"
#include "servicio_doble.h"

namespace {

using namespace quorvia;
namespace fs = std::filesystem;
using Reloj = std::chrono::steady_clock;

long picoKiB() {
  std::ifstream estado("/proc/self/status");
  std::string linea;
  while (std::getline(estado, linea)) {
    if (linea.rfind("VmHWM:", 0) == 0) return std::stol(linea.substr(6));
  }
  return -1;
}

template <typename Accion>
double segundos(Accion accion) {
  const auto inicio = Reloj::now();
  accion();
  return std::chrono::duration<double>(Reloj::now() - inicio).count();
}

void ejecutar(const std::string& orden) {
  if (std::system(orden.c_str()) != 0) {
    std::cerr << "falló: " << orden << "\n";
    std::exit(1);
  }
}

void fila(const char* que, double nuestro, double herramienta, const char* nombre) {
  std::printf("%-28s %8.2f s   %-10s %8.2f s   razón %.2f×\n", que, nuestro, nombre, herramienta,
              herramienta / nuestro);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  const fs::path dir = fs::temp_directory_path() / ("quorvia-transferencias-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path archivo = dir / "grande.bin";
  {
    std::ofstream salida(archivo, std::ios::binary);
    std::string trozo(1 << 20, '\0');
    std::uint64_t x = 88172645463325252ull;
    for (std::size_t i = 0; i < mib; ++i) {
      for (std::size_t k = 0; k < trozo.size(); k += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(&trozo[k], &x, 8);
      }
      salida.write(trozo.data(), static_cast<std::streamsize>(trozo.size()));
    }
  }
  std::printf("archivo de %zu MiB\n", mib);

  const long base = picoKiB();
  ApiCliente::Md5YCabecera resumen;
  const double md5Nuestro = segundos([&] { resumen = ApiCliente::md5YCabecera(archivo, 8192); });
  const long trasResumen = picoKiB();
  const double md5Sum = segundos([&] { ejecutar("md5sum '" + archivo.string() + "' >/dev/null"); });
  fila("md5YCabecera", md5Nuestro, md5Sum, "md5sum");
  std::printf("  memoria extra en el pico: %ld KiB\n", trasResumen - base);

  // The double runs in a child process so that its copies of the body do not
  // count in this process's memory.
  int tubo[2];
  if (pipe(tubo) != 0) return 1;
  const pid_t hijo = fork();
  if (hijo == 0) {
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
  const double bajaNuestra = segundos([&] { api.descargar(1, "grande.bin", bajado); });
  const double bajaCurl = segundos([&] {
    ejecutar(curl + "-u ana@acme.test:secreto -o '" + (dir / "curl.bin").string() + "' '" + url +
             "/api/drive/webdav/doc/1/grande.bin'");
  });
  fila("descargar", bajaNuestra, bajaCurl, "curl -o");

  const double subeNuestra = segundos([&] { api.putDirecto(url + "/almacen/objeto", {}, archivo); });
  const double subeCurl = segundos([&] {
    ejecutar(curl + "-o /dev/null -T '" + archivo.string() + "' '" + url + "/almacen/objeto'");
  });
  fila("putDirecto", subeNuestra, subeCurl, "curl -T");
  std::printf("  memoria extra en el pico de todo el proceso: %ld KiB\n", picoKiB() - base);

  kill(hijo, SIGTERM);
  waitpid(hijo, nullptr, 0);
  fs::remove(ca);  // the double's CA file: its destructor never ran in the stopped child
  fs::remove_all(dir);
  return 0;
}
