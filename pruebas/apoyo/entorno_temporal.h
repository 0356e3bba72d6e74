// A private user for one test: HOME and the XDG variables point into a fresh
// temporary directory, restored and removed when the object goes away.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace quorvia::pruebas {

// Tests must never reach the user's own Secret Service (their real password
// item): unless the session bus is the private one herramientas/con-llavero
// made (it names it in QUORVIA_BUS_PRIVADO), the bus address is removed, so
// the store falls back to its file inside the test's private user. Runs once
// per process tree, before any test of a program that links this support;
// child processes keep what their parent decided (and the variables a test
// sets for them on purpose).
void aislarBusDeSesion();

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
