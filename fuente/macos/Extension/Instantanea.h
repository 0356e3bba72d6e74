// The persisted record of the local tree snapshot and its file form: compact
// JSON, integer-keyed maps as objects with decimal member names, the time of
// the last complete listing as seconds since 2001-01-01 UTC, optional values
// left out when absent.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Compartido/Modelos.h"
#include "plataforma/reloj.h"

namespace quorvia {

struct Instantanea {
  Entero formato = 1;
  std::string duenio;
  std::optional<plataforma::Reloj::Instante> completadaEn;
  std::optional<std::string> cursorCambios;
  std::map<Entero, ExpedienteListado> expedientes;
  std::map<Entero, CarpetaSync> carpetas;
  std::map<Entero, DocumentoSync> documentos;
  std::set<Entero> expedientesCargados;
  bool personalesCargados = false;
  std::optional<std::map<std::string, std::string>> huellas;
  std::optional<std::map<std::string, std::map<Entero, std::string>>> emitidos;
  std::optional<std::vector<std::string>> bajasPendientes;

  static Instantanea vacia(std::string duenio);
  bool operator==(const Instantanea&) const = default;
};

// The file form. `decodificarInstantanea` throws json::ErrorDecodificacion
// (naming the key) on anything that is not a whole, well-formed snapshot: a
// missing or mistyped required key, a member name of an integer-keyed map
// that is not a decimal integer, an integer out of the signed 64-bit range.
// It does not judge `formato` or `duenio`; the owner of the snapshot does.
// `completadaEn` is kept to the microsecond (see FechasReferencia).
std::string codificarInstantanea(const Instantanea& instantanea);
Instantanea decodificarInstantanea(std::string_view texto);

}  // namespace quorvia
