// Names the host recognises or gives on its own: the temporary, lock and swap
// files editors write beside a document (they stay local and never reach the
// service), and the name of the copy kept when the user's edit and the
// service's crossed.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace quorvia::anfitrion {

// ".~lock.*#", "~$*", "*.swp", "*.swx", ".*.kate-swp", ".goutputstream-*",
// "4913", "*~", Emacs' "#*#" autosaves and ".#*" locks, LibreOffice's "lu*.tmp".
bool esTemporal(std::string_view nombre);

// "informe.docx" edited at 10:32 on 16 December 2026 (local time) gives
// "informe (conflicto local 2026-12-16 10-32).docx"; a name without an
// extension, or whose only dot starts it, takes the words at the end.
std::string nombreConflicto(std::string_view nombre, std::time_t cuando);

}  // namespace quorvia::anfitrion
