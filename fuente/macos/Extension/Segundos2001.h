// The snapshot's time form: seconds (with fraction) since 2001-01-01 00:00:00
// UTC, as a double. Kept to the millisecond: a double of seconds holds every
// millisecond of the clock's whole range closely enough to come back to the
// same one, so a snapshot read, written and read again keeps its instant
// (finer parts would drift by a few hundred nanoseconds at every save).
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "plataforma/reloj.h"

namespace quorvia::segundos2001 {

inline constexpr std::int64_t kMilisegundosHasta2001 = 978307200LL * 1000;
// The clock counts signed 64-bit nanoseconds from 1970 (about ±292 years).
inline constexpr std::int64_t kMilisegundosMaximos =
    std::numeric_limits<std::int64_t>::max() / 1'000'000;

// None for NaN, infinities and anything the clock cannot hold; refused
// before any conversion that could overflow.
inline std::optional<plataforma::Reloj::Instante> instante(double segundos) {
  using namespace std::chrono;
  if (!std::isfinite(segundos) || std::fabs(segundos) > 1e11) return std::nullopt;
  const std::int64_t desde1970 = std::llround(segundos * 1000.0) + kMilisegundosHasta2001;
  if (desde1970 > kMilisegundosMaximos || desde1970 < -kMilisegundosMaximos) return std::nullopt;
  return plataforma::Reloj::Instante(
      duration_cast<plataforma::Reloj::Instante::duration>(milliseconds(desde1970)));
}

// Cut to the millisecond (toward zero, so that every instant of the clock
// gives a number that `instante` takes back).
inline double segundos(plataforma::Reloj::Instante instante) {
  using namespace std::chrono;
  const auto desde1970 = duration_cast<milliseconds>(instante.time_since_epoch()).count();
  return static_cast<double>(desde1970 - kMilisegundosHasta2001) / 1000.0;
}

}  // namespace quorvia::segundos2001
