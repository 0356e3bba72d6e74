// The content cache keeps to its budget: past it, the least recently read
// contents go, never those open for reading or those of a pending change,
// and a document whose contents went is fetched again at its next open.
#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "anfitrion/LimiteCache.h"
#include "fijo_montaje.h"

namespace quorvia {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using pruebas::escribir;
using pruebas::hastaQue;
using pruebas::leer;
using ::testing::HasSubstr;

TEST(LimiteCache, LosTamanosSeLeenComoLosEscribeLaGente) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> casos = {
      {"500M", 500LL << 20}, {"10G", 10LL << 30},  {"64K", 65536},       {"2048", 2048},
      {"1g", 1LL << 30},     {"3GiB", 3LL << 30},  {"5MB", 5LL << 20},   {"7B", 7},
      {"", std::nullopt},    {"G", std::nullopt},  {"-1G", std::nullopt}, {"10X", std::nullopt},
      {"1 G", std::nullopt}, {"99999999999T", std::nullopt}};
  for (const auto& [texto, esperado] : casos) {
    EXPECT_EQ(anfitrion::leerTamano(texto), esperado) << texto;
  }
}

class CacheLimitadaPruebas : public pruebas::FijoMontaje {
 protected:
  CacheLimitadaPruebas() { s = pruebas::sembrar(doble->firma()); }

  fs::path carpetaCache() const {
    return entorno.raiz() / "cache" / "quorvia" / "contenido" / pruebas::kDominio.identifier;
  }
  int archivosEnCache() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(carpetaCache())) {
      if (e.is_regular_file() && !e.path().filename().string().starts_with(".")) ++n;
    }
    return n;
  }
  static std::optional<json::object> cacheEnEstado() {
    const auto salida = pruebas::ejecutar(
        {(pruebas::directorioConstruccion() / "bin" / "quorvia-anfitrion").string(), "estado",
         "--json"});
    if (salida.estado != 0) return std::nullopt;
    const auto valor = json::parse(salida.texto);
    const auto& dominios = valor.as_object().at("dominios").as_array();
    if (dominios.empty()) return std::nullopt;
    return dominios[0].as_object().at("cache").as_object();
  }

  pruebas::Sembrado s;
};

TEST_F(CacheLimitadaPruebas, PasadoElPresupuestoSeVaLoMenosLeidoQueNadieUsa) {
  // Five documents of 16,000 bytes; a budget of 64 KiB holds four.
  auto& f = doble->firma();
  std::map<std::string, pruebas::Id> id;
  for (const char* n : {"a", "b", "c", "d", "e"}) {
    id[n] = f.agregarDocumento(
        pruebas::documentoNuevo(std::string(n) + ".txt", std::string(16000, n[0]), 120));
  }
  auto args = argumentosEscritura();
  args.insert(args.end(), {"--cache-max", "64K"});
  arrancar(args);
  auto ruta = [&](const std::string& n) { return documentos() / (n + ".txt"); };

  // "e" has a change the service does not take yet: its contents stay.
  doble->programarPatron("PUT", "/almacen/*", pruebas::Falla{.respuesta = pruebas::conEstado(503)});
  ASSERT_EQ(escribir(ruta("e"), "E EDITADO", O_WRONLY | O_APPEND), 0);
  ASSERT_TRUE(hastaQue([&] { return solicitudesA("PUT", "/almacen/*") >= 1; }))
      << anfitrion->salida();
  // "b" is read and kept open: the least recently read, but in use.
  const int b = ::open(ruta("b").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(b, 0);
  char uno = 0;
  ASSERT_EQ(::read(b, &uno, 1), 1);
  EXPECT_EQ(leer(ruta("a")), std::string(16000, 'a'));
  EXPECT_EQ(leer(ruta("c")), std::string(16000, 'c'));
  // 64,000 bytes: within the budget, nothing goes.
  EXPECT_EQ(archivosEnCache(), 4);
  // The fifth crosses it: "a" and "c", the least recently read of the
  // rest, go, down to nine tenths of the budget.
  EXPECT_EQ(leer(ruta("d")), std::string(16000, 'd'));
  ASSERT_TRUE(hastaQue([&] { return archivosEnCache() == 3; })) << anfitrion->salida();
  EXPECT_THAT(anfitrion->salida(), HasSubstr("caché recortada: 2 documentos"));
  EXPECT_TRUE(hastaQue([&] {
    const auto c = cacheEnEstado();
    return c && c->at("usada").as_int64() == 48000 && c->at("maxima").as_int64() == 65536;
  }));

  // What stayed is read from the disk; what went is fetched again.
  for (const char* n : {"d", "b", "a", "c"}) {
    EXPECT_EQ(leer(ruta(n)), std::string(16000, n[0])) << n;
  }
  EXPECT_EQ(descargas(id["d"]), 1);
  EXPECT_EQ(descargas(id["b"]), 1);
  EXPECT_EQ(descargas(id["a"]), 2);
  EXPECT_EQ(descargas(id["c"]), 2);
  ::close(b);

  // The pending change still goes up once the service takes it.
  doble->olvidarProgramas();
  senalarErrorResuelto();
  EXPECT_TRUE(hastaQue(
      [&] { return f.documento(id["e"])->contenido == std::string(16000, 'e') + "E EDITADO"; },
      20s))
      << anfitrion->salida();
}

}  // namespace
}  // namespace quorvia
