/*
 * Turns a replica item and its upload-queue phase into attribute values, and turns an attribute
 * write or removal into an Orden rather than acting on it.
 */
#include "anfitrion/AtributosExtendidos.h"

#include <cerrno>
#include <cstring>

namespace quorvia::anfitrion::atributos {

std::string nombres() {
  std::string lista;
  // strlen + 1 copies each terminating NUL too; kLiberar is left out of the list since it is only
  // ever written.
  for (const char* n : {kEstado, kId, kSinConexion}) lista.append(n, std::strlen(n) + 1);
  return lista;
}

std::string estado(const ItemReplica& item, bool conservado, ColaLocal::Fase fase, bool conflicto) {
  if (item.carpeta && conservado) return "sin-conexion";
  if (item.carpeta) return item.listado ? "en-disco" : "en-la-nube";
  switch (fase) {
    case ColaLocal::Fase::enviando:
      return conflicto ? "conflicto" : "subiendo";
    case ColaLocal::Fase::reintento:
      return "error";
    case ColaLocal::Fase::esperando:
      return conflicto ? "conflicto" : "pendiente";
    case ColaLocal::Fase::ninguna:
      break;
  }
  // A file only this disk has (an editor's temporary) is on the disk.
  if (item.local) return "en-disco";
  // A file whose cached copy is missing, or is labelled with another content version (say enDisco
  // v3 against contentVersion v4), reads as in the cloud.
  if (!item.enDisco || *item.enDisco != item.version.contentVersion) return "en-la-nube";
  return conservado ? "sin-conexion" : "en-disco";
}

int leer(const std::string& nombre, const ItemReplica& item, bool conservado, const ColaLocal& cola,
         std::string& valor) {
  if (nombre == kId) {
    valor = item.id;
    return 0;
  }
  if (nombre == kEstado) {
    const auto fase = cola.fase(item.id);
    valor = estado(item, conservado, fase.fase, fase.conflicto);
    return 0;
  }
  if (nombre == kSinConexion) {
    valor.assign(1, conservado ? '1' : '0');
    return 0;
  }
  // kLiberar exists but has no value to read, hence ENODATA rather than ENOTSUP.
  return nombre == kLiberar ? ENODATA : ENOTSUP;
}

Orden escribir(const std::string& nombre, const std::optional<std::string>& valor) {
  Orden o;
  if (nombre == kSinConexion) {
    // Removing the attribute is the same as setting it to "0".
    if (!valor || *valor == "0") {
      o.fijar = false;
    } else if (*valor == "1") {
      o.fijar = true;
    } else {
      o.error = EINVAL;
    }
  } else if (nombre == kLiberar) {
    if (valor) {
      o.liberar = true;
    } else {
      o.error = ENODATA;
    }
  } else {
    o.error = nombre == kEstado || nombre == kId ? EPERM : ENOTSUP;
  }
  return o;
}

}  // namespace quorvia::anfitrion::atributos
