// The root's items, from the root state: "1. Mis documentos" and
// "2. Procesos judiciales" always, "3. Carpetas compartidas" and
// "4. Reclamaciones" when present, in that order. No state of its own.
#pragma once

#include <vector>

#include "Compartido/ApiCliente.h"
#include "Extension/EstadoRaiz.h"
#include "Extension/ItemArchivo.h"

namespace quorvia {

namespace RaizDrive {

struct Cambios {
  std::vector<ItemArchivo> actualizados;
  std::vector<IdentificadorItem> eliminados;
};

// The items of a listing of the root. A probe that fails fails the listing
// (throws the probe's failure).
std::vector<ItemArchivo> items(const ApiCliente& api, EstadoRaiz& estado);
// The root's part of a change pass: shares absent report "compartidas" as
// deleted; failed probes are ignored; the claims folder is never reported
// deleted. Never throws.
Cambios cambios(const ApiCliente& api, EstadoRaiz& estado);

}  // namespace RaizDrive

}  // namespace quorvia
