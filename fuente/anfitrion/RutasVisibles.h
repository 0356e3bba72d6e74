// Where an item shows in the drive: its path from the domain's folder, made
// of the names the drive shows (not the service's), for the status a person
// reads.
#pragma once

#include <string>

#include "anfitrion/Replica.h"

namespace quorvia::anfitrion {

// "2. Procesos judiciales/120 Pérez contra Gómez/1. Documentos/informe.docx";
// "" for the root. An item or ancestor the replica no longer holds ends the
// walk: the path then starts at the highest one it still knows.
std::string rutaVisible(const Replica& replica, const std::string& id);

}  // namespace quorvia::anfitrion
