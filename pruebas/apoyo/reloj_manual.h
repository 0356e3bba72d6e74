// A clock that moves only when the test says so. Sleepers block until the
// clock reaches their wake-up time; tests can wait until a number of threads
// are asleep before moving it. The system clock can also be stepped alone, as
// an administrator or a time service does, while the steady one goes on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "plataforma/reloj.h"

namespace quorvia::pruebas {

class RelojManual : public plataforma::Reloj {
 public:
  // Starts at a fixed, arbitrary moment so runs are repeatable.
  RelojManual();
  Instante ahora() const override;
  Marca marca() const override;
  void dormir(std::chrono::nanoseconds duracion) override;

  // Time passes: both clocks move on.
  void avanzar(std::chrono::nanoseconds duracion);
  // The system clock is set forward or back by `salto`; no time passes.
  void saltar(std::chrono::nanoseconds salto);
  // Blocks until at least `n` threads sleep on this clock; false after a real-time limit.
  bool esperarDormidos(std::size_t n,
                       std::chrono::milliseconds limite = std::chrono::seconds(10)) const;
  // Blocks until `n` spans in all have been passed to dormir (the sleeper of
  // the last one is then asleep, or done when it was not positive); false
  // after a real-time limit. Unlike esperarDormidos, it tells a new sleep from
  // one that has not woken yet.
  bool esperarSiestas(std::size_t n,
                      std::chrono::milliseconds limite = std::chrono::seconds(10)) const;
  std::size_t dormidos() const;
  // Every span passed to dormir, in order.
  std::vector<std::chrono::nanoseconds> siestas() const;

 private:
  mutable std::mutex cerrojo_;
  mutable std::condition_variable cambio_;
  Instante ahora_;
  Marca marca_;
  std::size_t dormidos_ = 0;
  std::vector<std::chrono::nanoseconds> siestas_;
};

}  // namespace quorvia::pruebas
