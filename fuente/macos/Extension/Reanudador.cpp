#include "Extension/Reanudador.h"

#include <chrono>
#include <cmath>
#include <string>

#include "Compartido/RegistroDrive.h"

namespace quorvia {

namespace {

// Seconds as a span the clock can sleep, at least one second. The gate never
// asks for more than five minutes; anything beyond a day is a broken value,
// not a wait.
std::chrono::nanoseconds esperaMinima(double segundos) {
  constexpr double kMinimo = 1;
  constexpr double kMaximo = 86400;
  if (!(segundos > kMinimo)) segundos = kMinimo;  // also NaN
  if (segundos > kMaximo) segundos = kMaximo;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::ceil(segundos * 1e9)));
}

}  // namespace

Reanudador::Reanudador(Compuerta429& compuerta, plataforma::Reloj& reloj,
                       plataforma::Tareas& tareas)
    : compuerta_(compuerta), reloj_(reloj), tareas_(tareas) {}

Reanudador& Reanudador::compartido() {
  static auto* reanudador = new Reanudador(Compuerta429::compartida(), plataforma::Reloj::sistema(),
                                           plataforma::Tareas::compartidas());
  return *reanudador;
}

bool Reanudador::pendiente() const {
  std::lock_guard l(cerrojo_);
  return pendiente_;
}

void Reanudador::programar(double tras, const plataforma::ErrorPlataforma& error,
                           const plataforma::DominioArchivos& dominio) {
  {
    // Test and set in one hold: of many 429s at once, only the first schedules.
    std::lock_guard l(cerrojo_);
    if (pendiente_) return;
    pendiente_ = true;
  }

  reloj_.dormir(esperaMinima(tras));
  // The gate may have stretched its pause while we slept: the signal is only
  // worth sending once requests can pass again.
  for (auto hasta = compuerta_.pausaHasta(); hasta > reloj_.marca();
       hasta = compuerta_.pausaHasta()) {
    reloj_.dormirHasta(hasta);
  }

  RegistroDrive::ritmo().defecto(
      "pausa por 429 vencida: se pide al sistema reintentar (signalErrorResolved); 429 "
      "acumulados: " +
      std::to_string(compuerta_.contadores().total429));

  try {
    if (const auto gestor = plataforma::GestorArchivos::para(dominio)) {
      gestor->signalErrorResolved(error);
    }
  } catch (const plataforma::ErrorPlataforma& fallo) {
    RegistroDrive::ritmo().error("signalErrorResolved falló: " + fallo.descripcion());
  } catch (const std::exception& fallo) {
    RegistroDrive::ritmo().error(std::string("signalErrorResolved falló: ") + fallo.what());
  }

  std::lock_guard l(cerrojo_);
  pendiente_ = false;
}

}  // namespace quorvia
