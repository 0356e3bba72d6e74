// The injectable clock. Every wait on time in the system goes through it, so
// tests move time forward instead of sleeping.
#pragma once

#include <chrono>

namespace quorvia::plataforma {

class Reloj {
 public:
  using Instante = std::chrono::system_clock::time_point;
  virtual ~Reloj() = default;
  virtual Instante ahora() const = 0;
  // Blocks the calling thread for the given span (returns at once when it is not positive).
  virtual void dormir(std::chrono::nanoseconds duracion) = 0;
  void dormirHasta(Instante punto) { dormir(punto - ahora()); }

  // The real clock.
  static Reloj& sistema();
};

}  // namespace quorvia::plataforma
