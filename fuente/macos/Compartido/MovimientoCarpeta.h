// Server folders on the move: the body of a folder move request, the item
// identifier of a server folder, and which folders stay on the user's disk
// after the service deleted them because something inside still waits to be
// uploaded.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvia::MovimientoCarpeta {

// The JSON body, keys in sorted order, no white space: "carpetaId" (the
// destination parent folder or null), "carpetaDestino": "usuario" without a
// radicado or "expedienteRadicado" with one, and "nombre" when the name,
// trimmed of white space and line breaks, is not empty. "{}" when the body
// cannot be written (a name that is not UTF-8).
std::string cuerpo(std::optional<std::int64_t> radicado, std::optional<std::int64_t> carpetaId,
                   std::optional<std::string_view> nombre);

// "carp-{radicado}-{id}", with 0 for an absent radicado.
std::string identificador(std::int64_t id, std::optional<std::int64_t> radicado);

// A server folder as the change enumeration sees it: its id, its parent
// folder's id, and its identifier as the system knows it.
struct Carpeta {
  std::int64_t id = 0;
  std::optional<std::int64_t> madre;
  std::string viejo;
};

// The ids of the folders to keep: every folder whose identifier has pending
// items, and every ancestor of it that is in the list too.
std::set<std::int64_t> conservar(const std::vector<Carpeta>& carpetas,
                                 const std::function<bool(const std::string&)>& hayPendiente);

}  // namespace quorvia::MovimientoCarpeta
