#include "plataforma/tareas.h"

namespace quorvia::plataforma {

// Bookkeeping, all under cerrojo_:
//   activas_  tasks queued or running; esperarTodas waits for it to reach 0
//             (esperarQuedan for it to reach a given figure). A
//             task that starts another one counts it before its own end is
//             counted, so the figure never drops to 0 in between.
//   libres_   threads waiting for work. A new task wakes one of them when there
//             are more waiting threads than queued tasks, else grows the pool.

Tareas::~Tareas() {
  esperarTodas();
  {
    std::lock_guard bloqueo(cerrojo_);
    parar_ = true;
  }
  hayTrabajo_.notify_all();
  for (auto& hilo : hilos_) hilo.join();
}

void Tareas::lanzar(std::function<void()> tarea) {
  std::unique_lock bloqueo(cerrojo_);
  cola_.push_back(std::move(tarea));
  ++activas_;
  if (cola_.size() <= libres_) {
    bloqueo.unlock();
    hayTrabajo_.notify_one();
    return;
  }
  try {
    hilos_.emplace_back([this] { trabajar(); });
  } catch (...) {
    // Without any thread the task would never run; with some, it waits its turn.
    if (hilos_.empty()) {
      cola_.pop_back();
      --activas_;
      throw;
    }
  }
}

void Tareas::esperarTodas() { esperarQuedan(0); }

void Tareas::esperarQuedan(std::size_t n) {
  std::unique_lock bloqueo(cerrojo_);
  sinTrabajo_.wait(bloqueo, [this, n] { return activas_ <= n; });
}

std::size_t Tareas::hilos() const {
  std::lock_guard bloqueo(cerrojo_);
  return hilos_.size();
}

Tareas& Tareas::compartidas() {
  // Never destroyed: its threads live as long as the process.
  static auto* instancia = new Tareas;
  return *instancia;
}

void Tareas::trabajar() {
  std::unique_lock bloqueo(cerrojo_);
  for (;;) {
    ++libres_;
    hayTrabajo_.wait(bloqueo, [this] { return !cola_.empty() || parar_; });
    --libres_;
    if (cola_.empty()) return;  // stopping
    auto tarea = std::move(cola_.front());
    cola_.pop_front();
    bloqueo.unlock();
    tarea();
    tarea = nullptr;  // release what it captured before counting it done
    bloqueo.lock();
    --activas_;
    sinTrabajo_.notify_all();
  }
}

}  // namespace quorvia::plataforma
