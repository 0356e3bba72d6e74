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
  // would stop at 1677 and 2262. For times that are stored, shown or set
  // against the service's dates: the system clock may be stepped either way.
  using Instante = std::chrono::sys_time<std::chrono::microseconds>;
  // A reading of a clock that only moves forward, at a steady rate, whatever
  // is done to the system clock: for waits, spacings and ages measured within
  // the process. It means nothing outside it: never stored or shown.
  using Marca = std::chrono::steady_clock::time_point;

  virtual ~Reloj() = default;
  virtual Instante ahora() const = 0;
  virtual Marca marca() const = 0;
  // Blocks the calling thread for the given span (returns at once when it is
  // not positive), measured as marca() measures.
  virtual void dormir(std::chrono::nanoseconds duracion) = 0;
  // Blocks until marca() reaches `punto`.
  void dormirHasta(Marca punto);

  // The real clock.
  static Reloj& sistema();
};

}  // namespace quorvia::plataforma
