// The drive's extended attributes: each item's status and identifier, read
// only, for people (`getfattr -d`) and file managers. Any other attribute
// is refused with ENOTSUP.
#pragma once

#include <string>

#include "anfitrion/ColaLocal.h"
#include "anfitrion/Replica.h"

namespace quorvia::anfitrion::atributos {

inline constexpr const char* kEstado = "user.quorvia.estado";
inline constexpr const char* kId = "user.quorvia.id";

// The names as `listxattr` gives them, each ending in a NUL.
std::string nombres();
// The value of `nombre` for `item` into `valor`; 0, or the errno.
int leer(const std::string& nombre, const ItemReplica& item, const ColaLocal& cola,
         std::string& valor);
// Setting or removing `nombre`: EPERM for the drive's own (they are read
// only), ENOTSUP for any other.
int escribir(const std::string& nombre);

// The status of an item in a word: "en-la-nube" (its contents are not on
// this disk), "en-disco" (they are, or the file is this disk's alone),
// "pendiente" (written, waiting to go up),
// "subiendo", "error" (an upload failed and will be tried again),
// "conflicto" (going up beside the document as a conflict copy).
std::string estado(const ItemReplica& item, ColaLocal::Fase fase, bool conflicto);

}  // namespace quorvia::anfitrion::atributos
