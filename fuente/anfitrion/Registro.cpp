#include "anfitrion/Registro.h"

namespace quorvia::anfitrion {

const plataforma::CanalRegistro& registro() {
  static const plataforma::CanalRegistro canal("com.quorvia.desktop.drive", "anfitrion");
  return canal;
}

}  // namespace quorvia::anfitrion
