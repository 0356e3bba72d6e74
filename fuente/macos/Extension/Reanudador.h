// Once a pause the service asked for (HTTP 429) is over, tells the system to
// retry what failed meanwhile: one error-resolved signal at a time for the
// whole process, covering every failure of the pause.
#pragma once

#include <mutex>

#include "Compartido/Ritmo429.h"
#include "plataforma/dominios.h"
#include "plataforma/error_plataforma.h"
#include "plataforma/reloj.h"
#include "plataforma/tareas.h"

namespace quorvia {

class Reanudador {
 public:
  // `compuerta` is the gate whose pause is waited out; the signal tasks run on `tareas`.
  Reanudador(Compuerta429& compuerta, plataforma::Reloj& reloj, plataforma::Tareas& tareas);

  // The process's instance: the shared gate, the real clock and the shared tasks.
  static Reanudador& compartido();

  // Waits `tras` seconds (at least 1), then until the gate's pause is over,
  // and signals `error` as resolved to the system for `dominio`. Returns at
  // once while another signal is on its way: that one covers this error too.
  // Blocks the calling thread; never throws.
  void programar(double tras, const plataforma::ErrorPlataforma& error,
                 const plataforma::DominioArchivos& dominio);

  // True while a signal is scheduled.
  bool pendiente() const;
  plataforma::Tareas& tareas() const { return tareas_; }

 private:
  Compuerta429& compuerta_;
  plataforma::Reloj& reloj_;
  plataforma::Tareas& tareas_;
  mutable std::mutex cerrojo_;
  bool pendiente_ = false;
};

}  // namespace quorvia
