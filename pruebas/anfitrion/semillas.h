// The seeds of the randomized mount tests, from QUORVIA_SEMILLAS: "1-50"
// or "3,7,10-12"; by default (or when it says nothing usable) 1 and 2.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace quorvia::pruebas {

inline std::vector<std::uint64_t> semillas() {
  std::vector<std::uint64_t> lista;
  const char* texto = std::getenv("QUORVIA_SEMILLAS");
  if (texto != nullptr) {
    std::stringstream partes(texto);
    std::string parte;
    while (std::getline(partes, parte, ',')) {
      const auto guion = parte.find('-');
      try {
        const std::uint64_t desde = std::stoull(parte.substr(0, guion));
        const std::uint64_t hasta =
            guion == std::string::npos ? desde : std::stoull(parte.substr(guion + 1));
        for (std::uint64_t s = desde; s <= hasta; ++s) lista.push_back(s);
      } catch (const std::exception&) {
      }
    }
  }
  if (lista.empty()) lista = {1, 2};
  return lista;
}

}  // namespace quorvia::pruebas
