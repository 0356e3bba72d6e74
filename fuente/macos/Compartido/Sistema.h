// The two systems an expedient belongs to and the four sections of an
// expedient, with their wire codes and the names of their fixed folders.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvia {

enum class Sistema { orvel, reclamacion };
inline constexpr std::array<Sistema, 2> kSistemas = {Sistema::orvel, Sistema::reclamacion};

enum class Seccion { documentos, actuaciones, actuacionesJudiciales, actuacionesPrejudiciales };

// "orvel", "reclamacion"
std::string_view codigo(Sistema sistema);
// "2. Procesos judiciales", "4. Reclamaciones"
std::string_view nombreCarpeta(Sistema sistema);
// Exactly one of the codes (case-sensitive); none otherwise.
std::optional<Sistema> sistemaDesdeCodigo(std::string_view codigo);

// "documentos", "actuaciones", "actuaciones-judiciales", "actuaciones-prejudiciales"
std::string_view codigo(Seccion seccion);
// "1. Documentos", "2. Actuaciones", "2. Actuaciones Judiciales", "3. Actuaciones Prejudiciales"
std::string_view nombreCarpeta(Seccion seccion);
std::optional<Seccion> seccionDesdeCodigo(std::string_view codigo);

// The system of an expedient whose text from the service may be missing or
// unfamiliar: the text in any letter case when it names a system, otherwise
// by the radicado's range (100000 to 199999 are claims).
Sistema sistemaPara(std::optional<std::string_view> nombre, std::int64_t radicado);

}  // namespace quorvia
