// "--vigilar": start checks, then the watcher's loop until the session goes.
#include "Cli/Constantes.h"
#include "Cli/Modos.h"
#include "Cli/Salida.h"
#include "Cli/Vigilante.h"
#include "Compartido/Sesion.h"

namespace quorvia::cli {

// Both start checks run before the watcher is built: the file manager for the domain and the
// stored key.
void vigilar() {
  auto gestor = plataforma::GestorArchivos::para(dominio());
  if (!gestor) fallar("SIN_DOMINIO", "el dominio no está registrado");
  if (!Sesion::leerClave()) {
    Vigilante::registro().error("vigilante: sin sesión al arrancar");
    fallar("SIN_SESION", "no hay credenciales del Drive");
  }
  Vigilante vigilante(
      plataforma::Reloj::sistema(), [] { return ApiCliente(); }, std::move(*gestor),
      [](const std::string& linea) { imprimir(linea); });
  // ejecutar returns only after a wait fails with ApiError::sinSesion, so reaching the next line
  // means the session is gone, and it is reported like a missing session at start.
  vigilante.ejecutar();
  fallar("SIN_SESION", "no hay credenciales del Drive");
}

}  // namespace quorvia::cli
