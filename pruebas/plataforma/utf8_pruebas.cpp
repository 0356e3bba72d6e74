#include "plataforma/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvia::plataforma {
namespace {

TEST(MinusculasUnicode, ComoElMapeoDeCasoRaizDeUnicode) {
  struct Caso {
    std::string escrito;
    std::string esperado;
  };
  const Caso casos[] = {
      {"RECLAMACIÓN", "reclamación"},
      {"ǅ Ǆ", "ǆ ǆ"},  // title case and capital digraph
      {"İ", "i\u0307"},
      // Sigma: final after a cased letter and before none (case-ignorable marks skipped).
      {"Σ", "σ"},
      {"ΣΑΣ ΟΔΟΣ.", "σας οδος."},
      {"ΑΣ\u0301Α", "ασ\u0301α"},
      {"ΑΣ\u0301", "ας\u0301"},
      {"ΑΣ'Α", "ασ'α"},
      {"", ""},
      // Not UTF-8: only the ASCII letters change, the other bytes stay.
      {"AB\xFF\xC3\x89", "ab\xFF\xC3\x89"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.escrito);
    EXPECT_EQ(minusculasUnicode(c.escrito), c.esperado);
  }
}

}  // namespace
}  // namespace quorvia::plataforma
