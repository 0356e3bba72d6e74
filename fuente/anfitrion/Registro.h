// The host's log channel: the drive's subsystem, category "anfitrion". Lines
// go to the journal; a host started by hand (its standard error is not the
// journal's stream, no JOURNAL_STREAM) also writes them to standard error,
// where the person who started it reads them.
#pragma once

#include <string_view>

#include "plataforma/registro.h"

namespace quorvia::anfitrion {

class RegistroAnfitrion {
 public:
  void error(std::string_view texto) const { escribir(plataforma::NivelRegistro::error, texto); }
  void defecto(std::string_view texto) const {
    escribir(plataforma::NivelRegistro::defecto, texto);
  }
  void info(std::string_view texto) const { escribir(plataforma::NivelRegistro::info, texto); }
  void escribir(plataforma::NivelRegistro nivel, std::string_view texto) const;
};

const RegistroAnfitrion& registro();

}  // namespace quorvia::anfitrion
