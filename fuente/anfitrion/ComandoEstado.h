// `quorvia-anfitrion estado [--json]`: what the running host last wrote down
// about its domains, for a person or (with --json) for the desktop host.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>

#include "anfitrion/ArchivoEstado.h"

namespace quorvia::anfitrion {

// Exit status when no host is running.
inline constexpr int kSinAnfitrion = 3;

// What the command prints for a published status (none: no host running),
// with `ahora` in seconds since 1970. Returns the exit status.
int mostrarEstado(const std::optional<EstadoPublicado>& publicado, bool json, std::int64_t ahora,
                  std::ostream& salida);

// Reads the status file of this user's host and prints it.
int comandoEstado(bool json, std::ostream& salida);

}  // namespace quorvia::anfitrion
