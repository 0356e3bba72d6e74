// A private user for one test: HOME and the XDG variables point into a fresh
// temporary directory, restored and removed when the object goes away.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace quorvia::pruebas {

class EntornoTemporal {
 public:
  EntornoTemporal();
  ~EntornoTemporal();
  EntornoTemporal(const EntornoTemporal&) = delete;
  EntornoTemporal& operator=(const EntornoTemporal&) = delete;

  const std::filesystem::path& raiz() const { return raiz_; }
  // Sets an environment variable until the object goes away.
  void poner(const std::string& nombre, const std::string& valor);

 private:
  std::filesystem::path raiz_;
  std::map<std::string, std::optional<std::string>> anteriores_;
};

}  // namespace quorvia::pruebas
