#include "plataforma/tareas.h"

namespace quorvia::plataforma {

// Bookkeeping, all under cerrojo_:
//   activas_  tasks queued or running; esperarTodas waits for it to reach 0
//             (esperarQuedan for it to reach a given figure). A
//             task that starts another one counts it before its own end is
//             counted, so the figure never drops to 0 in between.
//   libres_   threads waiting for work. A new task wakes one of them when there
//             are more waiting threads than queued tasks, else grows the pool
//             while the threads that count (all but those in an EsperaAjena)
//             are fewer than maximo_.
//   ajenas_   threads of this pool inside an EsperaAjena.

namespace {
// The pool whose thread this is, if any: EsperaAjena acts on it.
thread_local Tareas* tareasDelHilo = nullptr;
}  // namespace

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
    crecerSiHaceFalta();
  } catch (...) {
    // Without any thread the task would never run; with some, it waits its turn.
    if (hilos_.empty()) {
      cola_.pop_back();
      --activas_;
      throw;
    }
  }
}

void Tareas::crecerSiHaceFalta() {
  if (cola_.size() <= libres_ || hilos_.size() - ajenas_ >= maximo_) return;
  hilos_.emplace_back([this] { trabajar(); });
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

std::size_t Tareas::enEspera() const {
  std::lock_guard bloqueo(cerrojo_);
  return cola_.size();
}

Tareas& Tareas::compartidas() {
  // Never destroyed: its threads live as long as the process.
  static auto* instancia = new Tareas;
  return *instancia;
}

void Tareas::trabajar() {
  tareasDelHilo = this;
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

Tareas::EsperaAjena::EsperaAjena() : tareas_(tareasDelHilo) {
  if (tareas_ == nullptr) return;
  std::lock_guard bloqueo(tareas_->cerrojo_);
  ++tareas_->ajenas_;
  try {
    tareas_->crecerSiHaceFalta();
  } catch (...) {
    // No new thread now: the queued tasks keep their turn for the next free one.
  }
}

Tareas::EsperaAjena::~EsperaAjena() {
  if (tareas_ == nullptr) return;
  std::lock_guard bloqueo(tareas_->cerrojo_);
  --tareas_->ajenas_;
}

}  // namespace quorvia::plataforma
