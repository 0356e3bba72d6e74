// The drive's log channels, all under the subsystem "com.quorvia.desktop.drive".
#pragma once

#include "plataforma/registro.h"

namespace quorvia {

inline constexpr const char* kSubsistemaDrive = "com.quorvia.desktop.drive";

struct RegistroDrive {
  static const plataforma::CanalRegistro& cambios();
  static const plataforma::CanalRegistro& errores();
  // The pacing gate and the retry signal.
  static const plataforma::CanalRegistro& ritmo();
  // The local tree snapshot and the expedient reconciliation.
  static const plataforma::CanalRegistro& arbol();
};

}  // namespace quorvia
