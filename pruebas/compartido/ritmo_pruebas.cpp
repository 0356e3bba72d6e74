#include "Compartido/Ritmo429.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <future>
#include <thread>
#include <vector>

#include "apoyo/reloj_manual.h"
#include "entorno_servicio.h"
#include "plataforma/error_plataforma.h"
#include "plataforma/registro.h"

namespace quorvia {
namespace {

using namespace std::chrono_literals;
using plataforma::ErrorPlataforma;
using pruebas::Falla;
using pruebas::RelojManual;
using pruebas::Respuesta;

constexpr const char* kArbol = "/api/drive/sync/arbol";

std::string fechaHttp(plataforma::Reloj::Instante momento) {
  const std::time_t t = std::chrono::system_clock::to_time_t(momento);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char texto[64];
  std::strftime(texto, sizeof texto, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return texto;
}

// Waits (in real time, briefly) until a condition holds; the state under test
// changes on other threads.
template <typename Condicion>
bool llegaA(Condicion condicion) {
  for (int i = 0; i < 5000; ++i) {
    if (condicion()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condicion();
}

TEST(Compuerta429Segundos, RetryAfter) {
  RelojManual reloj;
  const auto ahora = reloj.ahora();
  struct Caso {
    std::optional<std::string> texto;
    std::optional<double> segundos;
  };
  const Caso casos[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"10", 10},
      {" \t10 ", 10},
      {"2.5", 2.5},
      {"0", 0},
      {"-7", 0},
      {"-0.5", 0},
      {"basura", std::nullopt},
      {"10s", std::nullopt},
      {"1e3", std::nullopt},
      {"nan", std::nullopt},
      {fechaHttp(ahora + 30s), 30},
      {fechaHttp(ahora - 3600s), 0},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.texto.value_or("(sin cabecera)"));
    const auto s = Compuerta429::segundos(c.texto, ahora);
    ASSERT_EQ(s.has_value(), c.segundos.has_value());
    if (s) {
      EXPECT_DOUBLE_EQ(*s, *c.segundos);
    }
  }
}

TEST(Compuerta429Pausa, CreceEnRachaSeEstiraYNoPasaDe300) {
  // With the real random stretch every pause lies in [base, base × 1.25).
  struct Caso {
    std::optional<std::string> retryAfter;
    int enRacha;  // 429s already in a row
    double desde, hasta;
  };
  const Caso casos[] = {
      {"10", 0, 10, 12.5},  {"10", 1, 20, 25},  {"10", 4, 160, 200},
      {"10", 5, 300, 300},  {std::nullopt, 0, 5, 6.25}, {"basura", 0, 5, 6.25},
      {"0", 3, 0, 0},       {"1", 10, 300, 300}, {"0.1", 12, 102.4, 128},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.retryAfter.value_or("(sin cabecera)") + " tras " + std::to_string(c.enRacha));
    for (int vez = 0; vez < 50; ++vez) {
      RelojManual reloj;
      Compuerta429 compuerta(reloj);
      for (int i = 0; i < c.enRacha; ++i) compuerta.registrar429("0");
      const double pausa = compuerta.registrar429(c.retryAfter);
      EXPECT_GE(pausa, c.desde);
      if (c.desde == c.hasta) {
        EXPECT_EQ(pausa, c.hasta);
      } else {
        EXPECT_LT(pausa, c.hasta);
      }
      EXPECT_EQ(compuerta.pausaHasta(),
                reloj.ahora() + std::chrono::duration_cast<plataforma::Reloj::Instante::duration>(
                                    std::chrono::nanoseconds(static_cast<long long>(std::ceil(pausa * 1e9)))));
    }
  }
}

TEST(Compuerta429Pausa, UnaPausaMasCortaNoMueveElFinPeroSuma) {
  RelojManual reloj;
  Compuerta429 compuerta(reloj, [] { return 0.0; });
  EXPECT_EQ(compuerta.registrar429("100"), 100);
  const auto fin = compuerta.pausaHasta();
  EXPECT_EQ(fin, reloj.ahora() + 100s);
  reloj.avanzar(10s);
  EXPECT_EQ(compuerta.registrar429("1"), 2) << "segundo 429 seguido: el doble";
  EXPECT_EQ(compuerta.pausaHasta(), fin);
  EXPECT_EQ(compuerta.contadores().esperaAcumulada, 102);
  EXPECT_EQ(compuerta.contadores().total429, 2);
  EXPECT_EQ(compuerta.contadores().consecutivos, 2);
}

class Compuerta429ConServicio : public ::testing::Test {
 protected:
  ApiCliente cliente() { return servicio.cliente(compuerta); }
  plataforma::SolicitudHttp arbol() { return cliente().solicitud("GET", "api/drive/sync/arbol"); }

  pruebas::EntornoServicio servicio;
  RelojManual reloj;
  Compuerta429 compuerta{reloj, [] { return 0.0; }};
};

TEST_F(Compuerta429ConServicio, CuatroEnVueloYElQuintoEspera) {
  servicio.doble.responder("GET", kArbol, {200, {}, "{}"});
  servicio.doble.retener("GET", kArbol);
  std::vector<std::future<std::string>> envios;
  for (int i = 0; i < 5; ++i) {
    envios.push_back(std::async(std::launch::async, [&] { return cliente().ejecutar(arbol()); }));
  }
  ASSERT_TRUE(servicio.doble.esperarEnVuelo(4));
  ASSERT_TRUE(llegaA([&] { return compuerta.enCola() == 1; }));
  EXPECT_EQ(servicio.doble.enVuelo(), 4);
  EXPECT_EQ(compuerta.enVuelo(), 4);
  servicio.doble.liberar();
  for (auto& e : envios) EXPECT_EQ(e.get(), "{}");
  EXPECT_EQ(servicio.doble.maximoEnVuelo(), 4);
  EXPECT_EQ(servicio.doble.solicitudes().size(), 5u);
  EXPECT_EQ(compuerta.enVuelo(), 0);
}

TEST_F(Compuerta429ConServicio, Tres429DejanTresLineasYLimitado) {
  plataforma::RegistroEnMemoria registro;
  servicio.doble.responder("GET", kArbol, {429, {{"Retry-After", "10"}}, ""});
  auto envio = std::async(std::launch::async, [&] { return cliente().ejecutar(arbol()); });
  // Pauses of 10, 20 and 40 s: the retries wait them out on the clock.
  ASSERT_TRUE(reloj.esperarDormidos(1));
  reloj.avanzar(10s);
  ASSERT_TRUE(llegaA([&] { return compuerta.contadores().total429 == 2; }));
  ASSERT_TRUE(reloj.esperarDormidos(1));
  reloj.avanzar(20s);
  try {
    envio.get();
    FAIL() << "se esperaba ApiError.limitado";
  } catch (const ApiError& e) {
    EXPECT_EQ(e, ApiError::limitado(40));
  }
  EXPECT_EQ(compuerta.contadores().total429, 3);
  EXPECT_EQ(compuerta.enVuelo(), 0);
  EXPECT_EQ(servicio.doble.solicitudes().size(), 3u);
  const std::vector<plataforma::LineaRegistro> esperadas = {
      {"com.quorvia.desktop.drive", "ritmo-429", plataforma::NivelRegistro::error,
       "429 en GET /api/drive/sync/arbol: Retry-After=10 → pausa de 10 s para toda la extensión "
       "(429 consecutivo #1, intento 1/3; acumulado 1 × 429, 10 s de espera)"},
      {"com.quorvia.desktop.drive", "ritmo-429", plataforma::NivelRegistro::error,
       "429 en GET /api/drive/sync/arbol: Retry-After=10 → pausa de 20 s para toda la extensión "
       "(429 consecutivo #2, intento 2/3; acumulado 2 × 429, 30 s de espera)"},
      {"com.quorvia.desktop.drive", "ritmo-429", plataforma::NivelRegistro::error,
       "429 en GET /api/drive/sync/arbol: Retry-After=10 → pausa de 40 s para toda la extensión "
       "(429 consecutivo #3, intento 3/3; acumulado 3 × 429, 70 s de espera)"},
  };
  EXPECT_EQ(registro.lineas(), esperadas);
}

TEST_F(Compuerta429ConServicio, SinCabeceraYRedondeos) {
  plataforma::RegistroEnMemoria registro;
  Compuerta429 estirada(reloj, [] { return 0.1; });
  servicio.doble.programar("GET", kArbol, {{429, {}, ""}, 0ms, false, 1});
  servicio.doble.responder("GET", kArbol, {200, {}, "{}"});
  auto envio = std::async(std::launch::async,
                          [&] { return servicio.cliente(estirada).ejecutar(arbol()); });
  ASSERT_TRUE(reloj.esperarDormidos(1));
  reloj.avanzar(6s);
  EXPECT_EQ(envio.get(), "{}");
  // 5 × 1.1 = 5.5 s: rounded up in the pause, cut in the sum.
  EXPECT_EQ(registro.textos("ritmo-429"),
            std::vector<std::string>{
                "429 en GET /api/drive/sync/arbol: Retry-After=(sin cabecera) → pausa de 6 s para "
                "toda la extensión (429 consecutivo #1, intento 1/3; acumulado 1 × 429, 5 s de "
                "espera)"});
}

TEST_F(Compuerta429ConServicio, Un500TrasUn429CortaLaRacha) {
  servicio.doble.programar("GET", kArbol, {{429, {{"Retry-After", "0"}}, ""}, 0ms, false, 1});
  servicio.doble.responder("GET", kArbol, {500, {}, "fallo"});
  try {
    cliente().ejecutar(arbol());
    FAIL() << "se esperaba ApiError.http(500)";
  } catch (const ApiError& e) {
    EXPECT_EQ(e, ApiError::http(500));
  }
  EXPECT_EQ(compuerta.contadores().consecutivos, 0);
  EXPECT_EQ(compuerta.contadores().total429, 1);
  // With the streak reset, the next 429 starts from the base pause again.
  EXPECT_EQ(compuerta.registrar429("10"), 10);
}

TEST_F(Compuerta429ConServicio, UnaSolicitudAjenaEsperaLaPausa) {
  servicio.doble.responder("GET", kArbol, {200, {}, "{}"});
  compuerta.registrar429("10");
  auto envio = std::async(std::launch::async, [&] { return cliente().ejecutar(arbol()); });
  ASSERT_TRUE(reloj.esperarDormidos(1));
  EXPECT_TRUE(servicio.doble.solicitudes().empty());
  reloj.avanzar(9s);
  ASSERT_TRUE(reloj.esperarDormidos(1)) << "sigue esperando el segundo que falta";
  EXPECT_TRUE(servicio.doble.solicitudes().empty());
  reloj.avanzar(1s);
  EXPECT_EQ(envio.get(), "{}");
  EXPECT_EQ(servicio.doble.solicitudes().size(), 1u);
}

TEST_F(Compuerta429ConServicio, LosErroresDeTransporteDevuelvenLaPlaza) {
  servicio.doble.programar("GET", kArbol, {{}, 0ms, true, -1});
  for (int i = 0; i < 6; ++i) {
    try {
      cliente().ejecutar(arbol());
      FAIL() << "se esperaba un error de transporte";
    } catch (const ErrorPlataforma& e) {
      EXPECT_EQ(e.dominio(), plataforma::kDominioUrl);
    }
  }
  EXPECT_EQ(compuerta.enVuelo(), 0);

  // An answer that is not an HTTP response gives the place back too.
  const auto solicitud = arbol();
  for (int i = 0; i < 6; ++i) {
    EXPECT_THROW(
        enviar<std::string>(compuerta, solicitud,
                            [] { return plataforma::ResultadoHttp<std::string>{"", std::nullopt}; }),
        ApiError);
  }
  EXPECT_EQ(compuerta.enVuelo(), 0);
  EXPECT_EQ(compuerta.contadores().consecutivos, 0);
}

}  // namespace
}  // namespace quorvia
