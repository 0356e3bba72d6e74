#include "Compartido/Ritmo429.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "apoyo/reloj_manual.h"
#include "entorno_servicio.h"
#include "plataforma/error_plataforma.h"
#include "plataforma/registro.h"
#include "plataforma/tareas.h"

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
      {"0.00001", 0.00001},
      // Beyond what a double holds: a long run of zeros is a tiny pause, a long
      // run of digits the longest one.
      {"0." + std::string(400, '0') + "1", 0},
      {"-0." + std::string(400, '0') + "1", 0},
      {"1" + std::string(400, '0'), 300},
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
      {"0." + std::string(400, '0') + "1", 2, 0, 0},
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
                reloj.marca() + std::chrono::nanoseconds(static_cast<long long>(std::ceil(pausa * 1e9))));
    }
  }
}

TEST(Compuerta429Pausa, UnaPausaMasCortaNoMueveElFinPeroSuma) {
  RelojManual reloj;
  Compuerta429 compuerta(reloj, [] { return 0.0; });
  EXPECT_EQ(compuerta.registrar429("100"), 100);
  const auto fin = compuerta.pausaHasta();
  EXPECT_EQ(fin, reloj.marca() + 100s);
  reloj.avanzar(10s);
  EXPECT_EQ(compuerta.registrar429("1"), 2) << "segundo 429 seguido: el doble";
  EXPECT_EQ(compuerta.pausaHasta(), fin);
  EXPECT_EQ(compuerta.contadores().esperaAcumulada, 102);
  EXPECT_EQ(compuerta.contadores().total429, 2);
  EXPECT_EQ(compuerta.contadores().consecutivos, 2);
}

TEST(Compuerta429Pausa, UnRelojDelSistemaAtrasadoNoAlargaLaPausa) {
  RelojManual reloj;
  Compuerta429 compuerta(reloj, [] { return 0.0; });
  ASSERT_EQ(compuerta.registrar429("5"), 5);
  // The system clock is set an hour back while the pause runs.
  reloj.saltar(-1h);
  auto entrada = std::async(std::launch::async, [&] { compuerta.entrar(); });
  ASSERT_TRUE(reloj.esperarSiestas(1));
  EXPECT_EQ(reloj.siestas().front(), 5s);
  reloj.avanzar(5s);
  EXPECT_EQ(entrada.wait_for(10s), std::future_status::ready) << "sigue cerrada";
  reloj.avanzar(2h);  // whatever it still waits for
  entrada.get();
  compuerta.salir();
}

std::size_t hilosDelProceso() {
  const std::filesystem::directory_iterator tareas("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tareas), end(tareas)));
}

TEST(Compuerta429Cola, QuinientasOperacionesTrasUnaPausaConHilosAcotados) {
  // 500 operations, each a task of the kind of pool the system shares, queued
  // behind a 300-second pause: the pool stays within its bound (the tasks
  // beyond it wait for a thread, not at the gate), and once the pause ends the
  // places go out strictly in the order the operations arrived. Each request
  // stays in flight until the test lets it go, so the four places are watched
  // step by step.
  constexpr int kOperaciones = 500;
  RelojManual reloj;
  Compuerta429 compuerta(reloj, [] { return 0.0; });
  ASSERT_EQ(compuerta.registrar429("300"), 300);
  std::mutex m;
  std::condition_variable cambio;
  std::set<int> enCurso;
  int terminarHasta = -1;
  const std::size_t hilosAntes = hilosDelProceso();
  plataforma::Tareas tareas;
  // On a failed assertion, everything still waiting is let go before the pool
  // waits for its tasks.
  struct Soltar {
    std::function<void()> f;
    ~Soltar() { f(); }
  } soltar{[&] {
    reloj.avanzar(300s);
    {
      std::lock_guard l(m);
      terminarHasta = kOperaciones;
    }
    cambio.notify_all();
  }};
  plataforma::SolicitudHttp solicitud;
  solicitud.url = "https://acme.localhost/api/drive/sync/arbol";
  auto operacion = [&](int i) {
    return [&, i] {
      enviar<std::string>(compuerta, solicitud, [&] {
        std::unique_lock l(m);
        enCurso.insert(i);
        cambio.wait(l, [&] { return i <= terminarHasta; });
        enCurso.erase(i);
        return plataforma::ResultadoHttp<std::string>{"", plataforma::RespuestaHttp{200, {}}};
      });
    };
  };
  auto enCursoSon = [&](int desde) {
    std::set<int> esperado;
    for (int i = desde; i < std::min(desde + Compuerta429::kPlazas, kOperaciones); ++i) esperado.insert(i);
    // A generous real-time limit: with 64 threads on a loaded machine (or under
    // a sanitizer) one step may wait long for the scheduler.
    const auto hasta = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      {
        std::lock_guard l(m);
        if (enCurso == esperado) return true;
      }
      if (std::chrono::steady_clock::now() > hasta) return false;
      std::this_thread::sleep_for(200us);
    }
  };

  // The first ones one by one, so that the order they reach the gate is known;
  // those beyond the pool's bound then wait for a thread in the order started.
  const int conHilo = static_cast<int>(plataforma::Tareas::kHilosMaximos);
  for (int i = 0; i < conHilo; ++i) {
    tareas.lanzar(operacion(i));
    ASSERT_TRUE(llegaA([&] { return compuerta.enCola() == static_cast<std::size_t>(i + 1); }));
  }
  for (int i = conHilo; i < kOperaciones; ++i) tareas.lanzar(operacion(i));
  EXPECT_EQ(tareas.enEspera(), static_cast<std::size_t>(kOperaciones - conHilo));
  EXPECT_LE(tareas.hilos(), 64u);
  // The process also counts threads that are not the pool's (a sanitizer's own
  // background thread, for one): two are allowed for.
  EXPECT_LE(hilosDelProceso() - hilosAntes, 64u + 2);
  EXPECT_EQ(reloj.dormidos(), 1u) << "solo la primera de la fila espera al reloj";

  reloj.avanzar(300s);
  for (int k = 0; k < kOperaciones; ++k) {
    ASSERT_TRUE(enCursoSon(k)) << "tras terminar " << k << " solicitudes";
    {
      std::lock_guard l(m);
      terminarHasta = k;
    }
    cambio.notify_all();
    // The thread that ran operation k starts the next queued one: let it take
    // it and reach the gate before k + 1 ends, or another thread could start
    // the one after it and queue first, and the expected order would be the
    // test's own race. Every other thread of the pool is at the gate, so the
    // pool's queue shrinks only when that thread has taken its next one.
    const auto empezadas = std::min(kOperaciones, conHilo + k + 1);
    ASSERT_TRUE(llegaA([&] {
      return tareas.enEspera() == static_cast<std::size_t>(kOperaciones - empezadas) &&
             compuerta.enCola() + static_cast<std::size_t>(compuerta.enVuelo()) ==
                 static_cast<std::size_t>(empezadas - k - 1);
    })) << "tras terminar " << k << " solicitudes";
  }
  tareas.esperarTodas();
  EXPECT_LE(tareas.hilos(), 64u);
  EXPECT_EQ(compuerta.enVuelo(), 0);
  EXPECT_EQ(compuerta.enCola(), 0u);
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
