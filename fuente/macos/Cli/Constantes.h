// Program-wide constants of the control command and the one domain it manages.
#pragma once

#include "plataforma/dominios.h"

namespace quorvia::cli {

// The version of the command-line contract, printed by "--version".
inline constexpr const char* VERSION_CONTRATO = "2.3.2";
inline constexpr const char* idDominio = "quorvia";
inline constexpr const char* nombreDominio = "Quorvia Drive";

// A fresh domain value every time: no step keeps one between calls.
inline plataforma::DominioArchivos dominio() { return {idDominio, nombreDominio, true}; }

}  // namespace quorvia::cli
