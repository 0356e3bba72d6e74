// The one table from the failures the provider reports (File Provider, Cocoa,
// URL-loading and POSIX domains) to the errno a file-system call returns.
// The README shows the same table.
#pragma once

#include <cerrno>

#include "plataforma/error_plataforma.h"

namespace quorvia::anfitrion {

// The errno for a failure handed back by the provider.
int errnoDe(const plataforma::ErrorPlataforma& error);

// What a call returns when its wait on the service reached the host's time limit.
inline constexpr int kErrnoTiempoAgotado = ETIMEDOUT;

}  // namespace quorvia::anfitrion
