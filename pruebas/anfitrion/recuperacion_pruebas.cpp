// The recovery folder on its own: files kept in the same second never
// overwrite one another, from the same file system or another, and every
// name it gives is one valid component that keeps the user's extension.
#include "anfitrion/Recuperacion.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "anfitrion_hijo.h"
#include "apoyo/entorno_temporal.h"
#include "apoyo/reloj_manual.h"
#include "plataforma/utf8.h"

namespace quorvia::anfitrion {
namespace {

namespace fs = std::filesystem;

// "2026-01-15 10-00-00 " or "2026-01-15 10-00-00 (2) ", then the user's part.
const std::regex kNombre(R"((\d{4}-\d\d-\d\d \d\d-\d\d-\d\d (?:\(\d+\) )?)(.*))");

class RecuperacionPruebas : public ::testing::Test {
 protected:
  // Name -> contents of what the folder holds.
  std::map<std::string, std::string> guardados() const {
    std::map<std::string, std::string> r;
    std::error_code error;
    for (const auto& e : fs::directory_iterator(destino, error)) {
      r[e.path().filename().string()] = pruebas::leer(e.path()).value_or("");
    }
    return r;
  }
  // A file to keep, with these bytes, in `directorio`.
  static fs::path archivo(const fs::path& directorio, const std::string& datos) {
    static int n = 0;
    fs::create_directories(directorio);
    const fs::path ruta = directorio / ("preparado-" + std::to_string(n++));
    EXPECT_EQ(pruebas::escribir(ruta, datos), 0);
    return ruta;
  }

  pruebas::EntornoTemporal entorno;
  pruebas::RelojManual reloj;  // moves only when a test says so
  fs::path destino = entorno.raiz() / "Recuperados" / "quorvia";
  CarpetaRecuperacion carpeta{destino, "quorvia", reloj};
};

// Threads keeping "nota.txt" at once, in one second: every file is kept
// under a name of its own, with its bytes, and none is left behind. Files
// from another file system (a copy, not a rename) too, when there is one.
// Several rounds, each in a second of its own: a lost file shows in most
// single rounds already.
TEST_F(RecuperacionPruebas, LoGuardadoEnElMismoSegundoNoSePisa) {
  std::vector<fs::path> origenes = {entorno.raiz() / "preparados"};
  struct stat aqui {}, shm{};
  if (::stat("/dev/shm", &shm) == 0 && ::stat(entorno.raiz().c_str(), &aqui) == 0 &&
      shm.st_dev != aqui.st_dev) {
    origenes.push_back(fs::path("/dev/shm") / entorno.raiz().filename());
  }
  constexpr int kRondas = 3;
  constexpr int kHilos = 8;
  constexpr int kPorHilo = 15;
  std::map<std::string, fs::path> esperados;  // bytes -> where they were
  for (const auto& origen : origenes) {
    for (int ronda = 0; ronda < kRondas; ++ronda) {
      std::vector<std::vector<fs::path>> archivos(kHilos);
      for (int h = 0; h < kHilos; ++h) {
        for (int i = 0; i < kPorHilo; ++i) {
          const std::string datos = origen.string() + " " + std::to_string(ronda) + "/" +
                                    std::to_string(h) + "/" + std::to_string(i);
          archivos[h].push_back(archivo(origen, datos));
          esperados[datos] = archivos[h].back();
        }
      }
      std::vector<std::thread> hilos;
      for (int h = 0; h < kHilos; ++h) {
        hilos.emplace_back([&, h] {
          for (const auto& a : archivos[h]) EXPECT_TRUE(carpeta.guardar(a, "nota.txt")) << a;
        });
      }
      for (auto& t : hilos) t.join();
      reloj.avanzar(std::chrono::seconds(1));
    }
  }

  const auto todos = guardados();
  EXPECT_EQ(todos.size(), esperados.size());
  std::map<std::string, int> contenidos;
  for (const auto& [nombre, datos] : todos) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(nombre, m, kNombre)) << nombre;
    EXPECT_EQ(m[2].str(), "nota.txt");
    ++contenidos[datos];
  }
  for (const auto& [datos, origen] : esperados) {
    EXPECT_EQ(contenidos[datos], 1) << datos;
    EXPECT_FALSE(fs::exists(origen)) << origen;
  }
  struct stat st {};
  ASSERT_EQ(::stat(destino.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (std::size_t i = 1; i < origenes.size(); ++i) fs::remove_all(origenes[i]);
}

// A name too long for a file system is cut at a character boundary, keeping
// its extension, to fit with the date (and the number of a second file of
// the same name in the same second) in 255 bytes.
TEST_F(RecuperacionPruebas, UnNombreLargoSeCortaConservandoLaExtension) {
  auto repetir = [](const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
  };
  struct Caso {
    std::string nombre;
    std::string raiz;       // what is cut
    std::string extension;  // what is kept whole
  };
  const std::vector<Caso> casos = {
      {repetir("a", 300) + ".txt", repetir("a", 300), ".txt"},
      {repetir("ñ", 200) + ".docx", repetir("ñ", 200), ".docx"},
      {repetir("€", 100) + ".pdf", repetir("€", 100), ".pdf"},
      {repetir("😀", 80) + ".odt", repetir("😀", 80), ".odt"},
      {repetir("x", 300), repetir("x", 300), ""},
      {"escrito/borrador.pdf", "escrito_borrador", ".pdf"},
      {"informe final.pdf", "informe final", ".pdf"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre.substr(0, 20));
    std::vector<fs::path> guardadas;
    for (int vez = 0; vez < 2; ++vez) {
      const auto guardado = carpeta.guardar(archivo(entorno.raiz() / "preparados", c.nombre),
                                            c.nombre);
      ASSERT_TRUE(guardado);
      guardadas.push_back(*guardado);
      const std::string nombre = guardado->filename().string();
      EXPECT_LE(nombre.size(), 255u);
      EXPECT_TRUE(plataforma::esUtf8Valido(nombre));
      std::smatch m;
      ASSERT_TRUE(std::regex_match(nombre, m, kNombre)) << nombre;
      const std::string propio = m[2].str();
      ASSERT_TRUE(propio.ends_with(c.extension)) << propio;
      const std::string cortada = propio.substr(0, propio.size() - c.extension.size());
      EXPECT_FALSE(cortada.empty());
      EXPECT_TRUE(c.raiz.starts_with(cortada)) << cortada;
      if (cortada.size() < c.raiz.size()) {
        // Cut only as far as needed: one more character would not fit.
        EXPECT_GT(nombre.size() + 4, 255u) << nombre;
      }
      EXPECT_EQ(pruebas::leer(*guardado), c.nombre);
    }
    EXPECT_NE(guardadas[0], guardadas[1]);
  }
}

}  // namespace
}  // namespace quorvia::anfitrion
