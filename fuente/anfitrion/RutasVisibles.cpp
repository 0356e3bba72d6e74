#include "anfitrion/RutasVisibles.h"

#include <vector>

#include "plataforma/item_proveedor.h"

namespace quorvia::anfitrion {

namespace {

// Deeper than any drive the service can describe; a bound against a parent
// loop in a damaged replica.
constexpr int kProfundidadMaxima = 256;

}  // namespace

std::string rutaVisible(const Replica& replica, const std::string& id) {
  std::vector<std::string> nombres;
  std::string actual = id;
  for (int paso = 0; paso < kProfundidadMaxima && actual != plataforma::kIdContenedorRaiz; ++paso) {
    const auto item = replica.item(actual);
    if (!item) break;
    nombres.push_back(item->visible);
    if (item->padre == actual) break;
    actual = item->padre;
  }
  std::string ruta;
  for (auto it = nombres.rbegin(); it != nombres.rend(); ++it) {
    if (!ruta.empty()) ruta += '/';
    ruta += *it;
  }
  return ruta;
}

}  // namespace quorvia::anfitrion
