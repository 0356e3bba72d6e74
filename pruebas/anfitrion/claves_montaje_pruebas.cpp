// The same bytes with the same time sent again through the drive, as `cp -p`
// does: the service tells a retry of one upload from a new one by its key, so
// a version put back and a file created anew both reach it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "fijo_montaje.h"

namespace quorvia {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pruebas::escribir;
using pruebas::hastaQue;
using pruebas::Id;
using pruebas::leer;

class ClavesMontajePruebas : public pruebas::FijoMontaje {
 protected:
  ClavesMontajePruebas() { s = pruebas::sembrar(doble->firma()); }

  // A file outside the drive with these bytes and this modification time.
  fs::path original(const std::string& nombre, const std::string& datos, std::time_t cuando) {
    const fs::path ruta = entorno.raiz() / nombre;
    EXPECT_EQ(escribir(ruta, datos), 0);
    const timespec tiempos[2] = {{cuando, 0}, {cuando, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, ruta.c_str(), tiempos, 0), 0);
    return ruta;
  }
  static int cpConHora(const fs::path& de, const fs::path& a) {
    return pruebas::ejecutar({"cp", "-p", de.string(), a.string()}).estado;
  }

  pruebas::Sembrado s;
};

// Version A, then B, then A again with its own time: the service ends with A.
TEST_F(ClavesMontajePruebas, UnaVersionAnteriorRepuestaConSuHoraLlegaAlServicio) {
  arrancar(argumentosEscritura());
  const std::string a = "DEMANDA, VERSIÓN A";
  const std::string b = "DEMANDA, VERSIÓN B, MÁS LARGA";
  const fs::path versionA = original("a.pdf", a, 1'700'000'000);
  const fs::path versionB = original("b.pdf", b, 1'700'000'600);
  const fs::path demanda = documentos() / "demanda.pdf";
  const std::vector<std::pair<fs::path, std::string>> pasos = {
      {versionA, a}, {versionB, b}, {versionA, a}};
  for (std::size_t i = 0; i < pasos.size(); ++i) {
    SCOPED_TRACE("paso " + std::to_string(i + 1));
    const auto& [origen, datos] = pasos[i];
    ASSERT_EQ(cpConHora(origen, demanda), 0);
    ASSERT_TRUE(hastaQue(
        [&] { return doble->firma().documento(s.demanda)->contenido == datos; }, 20s))
        << doble->firma().documento(s.demanda)->contenido << "\n"
        << anfitrion->salida();
    EXPECT_EQ(doble->firma().documento(s.demanda)->version, static_cast<Id>(i + 2));
  }
  EXPECT_EQ(leer(demanda), a);
  EXPECT_EQ(fs::file_size(demanda), a.size());
}

// A file created, filed away in a folder, then created again from the same
// original: two documents, and the first stays where the user put it.
TEST_F(ClavesMontajePruebas, ElMismoArchivoCreadoOtraVezEsOtroDocumento) {
  arrancar(argumentosEscritura());
  const fs::path poder = original("poder.pdf", "PODER", 1'700'000'000);
  ASSERT_EQ(cpConHora(poder, documentos() / "poder.pdf"), 0);
  ASSERT_TRUE(hastaQue([&] { return documentosLlamados("poder.pdf").size() == 1; }, 20s))
      << anfitrion->salida();
  const Id primero = documentosLlamados("poder.pdf").front().id;
  ASSERT_EQ(::rename((documentos() / "poder.pdf").c_str(),
                     (documentos() / "Pruebas" / "poder.pdf").c_str()),
            0);
  ASSERT_TRUE(hastaQue([&] { return doble->firma().documento(primero)->carpetaId == s.pruebas; },
                       20s))
      << anfitrion->salida();

  ASSERT_EQ(cpConHora(poder, documentos() / "poder.pdf"), 0);
  EXPECT_TRUE(hastaQue([&] { return documentosLlamados("poder.pdf").size() == 2; }, 20s))
      << anfitrion->salida();
  EXPECT_EQ(doble->firma().documento(primero)->carpetaId, s.pruebas);
  EXPECT_EQ(solicitudesA("PUT", "/api/drive/sync/doc/" + std::to_string(primero) + "/mover"), 1)
      << "solo el movimiento que hizo la usuaria";
  EXPECT_EQ(leer(documentos() / "Pruebas" / "poder.pdf"), "PODER");
  EXPECT_EQ(leer(documentos() / "poder.pdf"), "PODER");
}

}  // namespace
}  // namespace quorvia
