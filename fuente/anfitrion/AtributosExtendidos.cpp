#include "anfitrion/AtributosExtendidos.h"

#include <cerrno>
#include <cstring>

namespace quorvia::anfitrion::atributos {

std::string nombres() {
  std::string lista;
  for (const char* n : {kEstado, kId}) lista.append(n, std::strlen(n) + 1);
  return lista;
}

std::string estado(const ItemReplica& item, ColaLocal::Fase fase, bool conflicto) {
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
  return item.enDisco && *item.enDisco == item.version.contentVersion ? "en-disco" : "en-la-nube";
}

int leer(const std::string& nombre, const ItemReplica& item, const ColaLocal& cola,
         std::string& valor) {
  if (nombre == kId) {
    valor = item.id;
    return 0;
  }
  if (nombre == kEstado) {
    const auto fase = cola.fase(item.id);
    valor = estado(item, fase.fase, fase.conflicto);
    return 0;
  }
  return ENOTSUP;
}

int escribir(const std::string& nombre) {
  return nombre == kEstado || nombre == kId ? EPERM : ENOTSUP;
}

}  // namespace quorvia::anfitrion::atributos
