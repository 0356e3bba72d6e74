// Where writing meets the file system's limits and the service's slowness:
// names a file system cannot hold are refused as it would refuse them, and a
// mkdir retried while the first one is still on its way makes one folder.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fijo_montaje.h"

namespace quorvia {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pruebas::entradas;
using pruebas::errnoDe;
using pruebas::hastaQue;
using ::testing::Contains;
using ::testing::Each;
using ::testing::Not;

std::string repetir(const std::string& s, int veces) {
  std::string r;
  for (int i = 0; i < veces; ++i) r += s;
  return r;
}

class LimitesPruebas : public pruebas::FijoMontaje {
 protected:
  LimitesPruebas() { s = pruebas::sembrar(doble->firma()); }
  pruebas::Sembrado s;
};

// A name of more than 255 bytes (here 128 characters of two bytes each) is
// refused with ENAMETOOLONG wherever a name is given: the drive would show
// it cut, under a name the user never gave. One of 255 bytes is taken whole.
TEST_F(LimitesPruebas, UnNombreDeMasDe255BytesDaEnametoolong) {
  arrancar(argumentosEscritura());
  const std::string largo = repetir("ñ", 128);
  const std::string justo = repetir("ñ", 127) + "a";
  ASSERT_EQ(largo.size(), 256u);
  ASSERT_EQ(pruebas::escribir(documentos() / "borrador.txt", "BORRADOR"), 0);
  const fs::path destino = documentos() / largo;

  struct Caso {
    std::string que;
    std::function<int()> llamada;
  };
  const std::vector<Caso> casos = {
      {"crear un archivo",
       [&] {
         const int fd = ::open(destino.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
         return fd < 0 ? -1 : ::close(fd);
       }},
      {"crear una carpeta", [&] { return ::mkdir(destino.c_str(), 0700); }},
      {"renombrar un archivo local",
       [&] { return ::rename((documentos() / "borrador.txt").c_str(), destino.c_str()); }},
      {"renombrar un documento del servicio",
       [&] { return ::rename((documentos() / "demanda.pdf").c_str(), destino.c_str()); }},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.que);
    EXPECT_EQ(errnoDe(c.llamada), ENAMETOOLONG);
  }
  // Nothing came of them, in the drive or on the service.
  const auto hay = entradas(documentos());
  EXPECT_THAT(hay, Contains("borrador.txt"));
  EXPECT_THAT(hay, Contains("demanda.pdf"));
  EXPECT_THAT(hay, Each(Not(::testing::StartsWith(repetir("ñ", 100)))));
  ASSERT_TRUE(hastaQue([&] { return documentosLlamados("borrador.txt").size() == 1; }))
      << anfitrion->salida();
  EXPECT_EQ(documentosLlamados("demanda.pdf").size(), 1u);
  const bool nadaLargo = doble->firma().leer([&](const pruebas::DatosFirma& d) {
    for (const auto& [id, doc] : d.documentos) {
      if (doc.nombre.size() > 200) return false;
    }
    for (const auto& [id, c] : d.carpetas) {
      if (c.nombre.size() > 200) return false;
    }
    return true;
  });
  EXPECT_TRUE(nadaLargo);

  // 255 bytes fit: the file is there under its whole name, and goes up so.
  ASSERT_EQ(pruebas::escribir(documentos() / justo, "JUSTO"), 0);
  EXPECT_THAT(entradas(documentos()), Contains(justo));
  EXPECT_TRUE(hastaQue([&] { return documentosLlamados(justo).size() == 1; }))
      << anfitrion->salida();
}

// A mkdir that reached its time limit may still make its folder on the
// service. One retried meanwhile waits for that answer within its own limit
// instead of making a second folder: EEXIST when the first made it, and its
// own creation when the first failed.
TEST_F(LimitesPruebas, UnMkdirRepetidoTrasAgotarElTiempoEsperaAlPrimero) {
  arrancar({"--limite", "2", "--repaso", "1", "--quietud", "0.2"});
  struct Caso {
    std::string nombre;
    int respuestaDelPrimero;  // what the service says to the first, late
    int segundo;              // what the retry answers
  };
  const std::vector<Caso> casos = {
      {"Testimonios", 200, EEXIST},
      {"Peritos", 422, 0},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    pruebas::Falla lenta;
    // Later than the first call's limit, sooner than the retry's.
    lenta.demora = 3s;
    lenta.veces = 1;
    if (c.respuestaDelPrimero == 200) {
      lenta.seguir = true;
    } else {
      lenta.respuesta = pruebas::conEstado(c.respuestaDelPrimero);
    }
    doble->programar("POST", "/api/drive/sync/carpeta", lenta);
    doble->olvidarSolicitudes();
    const fs::path ruta = documentos() / c.nombre;

    EXPECT_EQ(errnoDe([&] { return ::mkdir(ruta.c_str(), 0700); }), ETIMEDOUT);
    EXPECT_EQ(errnoDe([&] { return ::mkdir(ruta.c_str(), 0700); }), c.segundo);
    EXPECT_TRUE(hastaQue([&] { return fs::is_directory(ruta); })) << anfitrion->salida();
    EXPECT_EQ(errnoDe([&] { return ::mkdir(ruta.c_str(), 0700); }), EEXIST);
    ASSERT_TRUE(doble->esperarEnVuelo(0));
    EXPECT_EQ(carpetasLlamadas(c.nombre).size(), 1u);
    EXPECT_EQ(solicitudesA("POST", "/api/drive/sync/carpeta"), c.segundo == 0 ? 2 : 1);
  }
}

}  // namespace
}  // namespace quorvia
