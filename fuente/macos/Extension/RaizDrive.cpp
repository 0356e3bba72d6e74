/*
 * Builds the root's entries: the two fixed folders first, then the shares folder and the claims
 * folder according to the probes on EstadoRaiz. Both functions probe shares first, passing the
 * clock's current mark, and then claims. items turns a failed probe into a thrown exception, while
 * cambios sorts each outcome into updated or deleted entries.
 */
#include "Extension/RaizDrive.h"

#include <exception>

namespace quorvia::RaizDrive {

namespace {

using Clase = ItemArchivo::Clase;

std::vector<ItemArchivo> fijos() {
  std::vector<ItemArchivo> items;
  items.emplace_back(Clase::carpetaMisDocumentos());
  items.emplace_back(Clase::carpetaSistema(Sistema::orvel));
  return items;
}

}  // namespace

std::vector<ItemArchivo> items(const ApiCliente& api, EstadoRaiz& estado) {
  std::vector<ItemArchivo> resultado = fijos();
  const SondaRaiz compartidas = estado.tieneCompartidas(api, estado.reloj().marca());
  if (compartidas.caso == SondaRaiz::Caso::fallo) std::rethrow_exception(compartidas.error);
  if (compartidas.caso == SondaRaiz::Caso::presente) {
    resultado.emplace_back(Clase::carpetaCompartidasRaiz());
  }
  const SondaRaiz reclamaciones = estado.tieneReclamaciones(api);
  if (reclamaciones.caso == SondaRaiz::Caso::fallo) std::rethrow_exception(reclamaciones.error);
  if (reclamaciones.caso == SondaRaiz::Caso::presente) {
    resultado.emplace_back(Clase::carpetaSistema(Sistema::reclamacion));
  }
  return resultado;
}

Cambios cambios(const ApiCliente& api, EstadoRaiz& estado) {
  // The fixed folders are reported as updated in every pass. An entry is marked deleted only when
  // the shares probe says absent.
  Cambios resultado{fijos(), {}};
  switch (estado.tieneCompartidas(api, estado.reloj().marca()).caso) {
    case SondaRaiz::Caso::presente:
      resultado.actualizados.emplace_back(Clase::carpetaCompartidasRaiz());
      break;
    case SondaRaiz::Caso::ausente:
      resultado.eliminados.emplace_back(kIdCompartidas);
      break;
    // A failed probe leaves the shares folder out of both lists, so the system keeps whatever it
    // last had.
    case SondaRaiz::Caso::fallo:
      break;
  }
  // The claims folder is never reported deleted: a refused or failed probe must
  // not make the system drop a folder it shows.
  if (estado.tieneReclamaciones(api).caso == SondaRaiz::Caso::presente) {
    resultado.actualizados.emplace_back(Clase::carpetaSistema(Sistema::reclamacion));
  }
  return resultado;
}

}  // namespace quorvia::RaizDrive
