/*
 * Runs the server watcher loop. It long-polls through a fresh client, carries a cursor forward
 * from each answer, and turns answers into file-provider requests. At start and after each run of
 * failures, it asks the system to treat the authentication and reachability errors as resolved.
 * Failures retry with a doubling delay and are reported once per run; losing the session ends the
 * loop.
 */
#include "Cli/Vigilante.h"

#include <algorithm>

#include "Compartido/ErrorComoPlataforma.h"
#include "Cli/Esperar.h"
#include "Compartido/RegistroDrive.h"

namespace quorvia::cli {

namespace fp = plataforma::codigo_file_provider;

Vigilante::Vigilante(plataforma::Reloj& reloj, FabricaCliente fabrica,
                     plataforma::GestorArchivos gestor, Imprimir imprimir)
    : reloj_(reloj),
      fabrica_(std::move(fabrica)),
      gestor_(std::move(gestor)),
      imprimir_(std::move(imprimir)) {}

const plataforma::CanalRegistro& Vigilante::registro() {
  // Allocated once and never freed, so the channel remains usable by tasks that outlive a timed
  // wait.
  static const auto* canal = new plataforma::CanalRegistro(kSubsistemaDrive, "vigilante");
  return *canal;
}

void Vigilante::ejecutar() {
  Entero cursor = 0;
  bool primeraRespuestaVista = false;
  // True at start, so the first answer also sends the resolve requests.
  bool reintentoDebido = true;
  for (;;) {
    std::chrono::duration<double> demora{1.0};
    bool fallaInformada = false;
    RespuestaEspera respuesta;
    for (;;) {
      std::exception_ptr fallo;
      try {
        // Each attempt builds a new client from fabrica_.
        respuesta = esperar([&] { return fabrica_().esperar(cursor); });
        break;
      } catch (const ApiError& e) {
        if (e.caso() == ApiError::Caso::sinSesion) {
          registro().error("vigilante: la sesión dejó de estar disponible");
          return;
        }
        fallo = std::current_exception();
      } catch (...) {
        fallo = std::current_exception();
      }
      if (!fallaInformada) {
        const auto e = comoErrorPlataforma(fallo);
        registro().error("vigilante sin respuesta del servidor: " + e.dominio() + " " +
                         std::to_string(e.codigo()));
        // Only the first failure of a run is printed; later retries stay silent until an answer
        // resets the flag.
        imprimir_("ERROR:SIN_RESPUESTA " + e.dominio() + " " + std::to_string(e.codigo()));
      }
      reloj_.dormir(std::chrono::duration_cast<std::chrono::nanoseconds>(demora));
      // Delays go 1, 2, 4, 8 s and so on, capped at kDemoraMaxima.
      demora = std::min<std::chrono::duration<double>>(2 * demora, kDemoraMaxima);
      fallaInformada = true;
      reintentoDebido = true;
    }

    if (!primeraRespuestaVista) {
      imprimir_("VIGILANDO");
      registro().defecto("vigilante: primera respuesta del servidor");
      primeraRespuestaVista = true;
    }
    if (reintentoDebido) pedirReintentoAlSistema();
    // The cursor never goes back: an answer with a lower en keeps the current cursor.
    cursor = std::max(cursor, respuesta.en);
    if (respuesta.despertar) {
      // The answer, an error and running out of time are all let go.
      esperarConLimite(
          [gestor = gestor_] {
            gestor.signalEnumerator(plataforma::kIdConjuntoTrabajo);
            return true;
          },
          kLimiteSistema);
    }
    // After a "reinicio" answer it pauses one second before polling again.
    if (respuesta.motivo == "reinicio") reloj_.dormir(std::chrono::seconds(1));
    reintentoDebido = false;
  }
}

void Vigilante::pedirReintentoAlSistema() {
  const plataforma::ErrorPlataforma errores[] = {
      plataforma::errorFileProvider(fp::noAutenticado, "No hay sesión con el servidor"),
      plataforma::errorFileProvider(fp::servidorInalcanzable, "El servidor no responde"),
  };
  // Each error is signalled as its own task with its own time limit, so a slow first signal does
  // not stop the second.
  for (const auto& error : errores) {
    // The handler logs a failure even when it comes after the wait gave up.
    esperarConLimite(
        [gestor = gestor_, error] {
          try {
            gestor.signalErrorResolved(error);
          } catch (...) {
            registro().error("signalErrorResolved falló: " +
                             comoErrorPlataforma(std::current_exception()).descripcion());
          }
          return true;
        },
        kLimiteSistema);
  }
  registro().defecto("vigilante: se pidió al sistema reintentar (sesión y red disponibles)");
}

}  // namespace quorvia::cli
