// What the host tells the person at the desktop, one call per event. The
// parts of a domain call these from any thread, at any moment, with or
// without their own locks held: an implementation only takes note and
// returns (no I/O, no D-Bus, no waiting).
#pragma once

#include <chrono>
#include <string>

namespace quorvia::anfitrion {

class Avisos {
 public:
  virtual ~Avisos() = default;

  // A document changed on the service while the user edited it: the
  // service's version keeps `original`, the user's went up as `copia`.
  virtual void conflicto(const std::string& original, const std::string& copia) = 0;
  // The service refused `ruta` (its path in the drive); the user's bytes
  // are kept at `guardado` (empty when they could not be moved there).
  virtual void rechazado(const std::string& ruta, const std::string& motivo,
                         const std::string& guardado) = 0;
  // Bytes of the user's that no upload will send (a working copy left by a
  // host that stopped, later bytes the drive cannot place) are kept at
  // `guardado`; `nombre` is the user's name for them (empty: none is known).
  virtual void guardado(const std::string& nombre, const std::string& guardado) = 0;
  // The service no longer takes the stored session (expired or revoked).
  virtual void sesionCaducada() = 0;
  // The service has not been reached for `desde` and changes wait to go up.
  virtual void sinServicio(std::chrono::seconds desde) = 0;
  // The service answers again after `sinServicio`.
  virtual void servicioDeNuevo() = 0;
};

}  // namespace quorvia::anfitrion
