// What the benchmarks that mount the drive share: a private home whose
// cache, plug-in and trusted CA are the build's and the service double's, and
// the App Group keys and stored session of the double's user.
#pragma once

#include "Compartido/Sesion.h"
#include "apoyo/entorno_temporal.h"
#include "plataforma/preferencias.h"
#include "servicio_doble.h"

namespace quorvia::rendimiento {

// False when the session could not be stored.
inline bool conectarConElDoble(pruebas::EntornoTemporal& entorno, pruebas::ServicioDoble& doble) {
  entorno.poner("XDG_CACHE_HOME", (entorno.raiz() / "cache").string());
  entorno.poner(
      "QUORVIA_EXTENSION",
      (pruebas::directorioConstruccion() / "lib" / "quorvia" / "OrvelDriveExtension.so").string());
  entorno.poner("QUORVIA_CA_ADICIONAL", doble.archivoCA().string());
  auto grupo = plataforma::Preferencias::grupo();
  grupo.poner("subdominio", "acme");
  grupo.poner("correo", "ana@acme.test");
  grupo.poner("dominioBase", doble.dominioBase());
  return Sesion::guardarClave("secreto") == 0;
}

}  // namespace quorvia::rendimiento
