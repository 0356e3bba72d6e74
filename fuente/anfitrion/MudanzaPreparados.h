// Staging copies kept by earlier versions of the host under the cache
// folder (CACHE/quorvia/preparados/<domain>/): they hold the user's unsent
// bytes, so at start they move to where staging copies live now, and the
// pending changes that name them are rewritten in one transaction. A host
// stopped at any step finishes the move at its next start; once the old
// folder is gone there is nothing left to do.
#pragma once

#include <filesystem>

#include "anfitrion/Replica.h"

namespace quorvia::anfitrion {

// Moves the files of `antes` into `ahora` (a rename, or a flushed copy from
// another file system) and then removes `antes`. A file that cannot be
// moved stays, named by its change, and is tried again at the next start.
void mudarPreparados(Replica& replica, const std::filesystem::path& antes,
                     const std::filesystem::path& ahora);

}  // namespace quorvia::anfitrion
