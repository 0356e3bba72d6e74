// The names the drive shows: the service allows names a file system does not
// (with "/" or NUL, ".", "..", empty, too long) and two items of one folder
// with the same name. Every item of a folder gets one name that is valid,
// stays inside its folder, differs from its siblings' and is the same on every
// listing of the same siblings, across restarts too.
#pragma once

#include <string>
#include <vector>

namespace quorvia::anfitrion {

// The longest name a Linux file system takes, in bytes.
inline constexpr std::size_t kLargoMaximoNombre = 255;

struct Hermano {
  std::string identificador;
  std::string nombre;  // as the service names it
  bool local = false;  // made in the drive and not on the service yet
};

// A valid single path component for one name: "/" and NUL become "-"; an
// empty name becomes "(sin nombre)", "." becomes "(punto)" and ".." becomes
// "(dos puntos)"; a name longer than 255 bytes is cut at a character boundary,
// keeping its extension.
std::string nombreValido(const std::string& nombre);

// `nombre` in at most `maximo` bytes: cut at a character boundary, keeping
// its extension unless that alone would take half of them.
std::string nombreRecortado(const std::string& nombre, std::size_t maximo);

// The visible name of every sibling, in the order given. Siblings whose valid
// names are equal are taken local items first (a file the user made keeps its
// path while the service's items come and go beside it: the document a lost
// answer made, before the retry tells which it is), then in identifier order
// (the shorter identifier first, then byte order: for the service's numbered
// identifiers, the order in which the items were made): the first keeps the
// name, the next ones become "name (2).ext", "name (3).ext"... skipping any
// name another sibling already has.
std::vector<std::string> nombresVisibles(const std::vector<Hermano>& hermanos);

}  // namespace quorvia::anfitrion
