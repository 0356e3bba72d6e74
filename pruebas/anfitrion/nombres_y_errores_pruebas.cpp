// The drive's name rule and its errno table, case by case.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "anfitrion/ErroresPosix.h"
#include "anfitrion/NombresSeguros.h"

namespace quorvia::anfitrion {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TEST(NombresSeguros, CadaNombreEsUnComponenteValido) {
  struct Caso {
    std::string nombre, esperado;
  };
  const std::vector<Caso> casos = {
      {"informe.pdf", "informe.pdf"},
      {"acta 1/2.pdf", "acta 1-2.pdf"},
      {std::string("a\0b", 3), "a-b"},
      {"", "(sin nombre)"},
      {".", "(punto)"},
      {"..", "(dos puntos)"},
      {"...", "..."},
      {".oculto", ".oculto"},
      {"/", "-"},
  };
  for (const auto& c : casos) EXPECT_EQ(nombreValido(c.nombre), c.esperado) << c.nombre;

  // Too long: cut at a character boundary, the extension kept.
  std::string largo;
  for (int i = 0; i < 200; ++i) largo += "ñ";
  const std::string valido = nombreValido(largo + ".pdf");
  EXPECT_LE(valido.size(), kLargoMaximoNombre);
  EXPECT_TRUE(valido.ends_with("ñ.pdf"));
}

TEST(NombresSeguros, LosRepetidosSeNumeranPorOrdenDeIdentificador) {
  // Given out of order: "doc-9" comes before "doc-10".
  const auto v = nombresVisibles({{"doc-10", "escrito.pdf"},
                                  {"doc-9", "escrito.pdf"},
                                  {"doc-11", "escrito.pdf"},
                                  {"doc-12", "otro"}});
  EXPECT_THAT(v, ElementsAre("escrito (2).pdf", "escrito.pdf", "escrito (3).pdf", "otro"));

  // A generated name never takes one a sibling already has.
  EXPECT_THAT(nombresVisibles({{"doc-1", "a.txt"}, {"doc-2", "a.txt"}, {"doc-3", "a (2).txt"}}),
              ElementsAre("a.txt", "a (3).txt", "a (2).txt"));

  // Names that become equal once made valid are siblings of one name too.
  EXPECT_THAT(nombresVisibles({{"doc-1", "a/b"}, {"doc-2", "a-b"}, {"carp-1", ".."}}),
              ElementsAre("a-b", "a-b (2)", "(dos puntos)"));

  // The same siblings give the same names whatever order they come in.
  const std::vector<Hermano> hermanos = {{"doc-3", "x"}, {"doc-1", "x"}, {"doc-2", "x"}};
  const std::vector<Hermano> alReves = {{"doc-2", "x"}, {"doc-1", "x"}, {"doc-3", "x"}};
  EXPECT_THAT(nombresVisibles(hermanos), ElementsAre("x (3)", "x", "x (2)"));
  EXPECT_THAT(nombresVisibles(alReves), ElementsAre("x (2)", "x", "x (3)"));

  // A file made in the drive keeps its path when a document of the service
  // comes in under the same name.
  EXPECT_THAT(nombresVisibles({{"doc-7", "nota.txt"}, {"quorvia-local:4f2a", "nota.txt", true}}),
              ElementsAre("nota (2).txt", "nota.txt"));
}

TEST(ErroresPosix, CadaFallaDaSuErrno) {
  using plataforma::ErrorPlataforma;
  struct Caso {
    const char* dominio;
    long codigo;
    int esperado;
  };
  const std::vector<Caso> casos = {
      {plataforma::kDominioFileProvider, -1005, ENOENT},
      {plataforma::kDominioFileProvider, -1000, EACCES},
      {plataforma::kDominioFileProvider, -1001, EEXIST},
      {plataforma::kDominioFileProvider, -1004, EIO},
      {plataforma::kDominioFileProvider, -2005, EIO},
      {plataforma::kDominioFileProvider, -2011, ENODEV},
      {plataforma::kDominioFileProvider, -2014, ENODEV},
      {plataforma::kDominioFileProvider, -9999, EIO},
      {plataforma::kDominioCocoa, 3328, EPERM},
      {plataforma::kDominioCocoa, 3072, ECANCELED},
      {plataforma::kDominioCocoa, 4864, EIO},
      {plataforma::kDominioUrl, -1001, ETIMEDOUT},
      {plataforma::kDominioUrl, -1004, EIO},
      {plataforma::kDominioPosix, ENOSPC, ENOSPC},
      {plataforma::kDominioPosix, -3, EIO},
      {"OtroDominio", 2, EIO},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(errnoDe(ErrorPlataforma(c.dominio, c.codigo, "x")), c.esperado)
        << c.dominio << " " << c.codigo;
  }
}

}  // namespace
}  // namespace quorvia::anfitrion
