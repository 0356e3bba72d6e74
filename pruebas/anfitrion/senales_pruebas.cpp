// The signal socket's lines: what the domain manager writes is understood,
// anything else is ignored.
#include "anfitrion/Senales.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvia::anfitrion {
namespace {

TEST(Senales, SoloLasLineasDelGestorSonSenales) {
  const auto enumerador = leerSenal(
      R"({"senal":"signalEnumerator","dominio":"quorvia","identificador":"NSFileProviderWorkingSetContainerItemIdentifier"})");
  ASSERT_TRUE(enumerador);
  EXPECT_EQ(enumerador->senal, "signalEnumerator");
  EXPECT_EQ(enumerador->dominio, "quorvia");
  EXPECT_EQ(enumerador->identificador, "NSFileProviderWorkingSetContainerItemIdentifier");

  const auto resuelto = leerSenal(
      R"({"senal":"signalErrorResolved","dominio":"quorvia","errorDominio":"NSFileProviderErrorDomain","codigo":-1000})");
  ASSERT_TRUE(resuelto);
  EXPECT_EQ(resuelto->errorDominio, "NSFileProviderErrorDomain");
  EXPECT_EQ(resuelto->codigo, -1000);

  const std::vector<std::string> ignoradas = {
      "",
      "no es json",
      "[1,2]",
      R"({"senal":"signalEnumerator","dominio":"quorvia"})",
      R"({"senal":"signalEnumerator","identificador":"x"})",
      R"({"senal":"borrarTodo","dominio":"quorvia","identificador":"x"})",
      R"({"senal":7,"dominio":"quorvia","identificador":"x"})",
  };
  for (const auto& l : ignoradas) EXPECT_FALSE(leerSenal(l)) << l;
}

}  // namespace
}  // namespace quorvia::anfitrion
