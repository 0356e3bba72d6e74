// A failure seen as a platform error object (domain, code, localized
// description): the way the command prints failures and the extension logs
// what it hands to the system.
#pragma once

#include <exception>

#include "plataforma/error_plataforma.h"

namespace quorvia {

// Platform errors pass unchanged. An ApiError, which carries no text, becomes
// the domain "ApiError" with its case's index as the code and a generic
// description; any other failure keeps its own text.
plataforma::ErrorPlataforma comoErrorPlataforma(std::exception_ptr error);

}  // namespace quorvia
