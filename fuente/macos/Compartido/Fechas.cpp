#include "Compartido/Fechas.h"

#include <chrono>
#include <cstdio>

namespace quorvia {

namespace {

using namespace std::chrono;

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

  // The fraction: at least one digit; nanoseconds are the finest kept.
  std::int64_t nanos = 0;
  std::size_t cifras = 0;
  while (p < t.size() && t[p] >= '0' && t[p] <= '9') {
    if (cifras < 9) nanos = nanos * 10 + (t[p] - '0');
    ++cifras;
    ++p;
  }
  if (cifras == 0) return std::nullopt;
  for (std::size_t i = cifras; i < 9; ++i) nanos *= 10;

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
  const auto instante = sys_days{fecha} + hours{*hora} + minutes{*minuto} + seconds{*segundo} +
                        nanoseconds{nanos} - minutes{desfase};
  return time_point_cast<Instante::duration>(instante);
}

std::string FechasIso8601::escribir(Instante instante) {
  const auto ms = floor<milliseconds>(instante);
  const auto dias = floor<days>(ms);
  const year_month_day fecha{dias};
  const hh_mm_ss<milliseconds> hora{ms - dias};
  char texto[40];
  std::snprintf(texto, sizeof texto, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(fecha.year()),
                static_cast<unsigned>(fecha.month()), static_cast<unsigned>(fecha.day()),
                static_cast<int>(hora.hours().count()), static_cast<int>(hora.minutes().count()),
                static_cast<int>(hora.seconds().count()), static_cast<int>(hora.subseconds().count()));
  return texto;
}

}  // namespace quorvia
