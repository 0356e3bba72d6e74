// Turns a change of the service's expedient fingerprints into changes of the
// expedient folders under "2. Procesos judiciales" and "4. Reclamaciones":
// folders to add or rename, folders to withdraw, and what the caller registers
// in the snapshot once the system has taken them. A system's full list is
// fetched only when its fingerprint changed, at most once every 2 seconds.
//
// A serialised object: one mutex guards the mass-deletion guard and the
// spacing state. It is never held while the full list is fetched, while the
// snapshot is read, or while a delayed retry sleeps; meanwhile another
// computation or a retry may change the spacing state, and the guard changes
// only inside the planner.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Compartido/ApiCliente.h"
#include "Compartido/EspaciadorListas.h"
#include "Compartido/ExpedientesHuella.h"
#include "Compartido/Modelos.h"
#include "Extension/ArbolLocal.h"
#include "Extension/ItemArchivo.h"
#include "plataforma/dominios.h"
#include "plataforma/reloj.h"
#include "plataforma/tareas.h"

namespace quorvia {

class ExpedientesCambios {
 public:
  // What the caller must register for one system after handing the changes over.
  struct Registro {
    std::string sistema;
    std::vector<ExpedienteSync> lista;
    std::vector<Entero> bajas;
    bool operator==(const Registro&) const = default;
  };

  struct Resultado {
    // Expedient folders to report as added or changed.
    std::vector<ItemArchivo> actualizados;
    // Expedient folders to report as deleted ("exp-{radicado}").
    std::vector<plataforma::IdentificadorItem> eliminados;
    // In order, for ArbolLocal::registrarEmitidos.
    std::vector<Registro> registros;
  };

  // Delayed retries run on `tareas`; `informe` receives the counters.
  ExpedientesCambios(plataforma::Reloj& reloj, plataforma::Tareas& tareas,
                     InformeReconciliacion& informe = InformeReconciliacion::compartido());
  ExpedientesCambios(const ExpedientesCambios&) = delete;
  ExpedientesCambios& operator=(const ExpedientesCambios&) = delete;

  // The process's instance: the real clock and the shared tasks.
  static ExpedientesCambios& compartido();

  // The expedient folder changes for the fingerprints `servidor` of the latest
  // change-feed page. Never throws: a system that cannot be processed (its
  // list could not be fetched) contributes nothing.
  Resultado calcular(const ApiCliente& api, const std::optional<HuellasExpedientesSync>& servidor,
                     ArbolLocal& arbol, const plataforma::DominioArchivos& dominio);

  // Copies, for inspection.
  EspaciadorListas espaciador() const;
  GuardaBajasMasivas guarda() const;

 private:
  // Once `espera` is over, lets the system know so that the change
  // enumeration runs again for a system whose fetch was held back.
  void aplazar(const std::string& sistema, std::chrono::nanoseconds espera,
               const plataforma::DominioArchivos& dominio);

  plataforma::Reloj& reloj_;
  plataforma::Tareas& tareas_;
  InformeReconciliacion& informe_;

  mutable std::mutex cerrojo_;
  GuardaBajasMasivas guarda_;
  EspaciadorListas espaciador_;
};

}  // namespace quorvia
