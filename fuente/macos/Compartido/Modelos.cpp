/*
 * Reads a document's updatedAt as its modification time, else the clock's current instant.
 */
#include "Compartido/Modelos.h"

#include "Compartido/Fechas.h"

namespace quorvia {

plataforma::Reloj::Instante DocumentoSync::fechaModificacion(const plataforma::Reloj& reloj) const {
  return FechasIso8601::leer(updatedAt).value_or(reloj.ahora());
}

}  // namespace quorvia
