// The content cache and the staging copies on their own, with a real
// replica: bytes and the version they are labelled with always go together
// when a fetch and an upload land at once; taking a file in from another
// file system is a copy that leaves the right files behind; staging copies
// an earlier version kept under the cache folder move, with the changes
// that name them.
#include "anfitrion/CacheContenido.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "anfitrion/MudanzaPreparados.h"
#include "anfitrion/Replica.h"
#include "apoyo/entorno_temporal.h"

namespace quorvia::anfitrion {
namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAre;

void escribir(const fs::path& ruta, const std::string& datos) {
  std::ofstream(ruta, std::ios::binary) << datos;
}

std::optional<std::string> leer(const fs::path& ruta) {
  std::ifstream f(ruta, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> nombres(const fs::path& carpeta) {
  std::vector<std::string> v;
  std::error_code error;
  for (const auto& e : fs::directory_iterator(carpeta, error)) v.push_back(e.path().filename());
  return v;
}

// A folder on another file system than the test's temporary directory (a
// tmpfs), removed at the end; empty when the machine has none.
class OtroSistema {
 public:
  OtroSistema() {
    std::string plantilla = "/dev/shm/quorvia-pruebas-XXXXXX";
    if (::mkdtemp(plantilla.data()) == nullptr) return;
    struct stat a {
    }, b{};
    if (::stat(plantilla.c_str(), &a) == 0 && ::stat(fs::temp_directory_path().c_str(), &b) == 0 &&
        a.st_dev != b.st_dev) {
      ruta_ = plantilla;
    } else {
      fs::remove_all(plantilla);
    }
  }
  ~OtroSistema() {
    std::error_code error;
    if (!ruta_.empty()) fs::remove_all(ruta_, error);
  }
  const fs::path& ruta() const { return ruta_; }

 private:
  fs::path ruta_;
};

ItemReplica documento(const std::string& id, const std::string& version) {
  ItemReplica i;
  i.id = id;
  i.padre = std::string(plataforma::kIdContenedorRaiz);
  i.nombre = id + ".txt";
  i.tipo = "public.plain-text";
  i.version = {version, "m" + version};
  i.capacidades = 3;
  return i;
}

class CacheContenidoPruebas : public ::testing::Test {
 protected:
  pruebas::EntornoTemporal entorno;
  std::shared_ptr<Replica> replica = Replica::abrir(entorno.raiz() / "datos" / "quorvia.sqlite");
};

// The queue took the bytes it uploaded (version 2) into the cache and has
// not recorded their version yet when a fetch of version 1, asked before
// the upload, lands: the fetch must wait, so that whichever writes last
// writes both the bytes and their version. Otherwise version 1's bytes end
// labelled version 2, and the next edit starts from them.
TEST_F(CacheContenidoPruebas, UnaTraidaYUnaSubidaALaVezNoMezclanBytesYVersion) {
  const CacheContenido cache(entorno.raiz() / "cache", entorno.raiz() / "preparados");
  replica->aplicarCambios({documento("doc", "2")}, {});
  const std::map<std::string, std::string> bytes = {{"1", "VERSION UNO"}, {"2", "VERSION DOS"}};
  const fs::path subido = cache.preparados() / "subido";
  const fs::path traido = entorno.raiz() / "traido";
  escribir(subido, bytes.at("2"));
  escribir(traido, bytes.at("1"));

  auto bloqueo = cache.bloquear("doc");
  const auto tamano = cache.enlazar(bloqueo, "doc", subido, *replica);
  auto traida =
      std::async(std::launch::async, [&] { return cache.adoptar("doc", traido, "1", *replica); });
  // A fetch that does not wait is done long before this.
  traida.wait_for(std::chrono::milliseconds(300));
  replica->marcarEnDisco("doc", "2", tamano);
  bloqueo.unlock();
  traida.get();

  const auto enDisco = replica->item("doc")->enDisco;
  ASSERT_TRUE(enDisco.has_value());
  EXPECT_EQ(leer(cache.ruta("doc")), bytes.at(*enDisco));
}

// From the same file system a file is taken in by a rename or a second name;
// from another one by a copy: either way the cache holds the bytes under
// the item's name and nothing half-made, a fetched file is gone from where
// it was, and an uploaded staging file stays (its pending change still
// names it until the replica lets it go).
TEST_F(CacheContenidoPruebas, TomarUnArchivoDeOtroSistemaDeArchivosEsUnaCopia) {
  const OtroSistema otro;
  struct Caso {
    std::string que;
    fs::path cache;
  };
  std::vector<Caso> casos = {{"mismo sistema de archivos", entorno.raiz() / "cache-local"}};
  if (!otro.ruta().empty()) casos.push_back({"otro sistema de archivos", otro.ruta() / "cache"});
  for (const auto& c : casos) {
    SCOPED_TRACE(c.que);
    const CacheContenido cache(c.cache, entorno.raiz() / ("preparados " + c.que));
    replica->aplicarCambios({documento("traido", "7"), documento("subido", "8")}, {});
    const fs::path traido = entorno.raiz() / "traido";
    const fs::path subido = cache.preparados() / "subido";
    escribir(traido, "BYTES TRAIDOS");
    escribir(subido, "BYTES SUBIDOS");

    EXPECT_EQ(cache.adoptar("traido", traido, "7", *replica), 13);
    {
      const auto bloqueo = cache.bloquear("subido");
      EXPECT_EQ(cache.enlazar(bloqueo, "subido", subido, *replica), 13);
    }

    EXPECT_EQ(leer(cache.ruta("traido")), "BYTES TRAIDOS");
    EXPECT_EQ(replica->item("traido")->enDisco, "7");
    EXPECT_FALSE(fs::exists(traido));
    EXPECT_EQ(leer(cache.ruta("subido")), "BYTES SUBIDOS");
    EXPECT_EQ(leer(subido), "BYTES SUBIDOS");
    EXPECT_THAT(nombres(c.cache), UnorderedElementsAre(cache.ruta("traido").filename().string(),
                                                       cache.ruta("subido").filename().string()));
    struct stat st {};
    ASSERT_EQ(::stat(cache.ruta("traido").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
  }
}

// An earlier version kept staging copies under the cache folder. At start
// they move to the staging folder, whether a rename or a copy does it and
// whether an earlier start stopped halfway (one file already copied, one
// already renamed, neither row rewritten), and the changes name them there;
// then the old folder goes and a second start finds nothing to do.
TEST_F(CacheContenidoPruebas, LasCopiasDeTrabajoDeLaCacheSeMudanConSusCambios) {
  const OtroSistema otro;
  struct Caso {
    std::string que;
    fs::path antes;
  };
  std::vector<Caso> casos = {
      {"mismo sistema de archivos", entorno.raiz() / "cache" / "preparados"}};
  if (!otro.ruta().empty())
    casos.push_back({"otro sistema de archivos", otro.ruta() / "preparados"});
  int n = 0;
  for (const auto& c : casos) {
    SCOPED_TRACE(c.que);
    const fs::path ahora = entorno.raiz() / ("preparados " + std::to_string(++n));
    const CacheContenido cache(entorno.raiz() / "contenido", ahora);
    fs::create_directories(c.antes);
    const std::map<std::string, std::string> bytes = {
        {"nuevo", "NUEVO"},     {"siguiente", "SIGUIENTE"},   {"intentado", "INTENTADO"},
        {"copiado", "COPIADO"}, {"renombrado", "RENOMBRADO"}, {"huerfano", "HUERFANO"}};
    for (const auto& [nombre, datos] : bytes) escribir(c.antes / nombre, datos);
    // Where an earlier start stopped: one copied whole, one renamed, rows as they were.
    fs::copy_file(c.antes / "copiado", ahora / "copiado");
    escribir(ahora / "renombrado", bytes.at("renombrado"));
    fs::remove(c.antes / "renombrado");
    // ... and a copy it had not finished.
    escribir(ahora / ".intentado.copiando", "INTEN");
    auto pendiente = [&](const std::string& id, const std::string& archivo) {
      Pendiente p;
      p.id = id + " " + c.que;
      p.clase = Pendiente::Clase::contenido;
      p.preparado = (c.antes / archivo).string();
      p.padre = std::string(plataforma::kIdContenedorRaiz);
      p.nombre = id + ".txt";
      return p;
    };
    auto conSiguiente = pendiente("a", "intentado");
    conSiguiente.intentado = true;
    conSiguiente.siguiente = (c.antes / "siguiente").string();
    replica->guardarPendiente(pendiente("b", "nuevo"));
    replica->guardarPendiente(conSiguiente);
    replica->guardarPendiente(pendiente("c", "copiado"));
    replica->guardarPendiente(pendiente("d", "renombrado"));

    for (int vez = 0; vez < 2; ++vez) {
      mudarPreparados(*replica, c.antes, ahora);
      EXPECT_FALSE(fs::exists(c.antes));
      for (const auto& [nombre, datos] : bytes) EXPECT_EQ(leer(ahora / nombre), datos) << nombre;
      EXPECT_EQ(nombres(ahora).size(), bytes.size());
      EXPECT_EQ(replica->pendiente("b " + c.que)->preparado, (ahora / "nuevo").string());
      EXPECT_EQ(replica->pendiente("a " + c.que)->preparado, (ahora / "intentado").string());
      EXPECT_EQ(replica->pendiente("a " + c.que)->siguiente, (ahora / "siguiente").string());
      EXPECT_EQ(replica->pendiente("c " + c.que)->preparado, (ahora / "copiado").string());
      EXPECT_EQ(replica->pendiente("d " + c.que)->preparado, (ahora / "renombrado").string());
    }
  }
}

}  // namespace
}  // namespace quorvia::anfitrion
