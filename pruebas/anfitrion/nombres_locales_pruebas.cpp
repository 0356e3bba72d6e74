// The names the host decides on alone: editors' temporaries it keeps local,
// and the name of the copy kept when an edit crossed the service's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "anfitrion/NombresLocales.h"

namespace quorvia::anfitrion {
namespace {

// Each case pairs a name with what esTemporal must say of it; the false cases are near misses of
// true ones, such as a missing closing "#", a trailing digit too many or a suffix not at the end.
TEST(NombresLocales, LosTemporalesDeLosEditoresSeReconocen) {
  struct Caso {
    const char* nombre;
    bool temporal;
  };
  const std::vector<Caso> casos = {
      {".~lock.informe.odt#", true},  {"~$informe.docx", true},
      {".informe.txt.swp", true},     {"informe.swx", true},
      {".informe.txt.kate-swp", true}, {".goutputstream-7QX1Z2", true},
      {"4913", true},                 {"informe.txt~", true},
      {"#informe.txt#", true},        {".#informe.txt", true},
      {"lu2876xqjq.tmp", true},       {"#informe.txt", false},
      {"informe#", false},            {"lunes.txt", false},
      {"informe.docx", false},        {"49130", false},
      {".~lock.informe.odt", false},  {"swp", false},
      {"informe.swp.pdf", false},     {"~informe", false},
      {"goutputstream-1", false},     {"", false},
  };
  // The name goes into the failure message, so a failing case is identified even though the loop
  // runs them all.
  for (const auto& c : casos) EXPECT_EQ(esTemporal(c.nombre), c.temporal) << c.nombre;
}

TEST(NombresLocales, LaCopiaEnConflictoLlevaLaFechaLocalAntesDeLaExtension) {
  // The user's local time: the test fixes the zone.
  const char* antes = std::getenv("TZ");
  // The old zone is copied into a string because a later setenv may leave the pointer from getenv
  // invalid.
  const std::string guardada = antes != nullptr ? antes : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const std::time_t cuando = 1797416520;  // 2026-12-16 10:22 UTC
  struct Caso {
    const char* nombre;
    const char* esperado;
  };
  const std::vector<Caso> casos = {
      {"informe.docx", "informe (conflicto local 2026-12-16 10-22).docx"},
      {"acta.final.pdf", "acta.final (conflicto local 2026-12-16 10-22).pdf"},
      {"LEEME", "LEEME (conflicto local 2026-12-16 10-22)"},
      {".oculto", ".oculto (conflicto local 2026-12-16 10-22)"},
  };
  // The label goes before the last dot, so "acta.final.pdf" keeps ".pdf"; a name with no dot, or
  // only a leading one, takes it at the end.
  for (const auto& c : casos) EXPECT_EQ(nombreConflicto(c.nombre, cuando), c.esperado);
  // This is always reached, since EXPECT never returns early, so later tests run in their original
  // zone.
  if (antes != nullptr) {
    ::setenv("TZ", guardada.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace quorvia::anfitrion
