// The drive's extended attributes, for people (`getfattr -d`, `setfattr`)
// and file managers: each item's status and identifier, read only; whether
// it is kept available offline ("1" or "0"), which setting or removing
// changes; and, written only, a request to evict its cached contents now.
// Any other attribute is refused with ENOTSUP.
#pragma once

#include <optional>
#include <string>

#include "anfitrion/ColaLocal.h"
#include "anfitrion/Replica.h"

namespace quorvia::anfitrion::atributos {

inline constexpr const char* kEstado = "user.quorvia.estado";
inline constexpr const char* kId = "user.quorvia.id";
inline constexpr const char* kSinConexion = "user.quorvia.sinconexion";
inline constexpr const char* kLiberar = "user.quorvia.liberar";

// The names as `listxattr` gives them, each ending in a NUL.
std::string nombres();
// The value of `nombre` for `item` (`conservado`: kept offline) into
// `valor`; 0, or the errno.
int leer(const std::string& nombre, const ItemReplica& item, bool conservado, const ColaLocal& cola,
         std::string& valor);
// What setting `nombre` to `valor` (none: removing it) asks for.
struct Orden {
  int error = 0;              // when it asks for nothing: EPERM, ENOTSUP, EINVAL
  std::optional<bool> fijar;  // keep offline, or let go
  bool liberar = false;       // evict the cached contents now
};
Orden escribir(const std::string& nombre, const std::optional<std::string>& valor);

// The status of an item in a word: "en-la-nube" (its contents are not on
// this disk), "en-disco" (they are, or the file is this disk's alone),
// "pendiente" (written, waiting to go up),
// "subiendo", "error" (an upload failed and will be tried again),
// "conflicto" (going up beside the document as a conflict copy),
// "sin-conexion" (kept offline: on the disk, and kept there).
std::string estado(const ItemReplica& item, bool conservado, ColaLocal::Fase fase, bool conflicto);

}  // namespace quorvia::anfitrion::atributos
