// What `stat` shows of an item, whatever size the service claims for it.
#include "anfitrion/Montaje.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace quorvia::anfitrion {
namespace {

// A size the service sends is shown as it is when it can be, never negative,
// and its count of 512-byte blocks never overflows.
TEST(Atributos, ElTamanoYLosBloquesNuncaDesbordan) {
  constexpr auto kMaximo = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMinimo = std::numeric_limits<std::int64_t>::min();
  struct Caso {
    std::optional<std::int64_t> tamano;
    std::int64_t mostrado;
    std::int64_t bloques;
  };
  const std::vector<Caso> casos = {
      {std::nullopt, 0, 0},
      {0, 0, 0},
      {1, 1, 1},
      {512, 512, 1},
      {513, 513, 2},
      {kMaximo - 511, kMaximo - 511, kMaximo / 512},
      {kMaximo, kMaximo, kMaximo / 512 + 1},
      {-1, 0, 0},
      {kMinimo, 0, 0},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.tamano ? std::to_string(*c.tamano) : "sin tamaño");
    ItemReplica item;
    item.id = "7";
    item.tipo = "application/pdf";
    item.capacidades = 3;
    item.tamano = c.tamano;
    const auto st = Montaje::atributos(item, 9);
    EXPECT_EQ(st.st_size, c.mostrado);
    EXPECT_EQ(st.st_blocks, c.bloques);
  }
}

}  // namespace
}  // namespace quorvia::anfitrion
