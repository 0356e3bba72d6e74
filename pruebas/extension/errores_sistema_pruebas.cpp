/*
 * Tests that `ErroresSistema::traducir` turns a failure into the error the system receives, logs
 * one line for each translated error, and turns a 429 wait into exactly one `signalErrorResolved`
 * line sent to the drive host once the gate's pause has ended. The fixture registers the domain
 * for a temporary user, so a manager exists to send signals to. The gate runs on a manual clock
 * with no random stretch. The retry signaller (`Reanudador`) sleeps on that clock inside the
 * fixture's own task pool. Tests advance the clock to wake sleeping tasks, then wait for those
 * tasks to finish before they check host lines or log lines.
 */
#include "Extension/ErroresSistema.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Compartido/ApiError.h"
#include "Compartido/Json.h"
#include "Compartido/Ritmo429.h"
#include "Extension/Reanudador.h"
#include "apoyo/entorno_temporal.h"
#include "apoyo/oyente_anfitrion.h"
#include "apoyo/reloj_manual.h"
#include "plataforma/archivos.h"
#include "plataforma/cancelacion.h"
#include "plataforma/registro.h"
#include "plataforma/tareas.h"

namespace quorvia {
namespace {

using namespace std::chrono_literals;
namespace fp = plataforma::codigo_file_provider;
using plataforma::ErrorPlataforma;

// The same domain is both registered and passed to every translation, which is why the expected
// signal carries "quorvia" as its domain.
const plataforma::DominioArchivos kDominio{"quorvia", "Quorvia Drive", true};

template <typename E>
std::exception_ptr ptr(E e) {
  // Wraps any error value as an `exception_ptr`, so one table can mix `ApiError`, platform errors
  // and decoding errors.
  return std::make_exception_ptr(std::move(e));
}

// The signal line the drive host receives for an error of the File Provider domain.
boost::json::value senalResuelto(long codigo) {
  return boost::json::value{{"senal", "signalErrorResolved"},
                            {"dominio", "quorvia"},
                            {"errorDominio", "NSFileProviderErrorDomain"},
                            {"codigo", codigo}};
}

// Each host line is parsed before comparing, so the checks compare JSON values rather than raw
// text; a line that is not JSON throws and fails the test.
std::vector<boost::json::value> comoJson(const std::vector<std::string>& lineas) {
  std::vector<boost::json::value> valores;
  for (const auto& l : lineas) valores.push_back(boost::json::parse(l));
  return valores;
}

// A private user with the domain registered, a private gate on a manual clock
// (no random stretch) and a private retry signaller on its own tasks.
class ErroresSistemaPruebas : public ::testing::Test {
 protected:
  // Writing a file at the extension path and adding the domain gives the retry signaller a manager
  // to reach; the last test removes the registration to show that nothing is sent without it.
  ErroresSistemaPruebas() {
    auto u = plataforma::UbicacionesGestor::delUsuario();
    u.extension = entorno.raiz() / "OrvelDriveExtension.so";
    plataforma::escribirAtomico(*u.extension, "ELF");
    plataforma::GestorArchivos::add(kDominio, u);
  }

  ErrorPlataforma traducir(std::exception_ptr fallo) {
    // Every test passes the fixture's `reanudador`, so any wait it schedules runs on `tareas` and
    // sleeps on `reloj`.
    return ErroresSistema::traducir(std::move(fallo), kDominio, reanudador);
  }

  // Waits until at most `quedan` signal tasks are left; tasks still there
  // after a real-time limit fail the test and are released by moving the
  // clock far ahead.
  void esperarTareas(std::size_t quedan = 0) {
    // The wait runs on its own thread so that a task stuck asleep cannot hang the test. After 10 s
    // of real time, advancing the clock 24 h wakes the task, and `fin.get()` still waits for the
    // thread before the referenced members can go away.
    auto fin = std::async(std::launch::async, [&] { tareas.esperarQuedan(quedan); });
    if (fin.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "una señal sigue programada";
      reloj.avanzar(24h);
    }
    fin.get();
  }

  pruebas::EntornoTemporal entorno;
  plataforma::RegistroEnMemoria registro;
  pruebas::RelojManual reloj;
  // The stretch function returns 0.0, so each pause is exactly the computed value and the sleep
  // durations asserted below are exact.
  Compuerta429 compuerta{reloj, [] { return 0.0; }};
  plataforma::Tareas tareas;
  // Declared after `compuerta`, `reloj` and `tareas`, so it is built after them and destroyed
  // before them.
  Reanudador reanudador{compuerta, reloj, tareas};
};

// Each case is checked for its File Provider code, its user-facing message, and the "desde" part
// of its log line, which names the source type and that type's own code.
TEST_F(ErroresSistemaPruebas, TablaDeTraducciones) {
  struct Caso {
    std::string nombre;
    std::exception_ptr fallo;
    long codigo;
    std::string mensaje;
    std::string desde;
  };
  const std::string sinRespuesta = "QUORVIA no respondió; se reintentará";
  const std::vector<Caso> casos = {
      {"500", ptr(ApiError::http(500)), fp::servidorInalcanzable, sinRespuesta, "ApiError 0"},
      {"413", ptr(ApiError::http(413)), fp::noSePuedeSincronizar,
       "El servidor rechazó la operación (HTTP 413)", "ApiError 0"},
      {"404", ptr(ApiError::http(404)), fp::elementoInexistente,
       "El elemento ya no está en QUORVIA", "ApiError 0"},
      {"401", ptr(ApiError::http(401)), fp::noAutenticado,
       "Quorvia Drive no tiene la sesión disponible; se reintentará cuando vuelva", "ApiError 0"},
      {"409 duplicado", ptr(ApiError::rechazo(409, "duplicado", std::nullopt)),
       fp::noSePuedeSincronizar, "El servidor rechazó el archivo (HTTP 409, duplicado)",
       "ApiError 1"},
      {"mensaje del servicio", ptr(ApiError::rechazo(409, "duplicado", "Ya existe un acta")),
       fp::noSePuedeSincronizar, "Ya existe un acta", "ApiError 1"},
      {"sin sesión", ptr(ApiError::sinSesion()), fp::noAutenticado,
       "Quorvia Drive no tiene la sesión disponible; se reintentará cuando vuelva", "ApiError 3"},
      {"respuesta inválida", ptr(ApiError::respuestaInvalida()), fp::servidorInalcanzable,
       sinRespuesta, "ApiError 4"},
      {"tiempo agotado",
       ptr(ErrorPlataforma(plataforma::kDominioUrl, plataforma::codigo_url::tiempoAgotado, "")),
       fp::servidorInalcanzable, sinRespuesta, "NSURLErrorDomain -1001"},
      {"disco lleno", ptr(plataforma::errorPosix(ENOSPC, "copia")), fp::servidorInalcanzable,
       sinRespuesta, "NSPOSIXErrorDomain 28"},
      {"JSON", ptr(json::ErrorDecodificacion("falta \"cursor\"")), fp::servidorInalcanzable,
       sinRespuesta, "NSCocoaErrorDomain 4864"},
  };
  for (const auto& c : casos) {
    // Counting the lines first lets each case prove that it added exactly one line.
    const auto antes = registro.textos("errores").size();
    const ErrorPlataforma e = traducir(c.fallo);
    EXPECT_EQ(e.dominio(), plataforma::kDominioFileProvider) << c.nombre;
    EXPECT_EQ(e.codigo(), c.codigo) << c.nombre;
    EXPECT_EQ(e.descripcion(), c.mensaje) << c.nombre;
    const auto textos = registro.textos("errores");
    ASSERT_EQ(textos.size(), antes + 1) << c.nombre;
    EXPECT_EQ(textos.back(),
              "error devuelto al sistema: código " + std::to_string(c.codigo) + " desde " + c.desde)
        << c.nombre;
  }
  // Every line in the "errores" category, from every case, must be logged at error level.
  for (const auto& l : registro.lineas()) {
    if (l.categoria == "errores") {
      EXPECT_EQ(l.nivel, plataforma::NivelRegistro::error);
    }
  }
  // None of these asked to wait: nothing was scheduled.
  EXPECT_FALSE(reanudador.pendiente());
}

// An error already in the File Provider domain comes back with its own code and description, and a
// cancellation of either kind becomes the Cocoa user-cancelled error with an empty description.
// None of these writes any log line.
TEST_F(ErroresSistemaPruebas, LoQueYaEsDelSistemaPasaIgualYSinLinea) {
  const auto noExiste = plataforma::errorFileProvider(fp::elementoInexistente, "No existe doc-12");
  const ErrorPlataforma e = traducir(ptr(noExiste));
  EXPECT_EQ(e.dominio(), noExiste.dominio());
  EXPECT_EQ(e.codigo(), noExiste.codigo());
  EXPECT_EQ(e.descripcion(), "No existe doc-12");

  // Cancellations become the Cocoa user-cancelled error, without a message.
  for (const auto& cancelado :
       {ptr(ErrorPlataforma(plataforma::kDominioUrl, plataforma::codigo_url::cancelado, "x")),
        ptr(plataforma::TareaCancelada())}) {
    const ErrorPlataforma c = traducir(cancelado);
    EXPECT_EQ(c.dominio(), plataforma::kDominioCocoa);
    EXPECT_EQ(c.codigo(), plataforma::codigo_cocoa::canceladoPorUsuario);
    EXPECT_EQ(c.descripcion(), "");
  }
  EXPECT_TRUE(registro.lineas().empty());
}

// Worked numbers: `limitado(12.2)` yields a message of "13 s", rounded up for display, while the
// task sleeps the exact 12.2 s, recorded as 12'200'000'000 ns.
TEST_F(ErroresSistemaPruebas, UnaEsperaAvisaAlSistemaCuandoVence) {
  pruebas::OyenteAnfitrion anfitrion;
  // The gate met a 429 asking for 12 s; the request gave up with the pause it computed.
  compuerta.registrar429(std::string("12"));
  const ErrorPlataforma e = traducir(ptr(ApiError::limitado(12.2)));
  EXPECT_EQ(e.dominio(), plataforma::kDominioFileProvider);
  EXPECT_EQ(e.codigo(), fp::servidorInalcanzable);
  EXPECT_EQ(e.descripcion(),
            "QUORVIA pidió esperar 13 s (HTTP 429); se reintentará al vencer la espera");
  EXPECT_EQ(registro.textos("errores"),
            std::vector<std::string>{"error devuelto al sistema: código -1004 desde ApiError 2"});

  ASSERT_TRUE(reloj.esperarDormidos(1));
  EXPECT_TRUE(reanudador.pendiente());
  EXPECT_EQ(reloj.siestas().back(), 12'200'000'000ns);
  // Meanwhile another 429 stretches the gate's pause to 30 s from now: the
  // signal waits for it too.
  compuerta.registrar429(std::string("15"));
  reloj.avanzar(12'200ms);
  ASSERT_TRUE(reloj.esperarSiestas(2));
  EXPECT_TRUE(anfitrion.lineas().empty());
  EXPECT_EQ(reloj.siestas().back(), 30s - 12'200ms);
  reloj.avanzar(30s - 12'200ms);

  ASSERT_TRUE(anfitrion.esperarLineas(1));
  esperarTareas();
  EXPECT_EQ(comoJson(anfitrion.lineas()), std::vector{senalResuelto(fp::servidorInalcanzable)});
  EXPECT_EQ(registro.textos("ritmo-429"),
            std::vector<std::string>{"pausa por 429 vencida: se pide al sistema reintentar "
                                     "(signalErrorResolved); 429 acumulados: 2"});
  // A signal that was sent successfully is logged at default level, not error level.
  EXPECT_EQ(registro.lineas().back().nivel, plataforma::NivelRegistro::defecto);
  EXPECT_FALSE(reanudador.pendiente());
}

// A requested 0.3 s is raised to 1 s, both in the message and in the actual sleep.
TEST_F(ErroresSistemaPruebas, UnaEsperaCortaDuraAlMenosUnSegundo) {
  pruebas::OyenteAnfitrion anfitrion;
  EXPECT_EQ(traducir(ptr(ApiError::limitado(0.3))).descripcion(),
            "QUORVIA pidió esperar 1 s (HTTP 429); se reintentará al vencer la espera");
  ASSERT_TRUE(reloj.esperarDormidos(1));
  EXPECT_EQ(reloj.siestas(), std::vector<std::chrono::nanoseconds>{1s});
  reloj.avanzar(1s);
  ASSERT_TRUE(anfitrion.esperarLineas(1));
  esperarTareas();
  EXPECT_EQ(comoJson(anfitrion.lineas()), std::vector{senalResuelto(fp::servidorInalcanzable)});
}

// Sixteen concurrent 429s produce sixteen error lines but only one scheduled signal. Every other
// task finishes at once, leaving only the sleeper.
TEST_F(ErroresSistemaPruebas, UnaRafagaDe429ProgramaUnaSolaSenal) {
  pruebas::OyenteAnfitrion anfitrion;
  std::vector<std::thread> hilos;
  for (int i = 0; i < 16; ++i) {
    hilos.emplace_back([&] { traducir(ptr(ApiError::limitado(5))); });
  }
  for (auto& h : hilos) h.join();
  // Every task has had its turn; only the first is left, asleep.
  esperarTareas(1);
  ASSERT_TRUE(reloj.esperarDormidos(1));
  // One more a second later is covered by the signal on its way.
  reloj.avanzar(1s);
  traducir(ptr(ApiError::limitado(5)));
  esperarTareas(1);
  reloj.avanzar(4s);
  ASSERT_TRUE(anfitrion.esperarLineas(1));
  esperarTareas();
  EXPECT_EQ(anfitrion.lineas().size(), 1u);
  EXPECT_EQ(reloj.siestas(), std::vector<std::chrono::nanoseconds>{5s});
  EXPECT_EQ(registro.textos("errores").size(), 17u);

  // Once it was sent, the next 429 schedules a new one.
  traducir(ptr(ApiError::limitado(5)));
  ASSERT_TRUE(reloj.esperarDormidos(1));
  reloj.avanzar(5s);
  ASSERT_TRUE(anfitrion.esperarLineas(2));
  esperarTareas();
  EXPECT_EQ(anfitrion.lineas().size(), 2u);
}

TEST_F(ErroresSistemaPruebas, UnaSenalFallidaSoloSeRegistra) {
  // A runtime directory whose socket path no socket address can hold: the send fails.
  const auto larga = entorno.raiz() / std::string(120, 'x');
  std::filesystem::create_directories(larga);
  entorno.poner("XDG_RUNTIME_DIR", larga.string());
  traducir(ptr(ApiError::limitado(2)));
  ASSERT_TRUE(reloj.esperarDormidos(1));
  reloj.avanzar(2s);
  esperarTareas();
  const auto textos = registro.textos("ritmo-429");
  ASSERT_EQ(textos.size(), 2u);
  EXPECT_EQ(textos[1].rfind("signalErrorResolved falló: enchufe del anfitrión ", 0), 0u)
      << textos[1];
  // A failed send is logged at error level and still clears the pending mark.
  EXPECT_EQ(registro.lineas().back().nivel, plataforma::NivelRegistro::error);
  // Cleared anyway: the next 429 can schedule again.
  EXPECT_FALSE(reanudador.pendiente());

  // Without a registered domain there is no manager: nothing is sent, nothing fails.
  auto u = plataforma::UbicacionesGestor::delUsuario();
  plataforma::GestorArchivos::remove(kDominio, u);
  traducir(ptr(ApiError::limitado(2)));
  ASSERT_TRUE(reloj.esperarDormidos(1));
  reloj.avanzar(2s);
  esperarTareas();
  // Without the domain, the wake-up adds one more "ritmo-429" line (bringing the total to three)
  // and no failure line.
  EXPECT_EQ(registro.textos("ritmo-429").size(), 3u);
  EXPECT_FALSE(reanudador.pendiente());
}

}  // namespace
}  // namespace quorvia
