// A clock that moves only when the test says so. Sleepers block until the
// clock reaches their wake-up time; tests can wait until a number of threads
// are asleep before moving it.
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
  void dormir(std::chrono::nanoseconds duracion) override;

  void avanzar(std::chrono::nanoseconds duracion);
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
  std::size_t dormidos_ = 0;
  std::vector<std::chrono::nanoseconds> siestas_;
};

}  // namespace quorvia::pruebas
