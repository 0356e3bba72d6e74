// The service double as a program of its own: for trying the drive by hand and
// for demonstrations. Runs until SIGINT or SIGTERM.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include "servicio_doble.h"

namespace {

using quorvia::pruebas::Respuesta;
using quorvia::pruebas::ServicioDoble;

constexpr const char* kUso =
    "uso: servicio-doble [--puerto N] [--subdominio S]... [--correo C] [--clave K] "
    "[--demostracion]\n";

Respuesta json(std::string cuerpo) {
  Respuesta r;
  r.cuerpo = std::move(cuerpo);
  return r;
}

void programarDemostracion(ServicioDoble& doble) {
  doble.responder(
      "GET", "/api/drive/sync/arbol",
      json(R"({"success":true,"total":2,"offset":0,"hayMas":false,)"
           R"("expedientes":[)"
           R"({"radicado":1001,"nombre":"Pérez contra Gómez","sistema":"orvel"},)"
           R"({"radicado":2002,"nombre":"Reclamación de Ruiz","sistema":"reclamacion"}]})"));
  doble.responder("GET", "/api/drive/sync/esperar",
                  json(R"({"success":true,"despertar":false,"en":0})"));
  doble.responder("GET", "/api/drive/sync/compartidas",
                  json(R"({"success":true,"compartidas":[]})"));
}

}  // namespace

int main(int argc, char** argv) {
  ServicioDoble::Opciones opciones;
  bool demostracion = false;
  bool subdominiosDados = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto valor = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::cerr << "falta el valor de " << arg << "\n" << kUso;
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--puerto") {
      const std::string_view texto = valor();
      unsigned puerto = 0;
      const auto [fin, ec] = std::from_chars(texto.data(), texto.data() + texto.size(), puerto);
      if (ec != std::errc{} || fin != texto.data() + texto.size() || puerto > 65535) {
        std::cerr << "puerto no valido: " << texto << "\n";
        return 2;
      }
      opciones.puerto = static_cast<std::uint16_t>(puerto);
    } else if (arg == "--subdominio") {
      if (!subdominiosDados) opciones.subdominios.clear();
      subdominiosDados = true;
      opciones.subdominios.emplace_back(valor());
    } else if (arg == "--correo") {
      opciones.correo = valor();
    } else if (arg == "--clave") {
      opciones.clave = valor();
    } else if (arg == "--demostracion") {
      demostracion = true;
    } else if (arg == "--ayuda" || arg == "-h" || arg == "--help") {
      std::cout << kUso;
      return 0;
    } else {
      std::cerr << "argumento desconocido: " << arg << "\n" << kUso;
      return 2;
    }
  }

  // Blocked before any thread exists, so every thread of the server inherits
  // the mask and the signals wait for sigwait below.
  sigset_t senales;
  sigemptyset(&senales);
  sigaddset(&senales, SIGINT);
  sigaddset(&senales, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &senales, nullptr);

  try {
    ServicioDoble doble(opciones);
    const std::string sub = opciones.subdominios.empty() ? "" : opciones.subdominios.front();
    const std::string url = doble.urlBase(sub);
    std::cout << "URL: " << url << "\n";
    std::cout << "CA: " << doble.archivoCA().string() << "\n";
    if (demostracion) {
      programarDemostracion(doble);
      std::cout << "Prueba: curl --cacert " << doble.archivoCA().string() << " -u "
                << opciones.correo << ":" << opciones.clave << " " << url
                << "/api/drive/sync/arbol\n";
    }
    std::cout << std::flush;
    int senal = 0;
    sigwait(&senales, &senal);
    std::cerr << "servicio-doble: " << strsignal(senal) << ", deteniendo\n";
  } catch (const std::exception& e) {
    std::cerr << "servicio-doble: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
