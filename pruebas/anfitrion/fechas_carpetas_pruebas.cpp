// The times of folders whose listing the kernel may keep: every change gives
// a time unlike the ones before, or the kernel would go on serving a listing
// it filed after the change's notice.
#include "anfitrion/FechasCarpetas.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "apoyo/reloj_manual.h"

namespace quorvia::anfitrion {
namespace {

using namespace std::chrono_literals;

std::int64_t micros(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

TEST(FechasCarpetas, CadaCambioDaUnaFechaDistintaAunqueElRelojNoAvanceOVuelvaAtras) {
  pruebas::RelojManual reloj;
  FechasCarpetas fechas(reloj);
  constexpr std::uint64_t kListada = 7;
  constexpr std::uint64_t kNoListada = 8;
  fechas.listada(kListada);
  // Until something changes, a folder shows its own time.
  EXPECT_EQ(fechas.fecha(kListada), std::nullopt);
  // What the kernel keeps no listing of needs no time of its own.
  fechas.cambiada(kNoListada);
  EXPECT_EQ(fechas.fecha(kNoListada), std::nullopt);

  fechas.cambiada(kListada);
  ASSERT_TRUE(fechas.fecha(kListada));
  EXPECT_EQ(micros(*fechas.fecha(kListada)), reloj.ahora().time_since_epoch().count());

  // The clock unmoved, set back an hour, back where it was, then on: each
  // change shows a time not shown before (the kernel may have kept a listing
  // under any of them), and a new listing does not undo it. Once the clock
  // is past them all, it is the clock's time again.
  const std::vector<std::chrono::nanoseconds> saltos = {0ns, -1h, 1h, 2h};
  std::set<std::int64_t> mostradas = {micros(*fechas.fecha(kListada))};
  for (const auto salto : saltos) {
    SCOPED_TRACE(salto.count());
    reloj.saltar(salto);
    fechas.cambiada(kListada);
    fechas.listada(kListada);
    ASSERT_TRUE(fechas.fecha(kListada));
    EXPECT_TRUE(mostradas.insert(micros(*fechas.fecha(kListada))).second);
  }
  EXPECT_EQ(micros(*fechas.fecha(kListada)), reloj.ahora().time_since_epoch().count());
}

}  // namespace
}  // namespace quorvia::anfitrion
