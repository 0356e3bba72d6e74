// servidor-avisos: the tests' desktop notification service as a program of
// its own (the demo runs it): owns org.freedesktop.Notifications on the
// session bus and prints each notification it is sent, one line each, until
// SIGTERM or SIGINT.
#include <signal.h>

#include <iostream>
#include <mutex>

#include "apoyo/servidor_avisos.h"

int main() {
  sigset_t senales;
  sigemptyset(&senales);
  sigaddset(&senales, SIGINT);
  sigaddset(&senales, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &senales, nullptr);
  std::mutex salida;
  try {
    quorvia::pruebas::ServidorAvisos servidor([&salida](const quorvia::pruebas::AvisoRecibido& a) {
      std::lock_guard l(salida);
      std::cout << "[aviso de " << a.aplicacion << "] " << a.resumen << " | " << a.cuerpo
                << std::endl;
    });
    std::cout << "servidor-avisos: listo" << std::endl;
    int senal = 0;
    sigwait(&senales, &senal);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
