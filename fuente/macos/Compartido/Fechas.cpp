#include "Compartido/Fechas.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace quorvia {

namespace {

using namespace std::chrono;
using Instante = plataforma::Reloj::Instante;

// The span of dates: every instant of years 0000-9999 in UTC. Both ends and
// every sum below are a few times 10^17 microseconds at most, far inside the
// signed 64-bit count.
constexpr Instante kPrimero = sys_days{year{0} / 1 / 1};
constexpr Instante kUltimo = Instante{sys_days{year{10000} / 1 / 1}} - microseconds{1};
constexpr sys_seconds k2001 = sys_days{year{2001} / 1 / 1};

// Reads exactly `n` digits at `pos`.
std::optional<int> digitos(std::string_view t, std::size_t& pos, std::size_t n) {
  if (pos + n > t.size()) return std::nullopt;
  int valor = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = t[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    valor = valor * 10 + (c - '0');
  }
  pos += n;
  return valor;
}

bool literal(std::string_view t, std::size_t& pos, char c) {
  if (pos >= t.size() || t[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::optional<FechasIso8601::Instante> FechasIso8601::leer(std::string_view t) {
  std::size_t p = 0;
  const auto anio = digitos(t, p, 4);
  if (!anio || !literal(t, p, '-')) return std::nullopt;
  const auto mes = digitos(t, p, 2);
  if (!mes || !literal(t, p, '-')) return std::nullopt;
  const auto dia = digitos(t, p, 2);
  if (!dia || !literal(t, p, 'T')) return std::nullopt;
  const auto hora = digitos(t, p, 2);
  if (!hora || !literal(t, p, ':')) return std::nullopt;
  const auto minuto = digitos(t, p, 2);
  if (!minuto || !literal(t, p, ':')) return std::nullopt;
  const auto segundo = digitos(t, p, 2);
  if (!segundo || !literal(t, p, '.')) return std::nullopt;

  // The fraction: at least one digit, of any length; the microsecond is the
  // finest the time type keeps.
  std::int64_t micros = 0;
  std::size_t cifras = 0;
  while (p < t.size() && t[p] >= '0' && t[p] <= '9') {
    if (cifras < 6) micros = micros * 10 + (t[p] - '0');
    ++cifras;
    ++p;
  }
  if (cifras == 0) return std::nullopt;
  for (std::size_t i = cifras; i < 6; ++i) micros *= 10;

  int desfase = 0;  // minutes east of UTC
  if (literal(t, p, 'Z')) {
  } else if (p < t.size() && (t[p] == '+' || t[p] == '-')) {
    const int signo = t[p] == '-' ? -1 : 1;
    ++p;
    const auto h = digitos(t, p, 2);
    if (!h || !literal(t, p, ':')) return std::nullopt;
    const auto m = digitos(t, p, 2);
    if (!m || *h > 23 || *m > 59) return std::nullopt;
    desfase = signo * (*h * 60 + *m);
  } else {
    return std::nullopt;
  }
  if (p != t.size()) return std::nullopt;

  const year_month_day fecha{year{*anio}, month{static_cast<unsigned>(*mes)},
                             day{static_cast<unsigned>(*dia)}};
  if (!fecha.ok() || *hora > 23 || *minuto > 59 || *segundo > 59) return std::nullopt;
  const Instante instante = Instante{sys_days{fecha}} + hours{*hora} + minutes{*minuto} +
                            seconds{*segundo} + microseconds{micros} - minutes{desfase};
  // A four-digit local time with an offset can fall just outside the
  // four-digit years of UTC, where it could not be written back.
  if (instante < kPrimero || instante > kUltimo) return std::nullopt;
  return instante;
}

std::string FechasIso8601::escribir(Instante instante) {
  const auto ms = floor<milliseconds>(std::clamp(instante, kPrimero, kUltimo));
  const auto dias = floor<days>(ms);
  const year_month_day fecha{dias};
  const hh_mm_ss<milliseconds> hora{ms - dias};
  char texto[40];
  std::snprintf(texto, sizeof texto, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(fecha.year()), static_cast<unsigned>(fecha.month()),
                static_cast<unsigned>(fecha.day()), static_cast<int>(hora.hours().count()),
                static_cast<int>(hora.minutes().count()), static_cast<int>(hora.seconds().count()),
                static_cast<int>(hora.subseconds().count()));
  return texto;
}

double FechasReferencia::segundosDesde2001(Instante instante) {
  // Whole seconds and the microseconds within the second apart: the whole
  // seconds of any instant are below 2^53 and so exact as a double, and the
  // sum is rounded once.
  // Split on the counts themselves: turning the whole seconds back into
  // microseconds would overflow at the ends of the type.
  const std::int64_t micros = instante.time_since_epoch().count();
  std::int64_t enteros = micros / 1'000'000;
  std::int64_t resto = micros % 1'000'000;
  if (resto < 0) {
    resto += 1'000'000;  // 0 to 999,999 microseconds
    --enteros;
  }
  const std::int64_t desde2001 = enteros - k2001.time_since_epoch().count();
  return static_cast<double>(desde2001) + static_cast<double>(resto) / 1e6;
}

std::optional<FechasReferencia::Instante> FechasReferencia::instanteDesde2001(double segundos) {
  // Compare as doubles before anything becomes an integer: the ends are whole
  // seconds, exact as doubles, and a NaN fails both comparisons.
  const double primero = static_cast<double>(floor<seconds>(kPrimero - k2001).count());
  const double trasUltimo = static_cast<double>(ceil<seconds>(kUltimo - k2001).count());
  if (!(segundos >= primero && segundos < trasUltimo)) return std::nullopt;
  const double enteros = std::floor(segundos);
  const auto micros = std::llround((segundos - enteros) * 1e6);  // the subtraction is exact
  const Instante instante =
      Instante{k2001} + seconds{static_cast<std::int64_t>(enteros)} + microseconds{micros};
  if (instante < kPrimero || instante > kUltimo) return std::nullopt;
  return instante;
}

}  // namespace quorvia
