// The injectable clock. Every wait on time in the system goes through it, so
// tests move time forward instead of sleeping.
#pragma once

#include <chrono>

namespace quorvia::plataforma {

class Reloj {
 public:
  // Microseconds of the system clock since 1970 in a signed 64-bit count:
  // about 292,000 years either way, so every date a four-digit year names
  // (the service's dates run to 9999-12-31) is one exact instant. Nanoseconds
  // would stop at 1677 and 2262.
  using Instante = std::chrono::sys_time<std::chrono::microseconds>;
  virtual ~Reloj() = default;
  virtual Instante ahora() const = 0;
  // Blocks the calling thread for the given span (returns at once when it is not positive).
  virtual void dormir(std::chrono::nanoseconds duracion) = 0;
  // Blocks until `punto`; a point further away than a span of nanoseconds can
  // say waits that longest span.
  void dormirHasta(Instante punto);

  // The real clock.
  static Reloj& sistema();
};

}  // namespace quorvia::plataforma
