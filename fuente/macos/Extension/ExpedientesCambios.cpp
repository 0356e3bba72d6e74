#include "Extension/ExpedientesCambios.h"

#include <algorithm>
#include <utility>

#include "Compartido/RegistroDrive.h"
#include "Compartido/Sistema.h"
#include "Extension/Identificadores.h"

namespace quorvia {

ExpedientesCambios::ExpedientesCambios(plataforma::Reloj& reloj, plataforma::Tareas& tareas,
                                       InformeReconciliacion& informe)
    : reloj_(reloj), tareas_(tareas), informe_(informe) {}

ExpedientesCambios& ExpedientesCambios::compartido() {
  static auto* cambios =
      new ExpedientesCambios(plataforma::Reloj::sistema(), plataforma::Tareas::compartidas());
  return *cambios;
}

EspaciadorListas ExpedientesCambios::espaciador() const {
  std::lock_guard l(cerrojo_);
  return espaciador_;
}

GuardaBajasMasivas ExpedientesCambios::guarda() const {
  std::lock_guard l(cerrojo_);
  return guarda_;
}

ExpedientesCambios::Resultado ExpedientesCambios::calcular(
    const ApiCliente& api, const std::optional<HuellasExpedientesSync>& servidor, ArbolLocal& arbol,
    const plataforma::DominioArchivos& dominio) {
  Resultado resultado;
  if (!servidor || servidor->algoritmo != HuellaExpedientes::kAlgoritmo) return resultado;

  // The map is ordered by key: "orvel" comes before "reclamacion".
  for (const auto& [sistema, huella] : servidor->huellas) {
    if (!sistemaDesdeCodigo(sistema)) continue;

    const auto emitida = arbol.huellaEmitida(sistema);
    if (emitida && *emitida == huella) continue;

    const auto ahora = reloj_.marca();
    bool espaciada = false;
    std::optional<std::chrono::nanoseconds> reintentoTras;
    {
      std::lock_guard l(cerrojo_);
      const auto ultima = espaciador_.ultima.find(sistema);
      if (ultima != espaciador_.ultima.end() &&
          ahora < ultima->second + EspaciadorListas::kIntervalo) {
        espaciada = true;
        // One retry per system at a time: a later request finds it in `aplazadas`.
        if (espaciador_.aplazadas.insert(sistema).second) {
          reintentoTras = ultima->second + EspaciadorListas::kIntervalo - ahora;
        }
      } else {
        // Before the request, so that a failed one counts too.
        espaciador_.ultima[sistema] = ahora;
      }
    }
    if (espaciada) {
      if (reintentoTras) aplazar(sistema, *reintentoTras, dominio);
      continue;
    }

    std::vector<ExpedienteSync> lista;
    try {
      lista = api.arbolCompleto(sistema);
    } catch (...) {
      // Nothing to show for this system now; the next change request after
      // the spacing tries again.
      continue;
    }

    const auto emitidos = arbol.emitidos(sistema);
    const auto conocidos = arbol.conocidos(sistema);

    PlanExpedientesMac plan;
    {
      std::lock_guard l(cerrojo_);
      plan =
          ReconciliadorExpedientesMac::planear(sistema, emitidos, conocidos, lista, guarda_, ahora);
    }

    Entero renombres = 0;
    for (const auto& e : plan.altas) {
      resultado.actualizados.emplace_back(ItemArchivo::Clase::carpetaExpediente(
          e.radicado, e.nombre,
          sistemaPara(e.sistema ? std::optional<std::string_view>(*e.sistema) : std::nullopt,
                      e.radicado)));
      if (emitidos && emitidos->contains(e.radicado)) ++renombres;
    }
    for (const Entero radicado : plan.bajas) {
      resultado.eliminados.push_back(IdContenedor::deExpediente(radicado));
    }

    const auto altas = static_cast<Entero>(plan.altas.size());
    const auto bajas = static_cast<Entero>(plan.bajas.size());
    const Entero nuevos = altas - renombres;
    if (nuevos + bajas + renombres + plan.diferidas > 0) {
      informe_.sumar(nuevos, bajas, renombres, plan.diferidas);
    }

    // With withdrawals held back nothing is registered: the next computation
    // finds the fingerprints different again and plans the same withdrawal,
    // which lets the guard confirm it once its wait is over.
    if (plan.diferidas == 0) {
      resultado.registros.push_back({sistema, std::move(lista), plan.bajas});
    }

    RegistroDrive::arbol().defecto("expedientes '" + sistema + "': " + std::to_string(altas) +
                                   " a emitir, " + std::to_string(bajas) + " bajas, " +
                                   std::to_string(plan.diferidas) + " diferidas");
  }
  return resultado;
}

void ExpedientesCambios::aplazar(const std::string& sistema, std::chrono::nanoseconds espera,
                                 const plataforma::DominioArchivos& dominio) {
  espera = std::max(espera, std::chrono::nanoseconds::zero());
  tareas_.lanzar([this, sistema, espera, dominio] {
    reloj_.dormir(espera);
    {
      std::lock_guard l(cerrojo_);
      espaciador_.aplazadas.erase(sistema);
    }
    // Only a nudge: a failure to deliver it changes nothing here.
    try {
      if (const auto gestor = plataforma::GestorArchivos::para(dominio)) {
        gestor->signalEnumerator(plataforma::kIdConjuntoTrabajo);
      }
    } catch (...) {
    }
  });
}

}  // namespace quorvia
