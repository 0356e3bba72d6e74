// The host's log channel: the drive's subsystem, category "anfitrion".
#pragma once

#include "plataforma/registro.h"

namespace quorvia::anfitrion {

const plataforma::CanalRegistro& registro();

}  // namespace quorvia::anfitrion
