/*
 * Hands out the drive's four log channels, each created on its first call and kept for the life of
 * the process.
 */
#include "Compartido/RegistroDrive.h"

namespace quorvia {

const plataforma::CanalRegistro& RegistroDrive::cambios() {
  // The channel is allocated and never deleted, so the returned reference stays valid even while
  // statics are destroyed at exit.
  static const auto* canal = new plataforma::CanalRegistro(kSubsistemaDrive, "cambios");
  return *canal;
}

const plataforma::CanalRegistro& RegistroDrive::errores() {
  static const auto* canal = new plataforma::CanalRegistro(kSubsistemaDrive, "errores");
  return *canal;
}

const plataforma::CanalRegistro& RegistroDrive::ritmo() {
  static const auto* canal = new plataforma::CanalRegistro(kSubsistemaDrive, "ritmo-429");
  return *canal;
}

const plataforma::CanalRegistro& RegistroDrive::arbol() {
  static const auto* canal = new plataforma::CanalRegistro(kSubsistemaDrive, "arbol");
  return *canal;
}

}  // namespace quorvia
