/*
 * Turns any caught failure into a platform error object with a domain, a numeric code and a
 * description, so every failure can be printed or logged the same way. The exception_ptr is
 * rethrown and caught by type, from most to least specific. A null pointer and non-standard
 * exceptions get the Cocoa domain, code 0 and "error desconocido".
 */
#include "Compartido/ErrorComoPlataforma.h"

#include <string>
#include <system_error>

#include "Compartido/ApiError.h"

namespace quorvia {

using plataforma::ErrorPlataforma;

ErrorPlataforma comoErrorPlataforma(std::exception_ptr error) {
  if (!error) return ErrorPlataforma(plataforma::kDominioCocoa, 0, "error desconocido");
  try {
    std::rethrow_exception(error);
  } catch (const ErrorPlataforma& e) {
    return e;
  } catch (const ApiError& e) {
    return ErrorPlataforma(ApiError::kDominio, e.codigoPlataforma(),
                           "No se pudo completar la operación. (ApiError error " +
                               std::to_string(e.codigoPlataforma()) + ".)");
  } catch (const std::system_error& e) {
    // Only the generic or system categories carry POSIX errno values; other categories keep just
    // their text, under code 0.
    if (e.code().category() == std::generic_category() ||
        e.code().category() == std::system_category()) {
      return ErrorPlataforma(plataforma::kDominioPosix, e.code().value(), e.what());
    }
    return ErrorPlataforma(plataforma::kDominioCocoa, 0, e.what());
  } catch (const std::exception& e) {
    return ErrorPlataforma(plataforma::kDominioCocoa, 0, e.what());
  } catch (...) {
    return ErrorPlataforma(plataforma::kDominioCocoa, 0, "error desconocido");
  }
}

}  // namespace quorvia
