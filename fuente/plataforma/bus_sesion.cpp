/*
 * Reports a session bus when the address variable is non-empty; otherwise it requires a socket
 * named "bus" in the runtime directory.
 */
#include "plataforma/bus_sesion.h"

#include <sys/stat.h>

#include <cstdlib>

#include "plataforma/ubicaciones.h"

namespace quorvia::plataforma {

bool hayBusDeSesion() {
  const char* direccion = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (direccion != nullptr && direccion[0] != '\0') return true;
  const auto ejecucion = Ubicaciones::ejecucion();
  if (!ejecucion) return false;
  struct stat estado {};
  const auto bus = *ejecucion / "bus";
  return ::stat(bus.c_str(), &estado) == 0 && S_ISSOCK(estado.st_mode);
}

}  // namespace quorvia::plataforma
