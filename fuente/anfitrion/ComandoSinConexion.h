// `quorvia-anfitrion fijar|soltar|liberar RUTA…`: keeps paths of the drive
// available offline, lets them go, or evicts their cached contents now. Each
// is an extended attribute of the path (what `setfattr` does by hand), so it
// reaches the host that serves the drive and no other.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace quorvia::anfitrion {

// `orden`: "fijar", "soltar" or "liberar". 0 when every path took it; 1
// when one did not, or is not in a drive the running host serves (each
// said on `errores`); 3 when no host runs.
int comandoSinConexion(const std::string& orden, const std::vector<std::string>& rutas,
                       std::ostream& errores);

}  // namespace quorvia::anfitrion
