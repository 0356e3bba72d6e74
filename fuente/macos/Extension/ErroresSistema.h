// Every failure the extension hands back to the system (a completion
// handler's error, an enumeration's error) passes through here first.
#pragma once

#include <exception>

#include "plataforma/dominios.h"
#include "plataforma/error_plataforma.h"

namespace quorvia {

class Reanudador;

namespace ErroresSistema {

// The error to hand to the system for a caught failure: a File Provider error
// passes unchanged, a cancellation becomes the Cocoa user-cancelled error
// (3072), anything else a File Provider error with a Spanish message under its
// description. A request to wait (HTTP 429) also schedules, in the
// background, one error-resolved signal to `dominio` for when the wait is
// over. Never throws. Use it from a catch block:
//   catch (...) { completar(ErroresSistema::traducir(std::current_exception(), dominio)); }
plataforma::ErrorPlataforma traducir(std::exception_ptr error,
                                     const plataforma::DominioArchivos& dominio);
// The same with a private retry signaller (tests).
plataforma::ErrorPlataforma traducir(std::exception_ptr error,
                                     const plataforma::DominioArchivos& dominio,
                                     Reanudador& reanudador);

}  // namespace ErroresSistema

}  // namespace quorvia
