/*
 * Maps the two systems and the four sections to their wire codes and folder names, and back again.
 * The reverse lookups compare against the same codigo functions, so both directions stay in step.
 * sistemaPara decides an expedient's system from the service's text when it lower-cases into a
 * code, and otherwise from the radicado's range.
 */
#include "Compartido/Sistema.h"

namespace quorvia {

std::string_view codigo(Sistema sistema) {
  // With two enumerators, any value other than orvel is taken as reclamacion.
  return sistema == Sistema::orvel ? "orvel" : "reclamacion";
}

std::string_view nombreCarpeta(Sistema sistema) {
  return sistema == Sistema::orvel ? "2. Procesos judiciales" : "4. Reclamaciones";
}

std::optional<Sistema> sistemaDesdeCodigo(std::string_view texto) {
  for (const Sistema s : kSistemas) {
    if (codigo(s) == texto) return s;
  }
  return std::nullopt;
}

std::string_view codigo(Seccion seccion) {
  switch (seccion) {
    case Seccion::documentos:
      return "documentos";
    case Seccion::actuaciones:
      return "actuaciones";
    case Seccion::actuacionesJudiciales:
      return "actuaciones-judiciales";
    case Seccion::actuacionesPrejudiciales:
      return "actuaciones-prejudiciales";
  }
  // This is reached only for a value outside the four enumerators. None of the real codes is
  // empty, so "" never maps back to a section.
  return "";
}

std::string_view nombreCarpeta(Seccion seccion) {
  switch (seccion) {
    case Seccion::documentos:
      return "1. Documentos";
    case Seccion::actuaciones:
      return "2. Actuaciones";
    case Seccion::actuacionesJudiciales:
      return "2. Actuaciones Judiciales";
    case Seccion::actuacionesPrejudiciales:
      return "3. Actuaciones Prejudiciales";
  }
  return "";
}

// The match is exact and case-sensitive: "Documentos" gives none.
std::optional<Seccion> seccionDesdeCodigo(std::string_view texto) {
  for (const Seccion s : {Seccion::documentos, Seccion::actuaciones, Seccion::actuacionesJudiciales,
                          Seccion::actuacionesPrejudiciales}) {
    if (codigo(s) == texto) return s;
  }
  return std::nullopt;
}

Sistema sistemaPara(std::optional<std::string_view> nombre, std::int64_t radicado) {
  if (nombre) {
    // Only ASCII letters can lower-case into a system's code.
    std::string minusculas(*nombre);
    for (char& c : minusculas) {
      // Only A to Z are lowered, so "ORVEL" becomes "orvel" and matches, while text with accented
      // or other non-ASCII bytes stays unmatched.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (const auto sistema = sistemaDesdeCodigo(minusculas)) return *sistema;
  }
  // For example, 150000 gives reclamacion, while 99999, 200000 or a negative radicado gives orvel.
  return radicado >= 100000 && radicado < 200000 ? Sistema::reclamacion : Sistema::orvel;
}

}  // namespace quorvia
