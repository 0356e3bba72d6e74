// The environment of a child process: this process's variables with some set
// to other values and some (those mapped to none) removed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvia::pruebas {

using CambiosEntorno = std::map<std::string, std::optional<std::string>>;

// "NAME=value" texts, ready for an envp array.
std::vector<std::string> entornoHijo(const CambiosEntorno& cambios);

}  // namespace quorvia::pruebas
