/*
 * Computes the expedient-list fingerprint, plans which expedient folders to emit and withdraw for
 * one system, and counts reconciliation results for reporting. planear compares the server list
 * with what was emitted before, or with the known radicados when there is no emission record. It
 * hands large withdrawals to GuardaBajasMasivas, whose per-system pending map must persist between
 * calls for the 120 s wait to elapse. InformeReconciliacion is one process-wide set of counters,
 * added to by sumar and drained by tomar under the same mutex.
 */
#include "Compartido/ExpedientesHuella.h"

#include <algorithm>
#include <chrono>

#include "plataforma/cripto.h"
#include "plataforma/utf8.h"

namespace quorvia {

namespace {

// Stable, so entries with equal radicado keep their input order in the fingerprint text and in
// plan.altas.
std::vector<ExpedienteSync> ordenadosPorRadicado(std::vector<ExpedienteSync> lista) {
  std::stable_sort(lista.begin(), lista.end(),
                   [](const auto& a, const auto& b) { return a.radicado < b.radicado; });
  return lista;
}

}  // namespace

std::string HuellaExpedientes::de(const std::vector<ExpedienteSync>& expedientes) {
  std::string texto;
  bool primera = true;
  for (const auto& e : ordenadosPorRadicado(expedientes)) {
    if (!primera) texto += '\n';
    primera = false;
    texto += std::to_string(e.radicado);
    texto += '\t';
    // Lowered as Unicode does, as the service does: "RECLAMACIÓN" is "reclamación".
    texto += plataforma::minusculasUnicode(e.sistema.value_or("orvel"));
    texto += '\t';
    texto += e.nombre;
  }
  // 32 hex characters, the first 16 bytes of the digest.
  return plataforma::hexadecimal(plataforma::sha256(texto)).substr(0, 32);
}

std::string GuardaBajasMasivas::firma(std::vector<Entero> radicados) {
  std::sort(radicados.begin(), radicados.end());
  std::string texto;
  for (std::size_t i = 0; i < radicados.size(); ++i) {
    if (i > 0) texto += ',';
    texto += std::to_string(radicados[i]);
  }
  return texto;
}

bool GuardaBajasMasivas::confirmar(const std::string& sistema, const std::vector<Entero>& radicados,
                                   Marca ahora) {
  const std::string nueva = firma(radicados);
  const auto it = pendientes.find(sistema);
  // The same set is confirmed only once 120 s have passed since it was first seen: seen at t=0, a
  // call at t=119 gives false, and one at t=120 gives true and drops the entry. A different set
  // restarts the wait.
  if (it != pendientes.end() && it->second.firma == nueva) {
    if (ahora - it->second.desde >= std::chrono::seconds(120)) {
      pendientes.erase(it);
      return true;
    }
    return false;
  }
  pendientes[sistema] = Pendiente{nueva, ahora};
  return false;
}

PlanExpedientesMac ReconciliadorExpedientesMac::planear(
    const std::string& sistema, const std::optional<std::map<Entero, std::string>>& emitidos,
    const std::set<Entero>& conocidos, const std::vector<ExpedienteSync>& servidor,
    GuardaBajasMasivas& guarda, GuardaBajasMasivas::Marca ahora) {
  std::set<Entero> enServidor;
  for (const auto& e : servidor) enServidor.insert(e.radicado);

  std::map<Entero, std::string> previo;
  if (emitidos) {
    previo = *emitidos;
  } else {
    for (const Entero r : conocidos) previo[r] = "";
  }

  PlanExpedientesMac plan;
  for (const auto& e : ordenadosPorRadicado(servidor)) {
    const auto anterior = previo.find(e.radicado);
    // Without an emission record, every server expedient is emitted; otherwise only new radicados
    // or ones whose name changed are emitted.
    if (!emitidos || previo.empty() || anterior == previo.end() || anterior->second != e.nombre) {
      plan.altas.push_back(e);
    }
  }
  for (const auto& [radicado, nombre] : previo) {
    if (!enServidor.contains(radicado)) plan.bajas.push_back(radicado);
  }
  // `previo` is ordered, so `bajas` already ascends.

  const auto n = static_cast<std::size_t>(plan.bajas.size());
  // A withdrawal is massive at 21 or more removals that exceed half the previous list: 21 of 30 is
  // held back, while 21 of 50 goes through and clears any pending set.
  if (n >= 21 && previo.size() < 2 * n) {
    if (!guarda.confirmar(sistema, plan.bajas, ahora)) {
      plan.diferidas = static_cast<Entero>(n);
      plan.bajas.clear();
    }
    return plan;
  }
  guarda.pendientes.erase(sistema);
  return plan;
}

InformeReconciliacion& InformeReconciliacion::compartido() {
  // Allocated once and never destroyed, so it stays usable while other statics are torn down.
  static auto* informe = new InformeReconciliacion();
  return *informe;
}

void InformeReconciliacion::sumar(Entero a, Entero b, Entero r, Entero d) {
  std::lock_guard l(cerrojo);
  altas += a;
  bajas += b;
  renombres += r;
  diferidas += d;
}

std::optional<std::string> InformeReconciliacion::tomar() {
  std::lock_guard l(cerrojo);
  if (altas + bajas + renombres + diferidas < 1) return std::nullopt;
  std::string texto = "plataforma=mac;altas=" + std::to_string(altas) +
                      ";bajas=" + std::to_string(bajas) + ";renombres=" + std::to_string(renombres) +
                      ";diferidas=" + std::to_string(diferidas);
  // Reset while still holding the lock, so no sumar call can land between formatting and reset and
  // be lost.
  altas = bajas = renombres = diferidas = 0;
  return texto;
}

}  // namespace quorvia
