// A domain's status in words a person reads, as `quorvia-anfitrion estado`
// prints it: one heading line, then one indented line per transfer, the last
// change pass and the last error.
#pragma once

#include <cstdint>
#include <string>

#include "anfitrion/Estado.h"

namespace quorvia::anfitrion {

// `ahora`: seconds since 1970, what "hace 2 min" is counted from. Times of
// day are local time.
std::string estadoEnPalabras(const EstadoDominio& estado, std::int64_t ahora);

// "512 bytes", "12,5 MB", "40 MB": decimal units, one decimal at most.
std::string tamanoLegible(std::int64_t bytes);

}  // namespace quorvia::anfitrion
