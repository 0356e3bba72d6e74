// The content cache keeps to its budget: past it, the least recently read
// contents go, never those open for reading or those of a pending change,
// and a document whose contents went is fetched again at its next open.
// What the user keeps offline is fetched without being opened, stays, and
// opens with the service away; what the user frees goes at once.
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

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
      {"500M", 500LL << 20}, {"10G", 10LL << 30},
      {"64K", 65536},        {"2048", 2048},
      {"1g", 1LL << 30},     {"3GiB", 3LL << 30},
      {"5MB", 5LL << 20},    {"7B", 7},
      {"", std::nullopt},    {"G", std::nullopt},
      {"-1G", std::nullopt}, {"10X", std::nullopt},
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
  static std::string programa() {
    return (pruebas::directorioConstruccion() / "bin" / "quorvia-anfitrion").string();
  }
  static std::optional<json::object> cacheEnEstado() {
    const auto d = estadoDelDominio();
    if (!d) return std::nullopt;
    return d->at("cache").as_object();
  }
  static std::string atributo(const fs::path& ruta, const char* nombre) {
    char valor[64] = {};
    const ssize_t n = ::getxattr(ruta.c_str(), nombre, valor, sizeof valor);
    return n < 0 ? std::string("error ") + std::to_string(errno) : std::string(valor, n);
  }
  // The command's exit status and what it wrote to both outputs.
  static pruebas::Salida orden(const std::string& que, const fs::path& ruta) {
    return pruebas::ejecutar(
        {"bash", "-c", "\"$0\" \"$1\" \"$2\" 2>&1", programa(), que, ruta.string()});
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
  // 64,000 bytes: within the budget, nothing goes. A download is stored
  // once its reader has had the bytes, not before.
  EXPECT_TRUE(hastaQue([&] { return archivosEnCache() == 4; })) << archivosEnCache();
  // The fifth crosses it: "a" and "c", the least recently read of the
  // rest, go, down to nine tenths of the budget.
  EXPECT_EQ(leer(ruta("d")), std::string(16000, 'd'));
  ASSERT_TRUE(hastaQue([&] {
    return anfitrion->salida().find("caché recortada") != std::string::npos;
  })) << anfitrion->salida();
  EXPECT_THAT(anfitrion->salida(), HasSubstr("caché recortada: 2 documentos"));
  EXPECT_EQ(archivosEnCache(), 3);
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

TEST_F(CacheLimitadaPruebas, LoQueSeGuardaSinConexionSeTraeSeQuedaYSeAbreSinServicio) {
  arrancar(argumentosEscritura());
  const fs::path pruebas = documentos() / "Pruebas";
  const fs::path foto = pruebas / "foto.jpg";
  const fs::path peritaje = pruebas / "Peritajes" / "peritaje.pdf";

  // Kept: the folder's documents come without being opened, the one in a
  // folder below too, and one that reaches the folder later.
  ASSERT_EQ(orden("fijar", pruebas).estado, 0);
  EXPECT_TRUE(hastaQue([&] { return descargas(s.foto) == 1 && descargas(s.peritaje) == 1; }))
      << anfitrion->salida();
  const auto acta = doble->firma().agregarDocumento(
      pruebas::documentoNuevo("acta.pdf", "ACTA DE PRUEBA", 120, s.pruebas));
  senalarCambios();
  EXPECT_TRUE(hastaQue([&] { return descargas(acta) == 1; })) << anfitrion->salida();
  // A new version of a kept document is fetched as it arrives.
  doble->firma().cambiarContenido(s.foto, "FOTO RECORTADA");
  senalarCambios();
  EXPECT_TRUE(hastaQue([&] { return descargas(s.foto) == 2; })) << anfitrion->salida();
  // Served is not yet stored: the host takes the download into the cache after.
  EXPECT_TRUE(hastaQue([&] { return atributo(foto, "user.quorvia.estado") == "sin-conexion"; }))
      << atributo(foto, "user.quorvia.estado");
  EXPECT_EQ(atributo(peritaje, "user.quorvia.sinconexion"), "1");
  EXPECT_EQ(atributo(documentos() / "demanda.pdf", "user.quorvia.sinconexion"), "0");
  EXPECT_TRUE(hastaQue([&] {
    const auto d = estadoDelDominio();
    return d && json::serialize(d->at("sinConexion")) ==
                    json::serialize(json::array{
                        "2. Procesos judiciales/120 Pérez contra Gómez/1. Documentos/Pruebas"});
  }));

  // Freeing the whole expedient's documents takes what is not kept.
  ASSERT_EQ(leer(documentos() / "demanda.pdf"), "DEMANDA");
  ASSERT_EQ(orden("liberar", documentos()).estado, 0);
  EXPECT_TRUE(hastaQue([&] {
    return anfitrion->salida().find("liberados 1 documentos") != std::string::npos;
  })) << anfitrion->salida();

  // With no way to fetch anything, what is kept opens.
  doble->programarPatron("GET", "/api/drive/webdav/doc/*/*",
                         pruebas::Falla{.respuesta = {}, .cortarConexion = true});
  EXPECT_EQ(leer(foto), "FOTO RECORTADA");
  EXPECT_EQ(leer(peritaje), "PERITAJE");
  // What was freed has to be fetched again.
  EXPECT_EQ(leer(documentos() / "demanda.pdf"), std::nullopt);
  doble->olvidarProgramas();
  EXPECT_EQ(leer(documentos() / "demanda.pdf"), "DEMANDA");

  // Let go, it may be freed like the rest.
  ASSERT_EQ(orden("soltar", pruebas).estado, 0);
  EXPECT_EQ(atributo(foto, "user.quorvia.sinconexion"), "0");
  ASSERT_EQ(orden("liberar", pruebas).estado, 0);
  EXPECT_TRUE(hastaQue([&] { return atributo(foto, "user.quorvia.estado") == "en-la-nube"; }));
  EXPECT_EQ(leer(foto), "FOTO RECORTADA");
  EXPECT_EQ(descargas(s.foto), 3);

  // A path outside the drive is said to be so.
  const fs::path fuera = entorno.raiz() / "fuera.txt";
  ASSERT_EQ(escribir(fuera, "x"), 0);
  const auto salida = orden("fijar", fuera);
  EXPECT_EQ(salida.estado, 1);
  EXPECT_THAT(salida.texto, HasSubstr("no está en Quorvia Drive"));
}

}  // namespace
}  // namespace quorvia
