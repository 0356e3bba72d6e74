#include "plataforma/archivos.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "apoyo/entorno_temporal.h"

namespace quorvia::plataforma {
namespace {

TEST(Archivos, LecturaEntera) {
  pruebas::EntornoTemporal entorno;
  const auto ruta = entorno.raiz() / "grande.bin";
  // Several read chunks and a tail, with every byte value.
  std::string contenido;
  for (int i = 0; i < 300'000; ++i) contenido += static_cast<char>(i * 7 % 256);
  std::ofstream(ruta, std::ios::binary) << contenido;
  EXPECT_EQ(leerArchivo(ruta), contenido);

  std::ofstream(entorno.raiz() / "vacio", std::ios::binary);
  EXPECT_EQ(leerArchivo(entorno.raiz() / "vacio"), "");
  EXPECT_EQ(leerArchivo(entorno.raiz() / "no-existe"), std::nullopt);
  // A directory is not a file that reads as empty.
  EXPECT_EQ(leerArchivo(entorno.raiz()), std::nullopt);
}

}  // namespace
}  // namespace quorvia::plataforma
