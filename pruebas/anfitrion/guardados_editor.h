// The ways editors save a file, call by call, for the randomized run: vim
// (with and without its backup, and putting it back after a failed write),
// Emacs, gedit, Kate, LibreOffice and rsync, and a backup deleted with
// nothing saved. Each checks what must always work on the way.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace quorvia::pruebas {

// The names editors use for their own files, which never leave the disk.
bool esTemporalDeEditor(const std::string& nombre);

struct GuardadoEditor {
  std::string como;  // whose way
  int error = 0;     // 0: the save took
  // What the save leaves under the name: the new bytes, what was there, or
  // nothing of the user's.
  enum class Queda { nuevo, antes, nada } queda = Queda::nuevo;
};

inline constexpr int kFormasDeGuardar = 9;

// Saves `datos` over `ruta` the `forma`-th way (0 to kFormasDeGuardar - 1);
// `unico` makes the names of its temporaries unique, and `autoguardado`
// gives what an autosave holds.
GuardadoEditor guardarComoEditor(int forma, const std::filesystem::path& ruta,
                                 const std::string& datos, const std::string& unico,
                                 const std::function<std::string()>& autoguardado);

}  // namespace quorvia::pruebas
