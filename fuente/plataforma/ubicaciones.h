// Where every file of the system lives. All locations derive from HOME and the
// XDG variables, so one user is isolated by pointing them at a directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvia::plataforma {

struct Ubicaciones {
  // The App Group shared by the extension and the control command (build setting).
  static std::string grupoApp();

  // $HOME when absolute, else the password database's home of the user.
  static std::filesystem::path casa();
  // $XDG_RUNTIME_DIR when absolute; none otherwise.
  static std::optional<std::filesystem::path> ejecucion();
  // ${XDG_DATA_HOME:-$HOME/.local/share} and ${XDG_CONFIG_HOME:-$HOME/.config}.
  static std::filesystem::path datos();
  static std::filesystem::path configuracion();

  // CONFIG/quorvia/preferencias/<suite>.json
  static std::filesystem::path suitePreferencias(std::string_view suite);
  // The App Group's shared suite.
  static std::filesystem::path suiteGrupo();

  // DATA/quorvia/<group>/, created on first use; none when it cannot be created.
  static std::optional<std::filesystem::path> contenedorGrupo();
  // DATA/quorvia/extension/ (the extension's Application Support).
  static std::filesystem::path soporteExtension();
  // DATA/quorvia/dominios.json
  static std::filesystem::path registroDominios();
  // ${TMPDIR:-/tmp}
  static std::filesystem::path temporal();
};

}  // namespace quorvia::plataforma
