// When each system's full expedient list was last asked for, and which
// systems already have a delayed retry on its way: a changed fingerprint
// never fetches a system's whole list more than once every 2 seconds.
#pragma once

#include <chrono>
#include <map>
#include <set>
#include <string>

#include "plataforma/reloj.h"

namespace quorvia {

struct EspaciadorListas {
  static constexpr std::chrono::seconds kIntervalo{2};

  // System key → when its full list was last requested (failed requests
  // count), on the steady clock.
  std::map<std::string, plataforma::Reloj::Marca> ultima;
  // Systems for which a delayed retry is scheduled.
  std::set<std::string> aplazadas;

  bool operator==(const EspaciadorListas&) const = default;
};

}  // namespace quorvia
