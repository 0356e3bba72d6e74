// What item creation and modification share: where a new item may go, which
// names the drive accepts from the user, and the error a change hands to the
// system.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "Compartido/Modelos.h"
#include "plataforma/dominios.h"
#include "plataforma/error_plataforma.h"

namespace quorvia {

// The place a new item goes on the service.
struct DestinoCreacion {
  // The expedient; none for the user's own documents.
  std::optional<Entero> radicado;
  // The server folder; none for the top level of the place.
  std::optional<Entero> carpetaId;
  bool operator==(const DestinoCreacion&) const = default;
};

// Where an item whose parent is `para` goes: "mis-documentos", the documents
// section of an expedient, or a server folder. None for every other container
// (the root, systems, expedients, the other sections, shares, documents).
std::optional<DestinoCreacion> destino(std::string_view para);

// The longest name the drive sends, in UTF-8 bytes: what every common file
// system holds in one path component.
inline constexpr std::size_t kLargoMaximoNombre = 255;

// Why the service must not be given `nombre` as an item's name, in words for
// the user; none when the name is acceptable. Refused: the empty name, "."
// and "..", text that is not UTF-8, "/", control characters (C0, DEL, C1) and
// names longer than kLargoMaximoNombre bytes.
std::optional<std::string> motivoNombreInvalido(std::string_view nombre);
// Throws the feature-unsupported refusal with that reason when the name is refused.
void exigirNombreValido(std::string_view nombre);

// The error a creation or modification hands to its handler: the drive's own
// refusal (Cocoa feature-unsupported, 3328) as it is, so the system does not
// take it for a service that did not answer and retry; every other failure
// translated by ErroresSistema::traducir.
plataforma::ErrorPlataforma errorDeCambio(std::exception_ptr error,
                                          const plataforma::DominioArchivos& dominio);

}  // namespace quorvia
