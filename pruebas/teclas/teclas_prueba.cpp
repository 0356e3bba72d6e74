// The Fn-key addon's exports, tap detector and Linux layer, run through the
// Node-API stand-in so that they also run under the sanitizers. Events come
// from the synthetic source; each queued call is stamped with the tap clock,
// which inside the handler is the time of the event that fired it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "napi_suplente.h"
#include "plataforma_teclas.h"

namespace {

namespace fs = std::filesystem;
using suplente::llamar;

// Instants are in nanoseconds, so an event line's time "1" becomes kSegundo.
constexpr uint64_t kSegundo = 1000000000;
// The instant of the sentinel tap that toques appends, as 1000 s plus half a second, which is
// 1000500000000 ns.
constexpr uint64_t kCentinela = 1000 * kSegundo + kSegundo / 2;
// The exact TypeError text that escucharFn must give for any argument that is not a function.
const char kMensaje[] = "escucharFn necesita una función";

// Sets (or with nullptr removes) an environment variable for one scope.
class Variable {
 public:
  // The variable's earlier value is saved before it is changed, so that the destructor can put it
  // back. nombre_ keeps only the pointer, so the name must outlive the object; every use here
  // passes a literal.
  Variable(const char* nombre, const char* valor) : nombre_(nombre) {
    const char* antes = getenv(nombre);
    if (antes != nullptr) anterior_ = antes;
    if (valor != nullptr) {
      setenv(nombre, valor, 1);
    } else {
      unsetenv(nombre);
    }
  }
  // Restores the saved value, or unsets the variable if it was unset when the object was built.
  ~Variable() {
    if (anterior_) {
      setenv(nombre_, anterior_->c_str(), 1);
    } else {
      unsetenv(nombre_);
    }
  }

 private:
  const char* nombre_;
  // Empty when the variable did not exist at construction.
  std::optional<std::string> anterior_;
};

// Each test gets a fresh temporary directory holding a "dispositivos" folder. Its only entry,
// event0, is a regular text file.
class Teclas : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string plantilla = (fs::temp_directory_path() / "orvel-teclas-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so the template string becomes the real path.
    ASSERT_NE(mkdtemp(plantilla.data()), nullptr);
    raiz_ = plantilla;
    fs::create_directory(raiz_ / "dispositivos");
    std::ofstream(raiz_ / "dispositivos" / "event0") << "not an input device";
    suplente::olvidar();
  }
  void TearDown() override {
    // detener runs before the directory is removed, so no listener is still reading a file inside
    // it. A detener with no listener returns undefined, so it is harmless here.
    llamar("detener", {});
    suplente::olvidar();
    fs::remove_all(raiz_);
  }

  // The machine's own keyboards stay out of every test.
  Variable sinTeclados_{"ORVEL_TECLAS_DISPOSITIVOS", nullptr};
  // The synthetic source stays unset by default. escucharDesde sets it for a single call only.
  Variable sinEventos_{"ORVEL_TECLAS_EVENTOS", nullptr};
  fs::path raiz_;
  // Numbers the events files, so each file in one test has its own name.
  int archivos_ = 0;

  fs::path archivoEventos(const std::vector<std::string>& lineas) {
    fs::path ruta = raiz_ / ("eventos-" + std::to_string(archivos_++));
    std::ofstream salida(ruta);
    for (size_t i = 0; i < lineas.size(); i++) {
      // Leaving the last line without a newline makes the reader handle a final unterminated line.
      salida << lineas[i] << (i + 1 < lineas.size() ? "\n" : "");  // the last one unterminated
    }
    return ruta;
  }

  // The source variable is restored as soon as escucharFn returns. The addon therefore has to take
  // the path during the call. The result is nullopt if the returned value is not a boolean.
  std::optional<bool> escucharDesde(const fs::path& eventos, int funcion) {
    Variable fuente("ORVEL_TECLAS_EVENTOS", eventos.c_str());
    return suplente::comoBooleano(llamar("escucharFn", {suplente::funcion(funcion)}).valor);
  }

  // The instants of the taps the lines make (the centinel's last).
  std::vector<uint64_t> toques(std::vector<std::string> lineas) {
    // The sentinel is a press at 1000 s and a release 0.5 s later, within the one-second limit. So
    // every list ends with kCentinela, and waiting for it shows that all earlier lines have been
    // handled.
    lineas.push_back("1000 KEY_FN 1");
    lineas.push_back("1000.5 KEY_FN 0");
    EXPECT_EQ(escucharDesde(archivoEventos(lineas), 1), true);
    EXPECT_TRUE(suplente::esperarAviso(kCentinela));
    llamar("detener", {});  // waits for the reader: nothing is queued after this
    std::vector<uint64_t> instantes;
    // Each queued call's stamp is the instant of the event that fired it.
    for (const suplente::Aviso& a : suplente::avisos()) instantes.push_back(a.instante);
    suplente::olvidar();
    return instantes;
  }

  // Set without a Variable. The fixture's sinTeclados_ still unsets it when the test ends.
  void usarDispositivosFalsos() {
    setenv("ORVEL_TECLAS_DISPOSITIVOS", (raiz_ / "dispositivos").c_str(), 1);
  }
};

// The names come back in the order exportados gives, which here is alphabetical. Exactly one close
// hook must be registered.
TEST_F(Teclas, ModuleDeclaresApiVersion8AndExportsFiveMethods) {
  EXPECT_EQ(node_api_module_get_api_version_v1(), 8);
  std::vector<std::string> nombres;
  for (const auto& [nombre, metodo] : suplente::exportados()) nombres.push_back(nombre);
  EXPECT_EQ(nombres, (std::vector<std::string>{"detener", "escucharFn", "pedirPermiso", "permiso",
                                               "usoTeclaGlobo"}));
  EXPECT_EQ(suplente::ganchosCierre(), 1u);
}

TEST_F(Teclas, SequencesTapWhenFnIsPressedAndReleasedAlone) {
  struct Caso {
    const char* nombre;
    std::vector<std::string> eventos;
    std::vector<uint64_t> toques;
  };
  // A hold of exactly 1 s counts, and one nanosecond more does not. A second press restarts the
  // timing: the press at 0.5 and the release at 1.4 give a tap at 1.4 s. Fn's own value-2 repeat
  // does not cancel the tap, but a repeat of another key that was held from before does.
  const std::vector<Caso> casos = {
      {"exactly the limit", {"0 KEY_FN 1", "1 KEY_FN 0"}, {kSegundo}},
      {"a nanosecond past it", {"0 KEY_FN 1", "1.000000001 KEY_FN 0"}, {}},
      {"release without press", {"3 KEY_FN 0"}, {}},
      {"a second release after a tap", {"0 KEY_FN 1", "0.1 KEY_FN 0", "0.2 KEY_FN 0"}, {100000000}},
      {"timed from the latest press", {"0 KEY_FN 1", "0.5 KEY_FN 1", "1.4 KEY_FN 0"}, {1400000000}},
      {"a key held from before repeats",
       {"0 KEY_A 1", "0.1 KEY_FN 1", "0.2 KEY_A 2", "0.3 KEY_FN 0"},
       {}},
      {"F5 shares Fn's number, not its kind", {"0 KEY_FN 1", "0.1 KEY_F5 1", "0.2 KEY_FN 0"}, {}},
      {"Fn's own autorepeat", {"0 KEY_FN 1", "0.5 KEY_FN 2", "0.7 KEY_FN 0"}, {700000000}},
      {"a mouse button is no key", {"0 KEY_FN 1", "0.1 BTN_LEFT 1", "0.2 KEY_FN 0"}, {200000000}},
      {"Fn by number", {"0 464 1", "0.25 464 0"}, {250000000}},
      {"comments, blank lines and tabs",
       {"# a tap", "", "0\tKEY_FN\t1", "  ", "0.5 KEY_FN 0\r"},
       {500000000}},
      {"dropped events leave the press timing",
       {"0 KEY_FN 1", "0.1 SYN_DROPPED", "0.3 KEY_FN 0"},
       {300000000}},
      {"a long press, then a tap",
       {"0 KEY_FN 1", "2 KEY_FN 0", "3 KEY_FN 1", "3.5 KEY_FN 0"},
       {3500000000}},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    std::vector<uint64_t> esperados = caso.toques;
    // Every case also ends with the sentinel tap.
    esperados.push_back(kCentinela);
    EXPECT_EQ(toques(caso.eventos), esperados);
  }

  // Pressing and releasing any of these while Fn is down cancels the tap, so only the sentinel
  // remains.
  for (const char* modificador :
       {"KEY_LEFTSHIFT", "KEY_RIGHTSHIFT", "KEY_LEFTCTRL", "KEY_RIGHTCTRL", "KEY_LEFTALT",
        "KEY_RIGHTALT", "KEY_LEFTMETA", "KEY_RIGHTMETA", "KEY_CAPSLOCK"}) {
    SCOPED_TRACE(modificador);
    std::string m = modificador;
    EXPECT_EQ(toques({"0 KEY_FN 1", "0.1 " + m + " 1", "0.2 " + m + " 0", "0.3 KEY_FN 0"}),
              std::vector<uint64_t>{kCentinela});
  }
}

TEST_F(Teclas, CallbackIsCalledWithUndefinedThisAndNoArgumentsUntilTornDown) {
  ASSERT_EQ(escucharDesde(
                archivoEventos({"0 KEY_FN 1", "0.1 KEY_FN 0", "1 KEY_FN 1", "1.1 KEY_FN 0"}), 7),
            true);
  // Waits for the second tap, at 1.1 s.
  ASSERT_TRUE(suplente::esperarAviso(1100000000));
  llamar("detener", {});
  // Calls queued before detener still reach JavaScript when they are dispatched afterwards.
  suplente::despachar();
  auto llamadas = suplente::llamadasJs();
  ASSERT_EQ(llamadas.size(), 2u);
  for (const auto& l : llamadas) {
    EXPECT_EQ(l.funcion, 7);
    EXPECT_TRUE(l.thisIndefinido);
    EXPECT_EQ(l.argumentos, 0u);
  }

  // Calls still queued while Node tears the function down reach no JavaScript.
  suplente::olvidar();
  ASSERT_EQ(escucharDesde(archivoEventos({"0 KEY_FN 1", "0.1 KEY_FN 0"}), 7), true);
  ASSERT_TRUE(suplente::esperarAviso(100000000));
  llamar("detener", {});
  // Dispatching as if Node were closing the function, where queued calls must be dropped.
  suplente::despachar(/*alCerrar=*/true);
  EXPECT_TRUE(suplente::llamadasJs().empty());
}

TEST_F(Teclas, ListenerUsesAnUnreferencedUnboundedThreadSafeFunction) {
  // An empty events file still yields a live listener, whose thread-safe function is then
  // examined.
  ASSERT_EQ(escucharDesde(archivoEventos({}), 1), true);
  suplente::FuncionSegura f = suplente::funcionesSeguras().back();
  EXPECT_EQ(f.nombreRecurso, "orvel-teclas-fn");
  // A maximum queue of 0 means an unbounded queue. Being unreferenced, the function does not keep
  // Node's event loop alive.
  EXPECT_EQ(f.colaMaxima, 0u);
  EXPECT_EQ(f.hilosIniciales, 1u);
  EXPECT_FALSE(f.conFinalizador);
  EXPECT_FALSE(f.referenciada);
  EXPECT_FALSE(f.liberada);
  EXPECT_TRUE(suplente::esIndefinido(llamar("detener", {}).valor));
  EXPECT_TRUE(suplente::funcionesSeguras().back().liberada);
  // A second detener, with nothing left to release, also returns undefined.
  EXPECT_TRUE(suplente::esIndefinido(llamar("detener", {}).valor));
}

TEST_F(Teclas, SecondListenerReplacesTheFirst) {
  ASSERT_EQ(escucharDesde(archivoEventos({}), 1), true);
  size_t primera = suplente::funcionesSeguras().size() - 1;
  ASSERT_EQ(escucharDesde(archivoEventos({"0 KEY_FN 1", "0.1 KEY_FN 0"}), 2), true);
  // The first listener's function is released the moment the second one is installed, and only
  // callback 2 is ever called.
  EXPECT_TRUE(suplente::funcionesSeguras()[primera].liberada);
  ASSERT_TRUE(suplente::esperarAviso(100000000));
  llamar("detener", {});
  suplente::despachar();
  ASSERT_EQ(suplente::llamadasJs().size(), 1u);
  EXPECT_EQ(suplente::llamadasJs()[0].funcion, 2);
}

TEST_F(Teclas, WrongArgumentThrowsTypeErrorAndKeepsTheListener) {
  ASSERT_EQ(escucharDesde(archivoEventos({}), 1), true);
  size_t creadas = suplente::funcionesSeguras().size();
  const std::vector<std::vector<napi_value>> argumentos = {{},
                                                           {suplente::indefinido()},
                                                           {suplente::numero(3)},
                                                           {suplente::cadena("f")},
                                                           {suplente::objeto()}};
  // Each bad argument gives a null value and the TypeError. No new thread-safe function is
  // created, and the current listener's function is not released.
  for (const auto& args : argumentos) {
    suplente::Resultado r = llamar("escucharFn", args);
    EXPECT_EQ(r.valor, nullptr);
    EXPECT_EQ(r.errorTipo, kMensaje);
  }
  EXPECT_EQ(suplente::funcionesSeguras().size(), creadas);
  EXPECT_FALSE(suplente::funcionesSeguras().back().liberada);
}

TEST_F(Teclas, WithoutAReadableSourceTheListenerFailsAndLeavesNothing) {
  // With only the fake device and no synthetic source, permission is refused. escucharFn returns
  // false and releases the function it created.
  usarDispositivosFalsos();
  EXPECT_EQ(suplente::comoBooleano(llamar("permiso", {}).valor), false);
  EXPECT_EQ(suplente::comoBooleano(llamar("pedirPermiso", {}).valor), false);
  EXPECT_EQ(suplente::comoBooleano(llamar("escucharFn", {suplente::funcion(1)}).valor), false);
  EXPECT_TRUE(suplente::funcionesSeguras().back().liberada);

  EXPECT_EQ(escucharDesde(raiz_ / "no-such-file", 1), false);
  EXPECT_TRUE(suplente::funcionesSeguras().back().liberada);

  // An empty but readable events file is enough for both permission calls to return true. fuente
  // lives until the end of the test.
  Variable fuente("ORVEL_TECLAS_EVENTOS", archivoEventos({}).c_str());
  EXPECT_EQ(suplente::comoBooleano(llamar("permiso", {}).valor), true);
  EXPECT_EQ(suplente::comoBooleano(llamar("pedirPermiso", {}).valor), true);
}

TEST_F(Teclas, MalformedLineEndsTheSyntheticSource) {
  for (const std::string& mala : std::vector<std::string>{
           "0.2 KEY_FN", "x KEY_FN 1", "0.2 KEY_NOPE 1", "0.2 KEY_FN 3", "0.2 KEY_FN 1 1",
           "0.1234567891 KEY_FN 1", "1. KEY_FN 1", "0.2 SYN_DROPPED 1", "0.2 768 1",
           "99999999999999 KEY_FN 1", "0.2 KEY_FN 1" + std::string(300, ' ')}) {
    SCOPED_TRACE(mala);
    // The tap before the bad line counts. The tap after it, at 0.3 to 0.4 s, must never be
    // counted, because reading stops at the bad line.
    ASSERT_EQ(escucharDesde(archivoEventos({"0 KEY_FN 1", "0.1 KEY_FN 0", mala, "0.3 KEY_FN 1",
                                            "0.4 KEY_FN 0"}),
                            1),
              true);
    // Waits for the first tap, at 0.1 s.
    ASSERT_TRUE(suplente::esperarAviso(100000000));
    llamar("detener", {});  // the file came in one read: every line of it has been seen
    EXPECT_EQ(suplente::avisos().size(), 1u);
    suplente::olvidar();
  }
}

TEST_F(Teclas, TearingTheEnvironmentDownStopsAListener) {
  fs::path fifo = raiz_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // With no writer, opening the FIFO blocks, so the reader thread is still waiting when the
  // environment is torn down.
  ASSERT_EQ(escucharDesde(fifo, 1), true);  // nobody writes: the reader waits
  suplente::cerrarEntorno();
  // Tearing down the environment must release the function even while the reader is blocked. A
  // later detener finds nothing left to stop.
  EXPECT_TRUE(suplente::funcionesSeguras().back().liberada);
  EXPECT_TRUE(suplente::esIndefinido(llamar("detener", {}).valor));
}

TEST(PreferenciaTeclas, ReadsTheTopLevelKeyAsA32BitInteger) {
  struct Caso {
    const char* json;
    ClasePreferencia clase;
    std::optional<int32_t> entero;
  };
  const Caso casos[] = {
      {R"({"K": 2})", PREFERENCIA_NUMERO, 2},
      {R"( {"a": [1, {"K": 5}], "K" : -3 } )", PREFERENCIA_NUMERO, -3},
      {R"({"K": 1, "K": 4})", PREFERENCIA_NUMERO, 4},
      {R"({"\u004B": 6})", PREFERENCIA_NUMERO, 6},
      {R"({"K\u00e9": 6, "K\ud83d\ude00": 6})", PREFERENCIA_AUSENTE, std::nullopt},
      {R"({"K": 2.0})", PREFERENCIA_NUMERO, 2},
      {R"({"K": 25e-1})", PREFERENCIA_NUMERO, std::nullopt},
      {R"({"K": 0.2e1})", PREFERENCIA_NUMERO, 2},
      {R"({"K": -0})", PREFERENCIA_NUMERO, 0},
      {R"({"K": 2147483647})", PREFERENCIA_NUMERO, 2147483647},
      {R"({"K": -2147483648})", PREFERENCIA_NUMERO, INT32_MIN},
      {R"({"K": 2147483648})", PREFERENCIA_NUMERO, std::nullopt},
      {R"({"K": 1e10})", PREFERENCIA_NUMERO, std::nullopt},
      {R"({"K": 1e999999999})", PREFERENCIA_NUMERO, std::nullopt},
      {R"({"K": 100000000000000000000e-19})", PREFERENCIA_NUMERO, 10},
      {R"({"K": "2"})", PREFERENCIA_OTRA, std::nullopt},
      {R"({"K": true})", PREFERENCIA_OTRA, std::nullopt},
      {R"({"K": null})", PREFERENCIA_OTRA, std::nullopt},
      {R"({"K": [2]})", PREFERENCIA_OTRA, std::nullopt},
      {R"({"k": 2, "KK": 2, "": 2})", PREFERENCIA_AUSENTE, std::nullopt},
      {R"({})", PREFERENCIA_AUSENTE, std::nullopt},
      // Malformed documents have no keys at all.
      {R"({"K": 2)", PREFERENCIA_AUSENTE, std::nullopt},
      {R"({"K": 2,})", PREFERENCIA_AUSENTE, std::nullopt},
      {R"({"K": 02})", PREFERENCIA_AUSENTE, std::nullopt},
      {R"({"K": 2.})", PREFERENCIA_AUSENTE, std::nullopt},
      {R"({"K": +2})", PREFERENCIA_AUSENTE, std::nullopt},
      {R"({"K": 2} x)", PREFERENCIA_AUSENTE, std::nullopt},
      {R"({"K": 2, "s": "\x"})", PREFERENCIA_AUSENTE, std::nullopt},
      {R"({"K": 2, "s": "\u12"})", PREFERENCIA_AUSENTE, std::nullopt},
      {R"({"K": 2, "s": "abc)", PREFERENCIA_AUSENTE, std::nullopt},
      {R"({"K": 2, "a": [1 2]})", PREFERENCIA_AUSENTE, std::nullopt},
      {R"({"K": tru})", PREFERENCIA_AUSENTE, std::nullopt},
      {R"([{"K": 2}])", PREFERENCIA_AUSENTE, std::nullopt},
      {"{\"K\": 2, \"s\": \"a\tb\"}", PREFERENCIA_AUSENTE, std::nullopt},
      {"", PREFERENCIA_AUSENTE, std::nullopt},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.json);
    Preferencia p = preferenciaDeJson(caso.json, strlen(caso.json), "K");
    EXPECT_EQ(p.clase, caso.clase);
    // When entero32 is false, the case expects no integer, whatever valor holds.
    EXPECT_EQ(p.entero32 ? std::optional<int32_t>(p.valor) : std::nullopt, caso.entero);
  }

  // Nesting deeper than any settings file has is refused, not recursed into.
  std::string hondo =
      R"({"K": 1, "a": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // Between 200 levels, which are accepted, and 100000, which are refused, lies the depth limit.
  // Past it, the whole document reads as having no keys.
  EXPECT_EQ(preferenciaDeJson(hondo.data(), hondo.size(), "K").clase, PREFERENCIA_AUSENTE);
  std::string llano = R"({"K": 1, "a": )" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_EQ(preferenciaDeJson(llano.data(), llano.size(), "K").clase, PREFERENCIA_NUMERO);
  // A text without its terminating zero is read only as far as its length.
  const char sinCero[] = {'{', '"', 'K', '"', ':', '7', '}', '9'};
  // The '9' lies past the given length of 7, so the value is 7 and not 79.
  Preferencia p = preferenciaDeJson(sinCero, 7, "K");
  EXPECT_TRUE(p.entero32);
  EXPECT_EQ(p.valor, 7);
}

TEST(PreferenciaTeclas, ReadsTheDomainFileUnderTheUsersConfiguration) {
  std::string plantilla = (fs::temp_directory_path() / "orvel-teclas-XXXXXX").string();
  ASSERT_NE(mkdtemp(plantilla.data()), nullptr);
  fs::path raiz = plantilla;
  fs::create_directories(raiz / "casa" / ".config" / "quorvia" / "preferencias");
  std::ofstream(raiz / "casa" / ".config" / "quorvia" / "preferencias" / "dominio.prueba.json")
      << R"({"AppleFnUsageType": 3})";
  fs::create_directories(raiz / "config" / "quorvia" / "preferencias");
  std::ofstream(raiz / "config" / "quorvia" / "preferencias" / "dominio.prueba.json")
      << R"({"AppleFnUsageType": 1})";

  {
    // An absolute XDG_CONFIG_HOME wins over HOME/.config. The file is
    // <config>/quorvia/preferencias/<domain>.json, and a domain without a file is absent.
    Variable casa("HOME", (raiz / "casa").c_str());
    Variable config("XDG_CONFIG_HOME", (raiz / "config").c_str());
    EXPECT_EQ(preferenciaLeer("AppleFnUsageType", "dominio.prueba").valor, 1);
    EXPECT_EQ(preferenciaLeer("AppleFnUsageType", "otro.dominio").clase, PREFERENCIA_AUSENTE);
  }
  for (const char* ignorado : {"", "relativo/config"}) {
    SCOPED_TRACE(ignorado);
    Variable casa("HOME", (raiz / "casa").c_str());
    // Both an empty and a relative XDG_CONFIG_HOME are ignored, so the value comes from
    // HOME/.config.
    Variable config("XDG_CONFIG_HOME", ignorado);
    EXPECT_EQ(preferenciaLeer("AppleFnUsageType", "dominio.prueba").valor, 3);
  }
  fs::remove_all(raiz);
}

}  // namespace
