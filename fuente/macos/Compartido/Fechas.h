// The one reader and writer of the internet date-times that travel on the
// wire and in anchors (read with a fraction of a second required, written in
// UTC with three digits of fraction and "Z"), and the exact conversions to and
// from the seconds since 2001-01-01 UTC that the snapshot file keeps.
//
// Every date these give lies in years 0000-9999 of UTC, the years a four-digit
// year can name; the time type (microseconds, see plataforma/reloj.h) holds
// them all exactly. A text or a number outside that span is not a date here:
// the readers answer none, and each caller applies its rule for an
// unreadable date.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "plataforma/reloj.h"

namespace quorvia {

struct FechasIso8601 {
  using Instante = plataforma::Reloj::Instante;
  // "2024-03-05T14:07:09.5Z", "2024-03-05T09:07:09.123-05:00"; none for any
  // other form and for an instant outside years 0000-9999 of UTC. Digits of
  // the fraction beyond the microsecond are dropped.
  static std::optional<Instante> leer(std::string_view texto);
  // "2024-03-05T14:07:09.500Z"; an instant outside years 0000-9999 is written
  // as the nearest end of that span.
  static std::string escribir(Instante instante);
};

struct FechasReferencia {
  using Instante = plataforma::Reloj::Instante;
  // Seconds (with fraction) since 2001-01-01T00:00:00Z, the nearest double.
  // Defined for every instant.
  static double segundosDesde2001(Instante instante);
  // The instant, to the nearest microsecond, of a count of seconds since
  // 2001-01-01T00:00:00Z; none for a value that is not finite or lies outside
  // years 0000-9999 of UTC. A value written by `segundosDesde2001` comes back
  // exactly for instants within about 272 years of 2001, and to within the
  // double's step (at most 31 microseconds in year 9999) beyond.
  static std::optional<Instante> instanteDesde2001(double segundos);
};

}  // namespace quorvia
