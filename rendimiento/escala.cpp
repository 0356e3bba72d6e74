// One folder of many small documents through the mounted drive: the first
// `ls -l` of the folder (each attempt, until one works, with its time and
// how it ended), a warm `ls -l`, and the host's resident memory (VmRSS and
// VmHWM) after the listing, after three uploads into the folder and after
// each of a few change passes (one document renamed on the service, the pass
// asked for, waited until the drive shows the new name). The host runs as its
// own process with the given time limit per call (its default, 30 s, unless
// one is given).
// Run: build/default/rendimiento/rendimiento_escala [documents] [call limit in s] [passes]
//      (defaults 100000, 30 and 3)
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
using rendimiento::citar;
namespace fs = std::filesystem;

// VmRSS and VmHWM of `pid`, in MiB.
void memoria(pid_t pid, const char* cuando) {
  std::ifstream estado("/proc/" + std::to_string(pid) + "/status");
  long rss = -1, pico = -1;
  std::string linea;
  while (std::getline(estado, linea)) {
    if (linea.rfind("VmRSS:", 0) == 0) rss = std::stol(linea.substr(6));
    if (linea.rfind("VmHWM:", 0) == 0) pico = std::stol(linea.substr(6));
  }
  std::printf("%-32s VmRSS %7.1f MiB   VmHWM %7.1f MiB\n", cuando, rss / 1024.0, pico / 1024.0);
}

// Polls until `condicion` holds; false after `limite`.
template <typename F>
bool hastaQue(F&& condicion, std::chrono::seconds limite) {
  const auto hasta = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < hasta) {
    if (condicion()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condicion();
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::stoi(argv[1]) : 100000;
  const std::string limite = argc > 2 ? argv[2] : "30";
  const int pasadas = argc > 3 ? std::stoi(argv[3]) : 3;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes, also into a file
  pruebas::EntornoTemporal entorno;
  pruebas::ServicioDoble doble;
  if (!rendimiento::conectarConElDoble(entorno, doble)) return 1;

  auto& f = doble.firma();
  pruebas::Id primero = 0;
  for (int i = 0; i < n; ++i) {
    char nombre[32];
    std::snprintf(nombre, sizeof nombre, "documento %06d.txt", i);
    const auto id = f.agregarDocumentoPersonal(nombre, "contenido " + std::to_string(i));
    if (i == 0) primero = id;
  }

  const plataforma::DominioArchivos dominio{"quorvia", "Quorvia Drive", true};
  plataforma::GestorArchivos::add(dominio);
  const fs::path carpeta = plataforma::GestorArchivos::para(dominio)->getUserVisibleURL(
      std::string(plataforma::kIdContenedorRaiz));
  pruebas::AnfitrionHijo anfitrion;
  if (!anfitrion.arrancar(carpeta, {"--limite", limite})) {
    std::cerr << "el anfitrión no montó la unidad\n" << anfitrion.salida();
    return 1;
  }
  std::printf("%d documentos en una carpeta; límite por llamada %s s\n", n, limite.c_str());
  const fs::path mis = carpeta / "1. Mis documentos";
  const std::string ls =
      "ls -l " + citar(mis) + " > /dev/null 2> " + citar(entorno.raiz() / "ls.err");

  // The first listing: every attempt until one works.
  for (int intento = 1;; ++intento) {
    int rc = 0;
    const double t = rendimiento::segundos([&] { rc = std::system(ls.c_str()); });
    std::ifstream err(entorno.raiz() / "ls.err");
    std::string motivo;
    std::getline(err, motivo);
    std::printf("primer ls -l, intento %d         %8.3f s   %s\n", intento, t,
                rc == 0 ? "bien" : motivo.c_str());
    if (rc == 0) break;
    if (intento == 5) return 1;
  }
  const double tibio = rendimiento::segundos([&] { rendimiento::ejecutar(ls); });
  std::printf("ls -l tibio                      %8.3f s\n", tibio);
  memoria(anfitrion.pid(), "tras listar");

  for (int i = 1; i <= 3; ++i) {
    const std::string nombre = "subido " + std::to_string(i) + ".txt";
    const std::string contenido = "subida número " + std::to_string(i);
    std::ofstream(mis / nombre) << contenido;
    if (!hastaQue(
            [&] { return rendimiento::documentoCompleto(f, nombre, contenido.size()).has_value(); },
            std::chrono::seconds(300))) {
      std::cerr << "la subida de " << nombre << " no llegó al servicio\n";
      return 1;
    }
  }
  memoria(anfitrion.pid(), "tras 3 subidas");

  for (int i = 1; i <= pasadas; ++i) {
    const std::string nombre = "renombrado " + std::to_string(i) + ".txt";
    f.renombrarDocumento(primero, nombre);
    plataforma::GestorArchivos::para(dominio)->signalEnumerator(
        std::string(plataforma::kIdConjuntoTrabajo));
    struct stat st {};
    if (!hastaQue([&] { return ::stat((mis / nombre).c_str(), &st) == 0; },
                  std::chrono::seconds(600))) {
      std::cerr << "la pasada " << i << " no trajo el cambio\n";
      return 1;
    }
    memoria(anfitrion.pid(), ("tras la pasada " + std::to_string(i)).c_str());
  }

  if (anfitrion.detener(std::chrono::seconds(120)) != 0)
    std::cerr << "el anfitrión no terminó limpio\n";
  Sesion::borrarClave();
  return 0;
}
