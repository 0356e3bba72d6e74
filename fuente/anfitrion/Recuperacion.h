// The recovery folder of one domain: where the user's bytes that cannot reach
// the service are kept for them, each file under the time it was kept and the
// user's name for it ("2026-12-16 10-32-05 nota.txt"). A file kept there is
// never put over another, however many are kept in the same second.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "plataforma/reloj.h"

namespace quorvia::anfitrion {

class CarpetaRecuperacion {
 public:
  // `dominio` names the domain in the journal.
  explicit CarpetaRecuperacion(std::filesystem::path carpeta, std::string dominio = {},
                               plataforma::Reloj& reloj = plataforma::Reloj::sistema());

  const std::filesystem::path& carpeta() const { return carpeta_; }

  // Moves `archivo` into the folder (created 0700 when missing) under the
  // user's name for it, and makes the move durable; the new path, or none
  // with `archivo` left where it was.
  std::optional<std::filesystem::path> guardar(const std::filesystem::path& archivo,
                                               const std::string& nombreUsuario) const;
  // `guardar`, saying in the journal where the file went or where it stayed.
  std::optional<std::filesystem::path> apartar(const std::filesystem::path& archivo,
                                               const std::string& nombreUsuario) const;

 private:
  std::filesystem::path carpeta_;
  std::string dominio_;
  plataforma::Reloj& reloj_;
};

}  // namespace quorvia::anfitrion
