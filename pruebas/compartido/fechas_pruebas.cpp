// Dates across the whole span a four-digit year names, and the snapshot's
// seconds since 2001.
#include "Compartido/Fechas.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "Compartido/Modelos.h"
#include "apoyo/reloj_manual.h"

namespace quorvia {
namespace {

using namespace std::chrono;
using Instante = plataforma::Reloj::Instante;

// Zero reference seconds maps to this instant. The FechasReferencia cases count from it, in both
// directions.
constexpr auto k2001 = sys_days{2001y / 1 / 1};

// Each case must map text to instant and instant back to the same text. Every text therefore
// already has the form escribir produces: four-digit year, three fractional digits and Z. The
// cases reach the first day of year 0, a 29 February and the last millisecond before 10000-01-01.
TEST(Fechas, CualquierAnioDeCuatroCifrasSeLeeYSeEscribeExacto) {
  struct Caso {
    const char* texto;
    Instante instante;
  };
  const Caso casos[] = {
      {"0001-01-01T00:00:00.000Z", sys_days{1y / 1 / 1}},
      {"0000-01-01T00:00:00.000Z", sys_days{0y / 1 / 1}},
      {"1600-02-29T12:00:00.250Z", sys_days{1600y / 2 / 29} + 12h + 250ms},
      {"1677-09-21T00:12:43.145Z", sys_days{1677y / 9 / 21} + 12min + 43s + 145ms},
      {"1969-12-31T23:59:59.999Z", sys_days{1970y / 1 / 1} - 1ms},
      {"2262-04-11T23:47:16.855Z", sys_days{2262y / 4 / 11} + 23h + 47min + 16s + 855ms},
      {"9999-12-31T23:59:59.000Z", sys_days{9999y / 12 / 31} + 23h + 59min + 59s},
      {"9999-12-31T23:59:59.999Z", sys_days{10000y / 1 / 1} - 1ms},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.texto);
    EXPECT_EQ(FechasIso8601::leer(c.texto), c.instante);
    // Both directions are checked per case, so a parser that accepts the text but a writer that
    // pads or rounds differently still fails.
    EXPECT_EQ(FechasIso8601::escribir(c.instante), c.texto);
  }

  pruebas::RelojManual reloj;
  DocumentoSync d;
  d.updatedAt = "9999-12-31T23:59:59.000Z";
  EXPECT_EQ(d.fechaModificacion(reloj), sys_days{9999y / 12 / 31} + 23h + 59min + 59s);
}

// The offset is applied before the range check. 23:59:59.000 at -00:01 is 00:00:59 on 10000-01-01
// in UTC, so it is rejected. 23:58:59.999 at -00:01 is 23:59:59.999, the last accepted
// millisecond.
TEST(Fechas, LoQueCaeFueraDeLosAniosDeCuatroCifrasNoEsFecha) {
  // An offset can carry a four-digit local time past either end in UTC.
  EXPECT_EQ(FechasIso8601::leer("9999-12-31T23:59:59.000-00:01"), std::nullopt);
  // A +00:01 offset subtracts a minute from 0000-01-01T00:00, which lands in the year before 0, so
  // nothing is returned.
  EXPECT_EQ(FechasIso8601::leer("0000-01-01T00:00:00.000+00:01"), std::nullopt);
  EXPECT_EQ(FechasIso8601::leer("9999-12-31T23:58:59.999-00:01"), sys_days{10000y / 1 / 1} - 1ms);
  // A fraction of any length, beyond the microsecond, is cut there.
  EXPECT_EQ(FechasIso8601::leer("9999-12-31T23:59:59.99999999999999999999999999999Z"),
            sys_days{10000y / 1 / 1} - 1us);

  pruebas::RelojManual reloj;
  DocumentoSync d;
  d.updatedAt = "9999-12-31T23:59:59.000-01:00";
  // This text is well-formed, but the offset pushes it past the upper end. It therefore counts as
  // unparseable, and the manual clock's current instant is used.
  EXPECT_EQ(d.fechaModificacion(reloj), reloj.ahora());

  // Writing never leaves the four-digit form, whatever the instant.
  EXPECT_EQ(FechasIso8601::escribir(Instante::max()), "9999-12-31T23:59:59.999Z");
  // Instants outside the four-digit span are clamped to the nearest end rather than written with
  // more digits or a sign.
  EXPECT_EQ(FechasIso8601::escribir(Instante::min()), "0000-01-01T00:00:00.000Z");
  EXPECT_EQ(FechasIso8601::escribir(sys_days{10000y / 1 / 1} + 1h), "9999-12-31T23:59:59.999Z");
}

// Each pair must hold in both directions. -978307200 s lands on the 1970 epoch, and the fractional
// part of 757382400.123456 survives to the microsecond.
TEST(FechasReferencia, SegundosDesde2001) {
  struct Caso {
    double segundos;
    Instante instante;
  };
  const Caso casos[] = {
      {0, k2001},
      {1.5, k2001 + 1500ms},
      {-0.25, k2001 - 250ms},
      {-978307200, sys_days{1970y / 1 / 1}},
      {757382400.123456, sys_days{2025y / 1 / 1} + 123456us},
      {-63113904000, sys_days{1y / 1 / 1}},
      {252423993599, sys_days{9999y / 12 / 31} + 23h + 59min + 59s},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.segundos);
    EXPECT_EQ(FechasReferencia::instanteDesde2001(c.segundos), c.instante);
    // EXPECT_DOUBLE_EQ tolerates a few units in the last place, so conversion to double need not
    // be bit-exact.
    EXPECT_DOUBLE_EQ(FechasReferencia::segundosDesde2001(c.instante), c.segundos);
  }
}

// The accepted range is closed at 0000-01-01 and open at 10000-01-01. NaN, both infinities and any
// magnitude too large for the instant type give nullopt rather than an overflowed instant.
TEST(FechasReferencia, LoQueNoEsUnaFechaNoDaInstante) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const double fuera[] = {
      std::numeric_limits<double>::quiet_NaN(),
      inf,
      -inf,
      1e300,
      -1e300,
      9.3e18,  // beyond a signed 64-bit count of seconds
      std::numeric_limits<double>::max(),
      -std::numeric_limits<double>::max(),
      252423993600,    // 10000-01-01T00:00:00Z
      -63145526400.5,  // just before 0000-01-01T00:00:00Z
  };
  for (const double s : fuera) {
    SCOPED_TRACE(s);
    EXPECT_EQ(FechasReferencia::instanteDesde2001(s), std::nullopt);
  }
  EXPECT_EQ(FechasReferencia::instanteDesde2001(-63145526400), sys_days{0y / 1 / 1});
  EXPECT_EQ(FechasReferencia::instanteDesde2001(std::nextafter(252423993600.0, 0)),
            sys_days{10000y / 1 / 1} - 31us);  // the double's step there is about 30.5 us
  // Defined for every instant the type holds, even those no date names.
  EXPECT_TRUE(std::isfinite(FechasReferencia::segundosDesde2001(Instante::max())));
  EXPECT_TRUE(std::isfinite(FechasReferencia::segundosDesde2001(Instante::min())));
}

TEST(FechasReferencia, IdaYVuelta) {
  // Exact to the microsecond near the present; to within the double's step far from it.
  std::mt19937_64 azar(20010101);
  // Draws 2000 microsecond counts uniformly between the bounds from a fixed seed. Each instant
  // must come back from its double within the tolerance.
  const auto probar = [&](Instante desde, Instante hasta, microseconds tolerancia) {
    std::uniform_int_distribution<std::int64_t> reparto(desde.time_since_epoch().count(),
                                                        hasta.time_since_epoch().count());
    for (int i = 0; i < 2000; ++i) {
      const Instante t{microseconds{reparto(azar)}};
      const auto vuelta =
          FechasReferencia::instanteDesde2001(FechasReferencia::segundosDesde2001(t));
      // ASSERT ends the lambda at the first failure, and the raw count is printed so the failing
      // instant can be rebuilt.
      ASSERT_TRUE(vuelta) << t.time_since_epoch().count();
      ASSERT_LE(abs(*vuelta - t), tolerancia) << t.time_since_epoch().count();
    }
  };
  // Across 1800–2200 the double still resolves single microseconds, so the round trip must be
  // exact.
  probar(sys_days{1800y / 1 / 1}, sys_days{2200y / 1 / 1}, 0us);
  // Near year 10000 the double's step is about 30.5 µs. A nearest-value error of at most half a
  // step, about 15.3 µs, fits under 16 µs.
  probar(sys_days{0y / 1 / 1}, sys_days{10000y / 1 / 1} - 1us, 16us);
}

}  // namespace
}  // namespace quorvia
