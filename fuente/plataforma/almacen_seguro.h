// The secure credential store: one password item shared by the extension and
// the control command. Backed by the Secret Service; where none answers, by a
// file readable only by its owner in the App Group container.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorvia::plataforma {

class AlmacenSeguro {
 public:
  virtual ~AlmacenSeguro() = default;
  virtual std::optional<std::string> leer() = 0;
  // False when the item could not be stored.
  virtual bool guardar(const std::string& clave) = 0;
  // Absence and failures are ignored.
  virtual void borrar() = 0;

  // Secret Service first, the fallback file when no Secret Service answers.
  static AlmacenSeguro& compartido();
};

// The fallback file, exposed for tests and administrators.
std::optional<std::filesystem::path> archivoClaveSinServicio();

}  // namespace quorvia::plataforma
