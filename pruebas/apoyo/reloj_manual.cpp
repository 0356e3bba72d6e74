/*
 * Keeps a system time and a steady mark under one mutex, with one condition variable that every
 * change notifies. Sleepers, and tests waiting for sleepers or for recorded spans, all share that
 * variable. avanzar moves both values and releases sleepers whose target mark is reached, while
 * saltar moves only the system time and wakes no one.
 */
#include "apoyo/reloj_manual.h"

namespace quorvia::pruebas {

RelojManual::RelojManual()
    : ahora_(std::chrono::sys_days{std::chrono::year{2026} / 1 / 15} + std::chrono::hours(9)),
      marca_(std::chrono::hours(1000)) {}

RelojManual::Instante RelojManual::ahora() const {
  std::lock_guard l(cerrojo_);
  return ahora_;
}

RelojManual::Marca RelojManual::marca() const {
  std::lock_guard l(cerrojo_);
  return marca_;
}

void RelojManual::dormir(std::chrono::nanoseconds duracion) {
  std::unique_lock l(cerrojo_);
  siestas_.push_back(duracion);
  cambio_.notify_all();
  // Every call is recorded, but a zero or negative span returns at once and is never counted as
  // asleep.
  if (duracion <= std::chrono::nanoseconds::zero()) return;
  const auto despertar = marca_ + duracion;
  ++dormidos_;
  cambio_.notify_all();
  // The target is fixed against the mark: at mark M, dormir(5s) waits for M+5s, so avanzar(3s) and
  // then avanzar(2s) release it, while saltar never does.
  cambio_.wait(l, [&] { return marca_ >= despertar; });
  --dormidos_;
  cambio_.notify_all();
}

void RelojManual::avanzar(std::chrono::nanoseconds duracion) {
  std::lock_guard l(cerrojo_);
  // The span is converted to the system time's own duration type, and the mark adds it unchanged.
  ahora_ += std::chrono::duration_cast<Instante::duration>(duracion);
  marca_ += duracion;
  cambio_.notify_all();
}

void RelojManual::saltar(std::chrono::nanoseconds salto) {
  std::lock_guard l(cerrojo_);
  ahora_ += std::chrono::duration_cast<Instante::duration>(salto);
}

bool RelojManual::esperarDormidos(std::size_t n, std::chrono::milliseconds limite) const {
  std::unique_lock l(cerrojo_);
  return cambio_.wait_for(l, limite, [&] { return dormidos_ >= n; });
}

bool RelojManual::esperarSiestas(std::size_t n, std::chrono::milliseconds limite) const {
  std::unique_lock l(cerrojo_);
  return cambio_.wait_for(l, limite, [&] { return siestas_.size() >= n; });
}

std::size_t RelojManual::dormidos() const {
  std::lock_guard l(cerrojo_);
  return dormidos_;
}

std::vector<std::chrono::nanoseconds> RelojManual::siestas() const {
  std::lock_guard l(cerrojo_);
  return siestas_;
}

}  // namespace quorvia::pruebas
