/*
 * Log lines for the host go to one shared channel, which is built on first use. When
 * JOURNAL_STREAM is unset, every line above info level is also copied to standard error.
 */
#include "anfitrion/Registro.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorvia::anfitrion {

namespace {

const plataforma::CanalRegistro& canal() {
  static const plataforma::CanalRegistro c("com.quorvia.desktop.drive", "anfitrion");
  return c;
}

}  // namespace

void RegistroAnfitrion::escribir(plataforma::NivelRegistro nivel, std::string_view texto) const {
  canal().escribir(nivel, texto);
  // The environment is read once, on the first line written, and later changes to it are not seen.
  static const bool aLaVista = std::getenv("JOURNAL_STREAM") == nullptr;
  if (aLaVista && nivel != plataforma::NivelRegistro::info) {
    // One write per line, so lines of several threads never mix.
    const std::string linea = std::string(texto) + "\n";
    std::fwrite(linea.data(), 1, linea.size(), stderr);
  }
}

const RegistroAnfitrion& registro() {
  static const RegistroAnfitrion r;
  return r;
}

}  // namespace quorvia::anfitrion
