// Expedient fingerprints, the reconciliation plan with its mass-deletion
// guard, and the reconciliation counters reported to the service.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Compartido/Modelos.h"
#include "plataforma/reloj.h"

namespace quorvia {

struct HuellaExpedientes {
  // Fingerprint algorithm 1: sorted "radicado\tsistema\tnombre" lines, SHA-256,
  // the first 16 bytes in lower-case hexadecimal.
  static std::string de(const std::vector<ExpedienteSync>& expedientes);
  static constexpr Entero kAlgoritmo = 1;
};

// Holds back a massive withdrawal until the same set has been reported for
// 120 s, measured on the steady clock.
class GuardaBajasMasivas {
 public:
  using Marca = plataforma::Reloj::Marca;
  struct Pendiente {
    std::string firma;
    Marca desde;
    bool operator==(const Pendiente&) const = default;
  };

  bool confirmar(const std::string& sistema, const std::vector<Entero>& radicados, Marca ahora);
  // "1,2,3": the radicados sorted ascending, joined with ",".
  static std::string firma(std::vector<Entero> radicados);

  std::map<std::string, Pendiente> pendientes;
};

struct PlanExpedientesMac {
  std::vector<ExpedienteSync> altas;
  std::vector<Entero> bajas;
  Entero diferidas = 0;
};

struct ReconciliadorExpedientesMac {
  static PlanExpedientesMac planear(const std::string& sistema,
                                    const std::optional<std::map<Entero, std::string>>& emitidos,
                                    const std::set<Entero>& conocidos,
                                    const std::vector<ExpedienteSync>& servidor,
                                    GuardaBajasMasivas& guarda, GuardaBajasMasivas::Marca ahora);
};

// Counters of expedient folders emitted, withdrawn, renamed and deferred since
// the last report; the report travels with the next change-feed request.
class InformeReconciliacion {
 public:
  static InformeReconciliacion& compartido();

  void sumar(Entero altas, Entero bajas, Entero renombres, Entero diferidas);
  // "plataforma=mac;altas=…;bajas=…;renombres=…;diferidas=…" and the counters
  // back to 0, in one hold of the lock; none while nothing was counted.
  std::optional<std::string> tomar();

 private:
  std::mutex cerrojo;
  Entero altas = 0;
  Entero bajas = 0;
  Entero renombres = 0;
  Entero diferidas = 0;
};

}  // namespace quorvia
