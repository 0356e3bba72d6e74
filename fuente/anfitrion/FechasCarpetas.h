// The time the drive shows for a folder whose listing the kernel may keep.
// The kernel keeps such a listing while the folder's time stays the same: it
// reads the time again once the folder is invalidated, and drops the listing
// when the time moved. An invalidation alone is not enough: a listing read
// from the replica just before a change, and filed by the kernel only after
// that change's invalidation, would be served until the folder's next change.
// So a folder the replica says changed shows a time of its own from then on,
// another at every change.
#pragma once

#include <time.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "plataforma/reloj.h"

namespace quorvia::anfitrion {

class FechasCarpetas {
 public:
  explicit FechasCarpetas(const plataforma::Reloj& reloj = plataforma::Reloj::sistema());

  // The kernel may keep the listing of folder `inodo` from now on.
  void listada(std::uint64_t inodo);
  // What `inodo` lists changed: a folder the kernel may keep a listing of
  // takes a time unlike any it showed. Called before the kernel is told.
  void cambiada(std::uint64_t inodo);
  // The time `inodo` shows instead of its own, once it changed.
  std::optional<timespec> fecha(std::uint64_t inodo) const;

 private:
  const plataforma::Reloj& reloj_;
  mutable std::mutex m_;
  // Microseconds since 1970 of the last change, none before the first.
  std::unordered_map<std::uint64_t, std::optional<std::int64_t>> carpetas_;
};

}  // namespace quorvia::anfitrion
