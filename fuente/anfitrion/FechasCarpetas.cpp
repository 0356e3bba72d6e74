/*
 * Keeps a strictly growing change time per folder inode behind one mutex. listada registers a
 * folder without a time, cambiada stamps only folders already registered, and fecha turns the
 * stored microseconds into a timespec.
 */
#include "anfitrion/FechasCarpetas.h"

#include <algorithm>

namespace quorvia::anfitrion {

FechasCarpetas::FechasCarpetas(const plataforma::Reloj& reloj) : reloj_(reloj) {}

void FechasCarpetas::listada(std::uint64_t inodo) {
  std::lock_guard l(m_);
  // try_emplace keeps the time a folder already has when it is listed again.
  carpetas_.try_emplace(inodo);
}

void FechasCarpetas::cambiada(std::uint64_t inodo) {
  const std::int64_t ahora = reloj_.ahora().time_since_epoch().count();
  std::lock_guard l(m_);
  const auto it = carpetas_.find(inodo);
  if (it == carpetas_.end()) return;
  // Two changes within one tick of the clock, or a clock set back, must
  // still give two times.
  it->second = it->second ? std::max(ahora, *it->second + 1) : ahora;
}

std::optional<timespec> FechasCarpetas::fecha(std::uint64_t inodo) const {
  std::lock_guard l(m_);
  const auto it = carpetas_.find(inodo);
  if (it == carpetas_.end() || !it->second) return std::nullopt;
  constexpr std::int64_t kMillon = 1000000;
  std::int64_t segundos = *it->second / kMillon;
  std::int64_t micros = *it->second % kMillon;
  // This is floor division for times before 1970: -1 µs becomes -1 s plus 999999 µs, so tv_nsec
  // stays within [0, 1e9).
  if (micros < 0) {
    micros += kMillon;
    segundos -= 1;
  }
  timespec t{};
  t.tv_sec = static_cast<time_t>(segundos);
  t.tv_nsec = static_cast<long>(micros * 1000);
  return t;
}

}  // namespace quorvia::anfitrion
