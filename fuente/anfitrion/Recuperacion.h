// The recovery folder of one domain: where the user's bytes go when they
// cannot reach the service, each file under the time it was kept and the
// user's name for it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorvia::anfitrion {

class CarpetaRecuperacion {
 public:
  explicit CarpetaRecuperacion(std::filesystem::path carpeta) : carpeta_(std::move(carpeta)) {}
  // Moves `archivo` in as "YYYY-MM-DD HH-MM-SS <nombreUsuario>"; the new path, or none.
  std::optional<std::filesystem::path> guardar(const std::filesystem::path& archivo,
                                               const std::string& nombreUsuario) const;

 private:
  std::filesystem::path carpeta_;
};

}  // namespace quorvia::anfitrion
