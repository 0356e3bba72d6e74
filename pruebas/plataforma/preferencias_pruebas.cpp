#include "plataforma/preferencias.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>

#include "apoyo/entorno_temporal.h"
#include "plataforma/error_plataforma.h"
#include "plataforma/ubicaciones.h"
#include "apoyo/proceso_hijo.h"

namespace quorvia::plataforma {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using pruebas::EntornoTemporal;

std::string leerTexto(const fs::path& ruta) {
  std::ifstream entrada(ruta, std::ios::binary);
  std::stringstream s;
  s << entrada.rdbuf();
  return s.str();
}

void escribirTexto(const fs::path& ruta, const std::string& texto) {
  fs::create_directories(ruta.parent_path());
  std::ofstream(ruta, std::ios::binary) << texto;
}

// Which typed reader gives a value for a key.
struct Lecturas {
  std::optional<std::string> texto;
  std::optional<std::int64_t> entero;
  std::optional<bool> booleano;
  std::optional<std::vector<std::string>> textos;
  std::optional<DiccionarioEnteros> enteros;
  bool contiene;
  bool operator==(const Lecturas&) const = default;
};

Lecturas leerTodo(const Preferencias& p, std::string_view clave) {
  return {p.texto(clave),  p.entero(clave),  p.booleano(clave),
          p.textos(clave), p.enteros(clave), p.contiene(clave)};
}

TEST(Preferencias, ValoresTipadosIdaYVueltaYLosDemasTiposAusentes) {
  EntornoTemporal entorno;
  const auto max = std::numeric_limits<std::int64_t>::max();
  const auto min = std::numeric_limits<std::int64_t>::min();
  struct Caso {
    std::string clave;
    ValorPreferencia valor;
    Lecturas esperado;
  };
  const std::vector<Caso> casos = {
      {"texto", std::string("hola \"ñ\" %s"), {"hola \"ñ\" %s", {}, {}, {}, {}, true}},
      {"vacio", std::string(), {"", {}, {}, {}, {}, true}},
      {"entero", std::int64_t{-42}, {{}, -42, {}, {}, {}, true}},
      {"maximo", max, {{}, max, {}, {}, {}, true}},
      {"minimo", min, {{}, min, {}, {}, {}, true}},
      {"falso", false, {{}, {}, false, {}, {}, true}},
      {"cierto", true, {{}, {}, true, {}, {}, true}},
      {"lista",
       std::vector<std::string>{"a", "", "c"},
       {{}, {}, {}, std::vector<std::string>{"a", "", "c"}, {}, true}},
      {"listaVacia",
       std::vector<std::string>{},
       {{}, {}, {}, std::vector<std::string>{}, {}, true}},
      {"dicc",
       DiccionarioEnteros{{"a", 1}, {"b", -2}, {"", max}},
       {{}, {}, {}, {}, DiccionarioEnteros{{"a", 1}, {"b", -2}, {"", max}}, true}},
      {"diccVacio", DiccionarioEnteros{}, {{}, {}, {}, {}, DiccionarioEnteros{}, true}},
  };
  auto suite = Preferencias::suite("quorvia.prueba");
  ASSERT_FALSE(fs::exists(suite.archivo().parent_path()));  // created by the first write
  for (const auto& c : casos) ASSERT_TRUE(suite.poner(c.clave, c.valor)) << c.clave;
  // Read back through another object: what counts is what is on disk.
  Preferencias otra(Ubicaciones::suitePreferencias("quorvia.prueba"));
  for (const auto& c : casos) EXPECT_EQ(leerTodo(otra, c.clave), c.esperado) << c.clave;
  EXPECT_EQ(leerTodo(otra, "noExiste"), (Lecturas{{}, {}, {}, {}, {}, false}));

  // Literals as callers write them: a C string is text, an int is an integer.
  ASSERT_TRUE(suite.poner("literal", "abc"));
  ASSERT_TRUE(suite.poner("numero", 5));
  EXPECT_EQ(otra.texto("literal"), "abc");
  EXPECT_EQ(otra.entero("numero"), 5);

  // Replacing a value changes its type; removing leaves the others.
  ASSERT_TRUE(suite.poner("entero", std::string("ya no")));
  EXPECT_EQ(otra.entero("entero"), std::nullopt);
  EXPECT_EQ(otra.texto("entero"), "ya no");
  ASSERT_TRUE(suite.quitar("texto"));
  ASSERT_TRUE(suite.quitar("texto"));  // absent: nothing to do, not a failure
  EXPECT_FALSE(otra.contiene("texto"));
  EXPECT_EQ(otra.booleano("falso"), false);
}

TEST(Preferencias, ValoresEscritosPorOtrosConTiposEstrictos) {
  // What another program may have left in the file: only exact types read.
  EntornoTemporal entorno;
  auto suite = Preferencias::grupo();
  escribirTexto(suite.archivo(), R"({
    "uno_y_medio": 1.5, "tres_punto_cero": 3.0, "exponente": 1e2, "cierto": true,
    "tres_texto": "3", "dos_a_la_63": 9223372036854775808, "menos_2_63": -9223372036854775808,
    "cero": 0, "nulo": null,
    "lista_mixta": ["a", 1], "lista_con_nulo": ["a", null], "lista_de_listas": [["a"]],
    "dicc_con_fraccion": {"a": 1, "b": 1.5}, "dicc_con_texto": {"a": 1, "b": "2"},
    "dicc_con_bool": {"a": true}, "dicc_anidado": {"a": {"b": 1}},
    "dicc_grande": {"a": 9223372036854775808}
  })");
  struct Caso {
    const char* clave;
    Lecturas esperado;
  };
  const Caso casos[] = {
      {"uno_y_medio", {{}, {}, {}, {}, {}, true}},
      {"tres_punto_cero", {{}, {}, {}, {}, {}, true}},
      {"exponente", {{}, {}, {}, {}, {}, true}},
      {"cierto", {{}, {}, true, {}, {}, true}},
      {"tres_texto", {"3", {}, {}, {}, {}, true}},
      {"dos_a_la_63", {{}, {}, {}, {}, {}, true}},
      {"menos_2_63", {{}, std::numeric_limits<std::int64_t>::min(), {}, {}, {}, true}},
      {"cero", {{}, 0, {}, {}, {}, true}},
      {"nulo", {{}, {}, {}, {}, {}, true}},
      {"lista_mixta", {{}, {}, {}, {}, {}, true}},
      {"lista_con_nulo", {{}, {}, {}, {}, {}, true}},
      {"lista_de_listas", {{}, {}, {}, {}, {}, true}},
      {"dicc_con_fraccion", {{}, {}, {}, {}, {}, true}},
      {"dicc_con_texto", {{}, {}, {}, {}, {}, true}},
      {"dicc_con_bool", {{}, {}, {}, {}, {}, true}},
      {"dicc_anidado", {{}, {}, {}, {}, {}, true}},
      {"dicc_grande", {{}, {}, {}, {}, {}, true}},
  };
  for (const auto& c : casos) EXPECT_EQ(leerTodo(suite, c.clave), c.esperado) << c.clave;
}

TEST(Preferencias, ElArchivoEsUnObjetoJsonEnLaUbicacionDelContrato) {
  EntornoTemporal entorno;
  ASSERT_TRUE(Preferencias::grupo().poner("subdominio", std::string("acme")));
  ASSERT_TRUE(Preferencias::grupo().poner("orden", DiccionarioEnteros{{"x", 7}}));
  const fs::path contrato =
      entorno.raiz() / "config/quorvia/preferencias/K5QX2RM807.com.quorvia.desktop.json";
  auto valor = json::parse(leerTexto(contrato));
  EXPECT_EQ(valor, json::parse(R"({"subdominio": "acme", "orden": {"x": 7}})"));
  // No temporary file is left behind.
  std::vector<std::string> nombres;
  for (const auto& e : fs::directory_iterator(contrato.parent_path())) {
    nombres.push_back(e.path().filename().string());
  }
  std::sort(nombres.begin(), nombres.end());
  EXPECT_EQ(nombres, (std::vector<std::string>{"K5QX2RM807.com.quorvia.desktop.json",
                                               "K5QX2RM807.com.quorvia.desktop.json.lock"}));
}

TEST(Preferencias, ArchivoAusenteOCorruptoSeLeeVacioYSeConservaAlEscribir) {
  EntornoTemporal entorno;
  for (const std::string& corrupto : {std::string("{\"a\": 1,"), std::string("[1, 2]"),
                                      std::string("\"texto\""), std::string("\xff\xfe")}) {
    SCOPED_TRACE(corrupto);
    auto suite = Preferencias::suite("corrupta");
    escribirTexto(suite.archivo(), corrupto);
    EXPECT_FALSE(suite.contiene("a"));
    EXPECT_EQ(suite.entero("a"), std::nullopt);
    // The next write starts from an empty suite and keeps the old bytes aside.
    ASSERT_TRUE(suite.poner("b", std::int64_t{2}));
    EXPECT_EQ(suite.entero("b"), 2);
    EXPECT_EQ(leerTexto(suite.archivo().string() + ".corrupto"), corrupto);
    EXPECT_EQ(json::parse(leerTexto(suite.archivo())), json::parse(R"({"b": 2})"));
    fs::remove(suite.archivo());
    EXPECT_FALSE(suite.contiene("b"));
  }
}

TEST(Preferencias, EscrituraImposibleDevuelveFalsoYNoPisaNada) {
  EntornoTemporal entorno;
  std::ofstream(entorno.raiz() / "archivo") << "x";
  // Configuration directory below a regular file: nothing can be created.
  entorno.poner("XDG_CONFIG_HOME", (entorno.raiz() / "archivo").string());
  EXPECT_FALSE(Preferencias::grupo().poner("a", true));
  EXPECT_FALSE(Preferencias::grupo().quitar("a"));
  // The suite's path is taken by something that cannot be read as a file: it
  // is left alone rather than replaced by a suite without its keys.
  entorno.poner("XDG_CONFIG_HOME", (entorno.raiz() / "config").string());
  auto suite = Preferencias::grupo();
  fs::create_directories(suite.archivo() / "dentro");
  EXPECT_FALSE(suite.poner("a", true));
  EXPECT_TRUE(fs::is_directory(suite.archivo() / "dentro"));
}

TEST(Preferencias, ArchivoQueNoSePuedeLeerEsUnFalloNoUnaSuiteSinClaves) {
  // A momentary failure (EMFILE, EIO, EACCES) and a suite without the key
  // must not read alike: a caller would drop what the key stands for. Here
  // the file cannot be read because a folder stands in its place.
  EntornoTemporal entorno;
  auto suite = Preferencias::grupo();
  fs::create_directories(suite.archivo());
  const std::vector<std::function<void()>> lecturas = {
      [&] { suite.texto("a"); },    [&] { suite.entero("a"); }, [&] { suite.booleano("a"); },
      [&] { suite.textos("a"); },   [&] { suite.enteros("a"); },
      [&] { suite.contiene("a"); },
  };
  for (const auto& leer : lecturas) {
    try {
      leer();
      ADD_FAILURE() << "una lectura imposible no puede parecer una clave ausente";
    } catch (const ErrorPlataforma& e) {
      EXPECT_EQ(e.dominio(), kDominioPosix);
      EXPECT_EQ(e.codigo(), EISDIR);
    }
  }
}

TEST(Preferencias, TextoQueNoEsUtf8SeRechazaSinEstropearLasDemasClaves) {
  EntornoTemporal entorno;
  auto suite = Preferencias::grupo();
  ASSERT_TRUE(suite.poner("subdominio", std::string("acme")));
  const std::string roto = "acta\xff.pdf";
  const ValorPreferencia rechazados[] = {
      roto, std::vector<std::string>{"bien", roto}, DiccionarioEnteros{{roto, 1}}};
  for (const auto& valor : rechazados) {
    EXPECT_FALSE(suite.poner("clave", valor));
  }
  EXPECT_FALSE(suite.poner(roto, true));
  EXPECT_EQ(suite.texto("subdominio"), "acme") << "el archivo sigue siendo JSON legible";
  EXPECT_FALSE(suite.contiene("clave"));
  EXPECT_TRUE(suite.poner("clave", std::string("acta ñ.pdf")));
}

// Two processes, each with two threads, write their own keys into one suite
// many times while this process reads it. Every write is read-change-replace,
// so a missing lock would drop the other writer's keys, and a non-atomic
// replace would show a reader a partial (empty-reading) file.
constexpr int kEscrituras = 60;  // per thread

int escribirClaves() {
  const char* prefijo = std::getenv("QUORVIA_PRUEBA_PREFIJO");
  HIJO_COMPROBAR(prefijo != nullptr);
  bool bien[2] = {true, true};
  auto trabajar = [&](int hilo) {
    auto suite = Preferencias::suite("concurrida");
    for (int i = 0; i < kEscrituras; ++i) {
      std::string clave =
          std::string(prefijo) + "-" + std::to_string(hilo) + "-" + std::to_string(i);
      bien[hilo] = suite.poner(clave, std::int64_t{i}) && bien[hilo];
    }
  };
  std::thread otro(trabajar, 1);
  trabajar(0);
  otro.join();
  HIJO_COMPROBAR(bien[0] && bien[1]);
  return 0;
}
const pruebas::AccionHijo kEscribirClaves("preferencias-escribir-claves", escribirClaves);

TEST(Preferencias, DosProcesosEscribiendoNoPierdenClavesYNadieLeeAMedias) {
  EntornoTemporal entorno;
  auto suite = Preferencias::suite("concurrida");
  ASSERT_TRUE(suite.poner("base", std::string("presente")));

  pruebas::ProcesoHijo a("preferencias-escribir-claves", {{"QUORVIA_PRUEBA_PREFIJO", "a"}});
  pruebas::ProcesoHijo b("preferencias-escribir-claves", {{"QUORVIA_PRUEBA_PREFIJO", "b"}});
  // Read while they write: "base" never disappears and no writer's key, once
  // seen, is lost again.
  int lecturas = 0, malas = 0;
  std::size_t visto = 0;
  bool retrocede = false;
  for (; lecturas < 2000; ++lecturas) {
    auto texto = leerTexto(suite.archivo());
    json::error_code error;
    auto valor = json::parse(texto, error);
    if (error || !valor.is_object() || !valor.as_object().contains("base")) {
      ++malas;
      continue;
    }
    retrocede = retrocede || valor.as_object().size() < visto;
    visto = valor.as_object().size();
    if (visto == 1 + 4 * kEscrituras) break;
  }
  EXPECT_EQ(a.esperar().codigo, 0);
  EXPECT_EQ(b.esperar().codigo, 0);
  EXPECT_EQ(malas, 0);
  EXPECT_FALSE(retrocede);
  EXPECT_GT(lecturas, 0);

  for (const char* prefijo : {"a", "b"}) {
    for (int hilo = 0; hilo < 2; ++hilo) {
      for (int i = 0; i < kEscrituras; ++i) {
        auto clave = std::string(prefijo) + "-" + std::to_string(hilo) + "-" + std::to_string(i);
        ASSERT_EQ(suite.entero(clave), i) << clave;
      }
    }
  }
  EXPECT_EQ(suite.texto("base"), "presente");
}

}  // namespace
}  // namespace quorvia::plataforma
