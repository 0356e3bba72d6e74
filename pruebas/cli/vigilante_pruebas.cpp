// The server watcher: as a child process ("--vigilar") against the service
// double with a drive host on the signal socket, and its loop in-process on
// the manual clock for the back-off and the pauses.
#include "Cli/Vigilante.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Compartido/ApiCliente.h"
#include "Compartido/Ritmo429.h"
#include "apoyo/reloj_manual.h"
#include "entorno_cli.h"
#include "plataforma/dominios.h"
#include "plataforma/http.h"
#include "plataforma/registro.h"

namespace quorvia::pruebas {
namespace {

using std::chrono::seconds;

const std::string kReintentoNoAutenticado =
    R"({"senal":"signalErrorResolved","dominio":"quorvia","errorDominio":"NSFileProviderErrorDomain","codigo":-1000})";
const std::string kReintentoInalcanzable =
    R"({"senal":"signalErrorResolved","dominio":"quorvia","errorDominio":"NSFileProviderErrorDomain","codigo":-1004})";
const std::string kConjuntoTrabajo =
    R"({"senal":"signalEnumerator","dominio":"quorvia","identificador":"NSFileProviderWorkingSetContainerItemIdentifier"})";

TEST(VigilanteProceso, SinDominioOSinClaveNoArranca) {
  EntornoCli e;
  e.guardarSesion();
  auto r = ejecutarDrive({"--vigilar"});
  EXPECT_EQ(r.salida, "ERROR:SIN_DOMINIO el dominio no está registrado\n");
  EXPECT_EQ(r.estado, 1);
  EXPECT_EQ(r.errores, "");

  EntornoCli::registrar(true);
  Sesion::borrarClave();
  r = ejecutarDrive({"--vigilar"});
  EXPECT_EQ(r.salida, "ERROR:SIN_SESION no hay credenciales del Drive\n");
  EXPECT_EQ(r.estado, 1);
  EXPECT_EQ(r.errores, "");
  EXPECT_TRUE(e.doble.solicitudes().empty());
}

TEST(VigilanteProceso, CursorSenalesCorteYDesconexion) {
  EntornoCli e;
  EntornoCli::registrar(true);
  e.guardarSesion();
  AnfitrionPrueba anfitrion(e.enchufe());
  EsperaControlada espera(e.doble);
  ProcesoDrive vigilante({"--vigilar"}, std::nullopt);

  // First answer: "VIGILANDO" once and the retry signal, codes -1000 and -1004.
  ASSERT_TRUE(espera.esperarPeticiones(1));
  espera.responder(false, 5);
  EXPECT_EQ(vigilante.linea(), "VIGILANDO");
  ASSERT_TRUE(espera.esperarPeticiones(2));
  ASSERT_TRUE(anfitrion.esperarMensajes(2));
  EXPECT_EQ(anfitrion.mensajes(),
            (std::vector<std::string>{kReintentoNoAutenticado, kReintentoInalcanzable}));

  // A wake-up: exactly one working-set signal before the next wait.
  espera.responder(true, 7);
  ASSERT_TRUE(espera.esperarPeticiones(3));
  ASSERT_TRUE(anfitrion.esperarMensajes(3));

  // A lower position leaves the cursor where it was.
  espera.responder(false, 3);
  ASSERT_TRUE(espera.esperarPeticiones(4));

  // An outage: reported once, then after the back-off a retry signal and no second "VIGILANDO".
  espera.responder(respuesta(500));
  EXPECT_EQ(vigilante.linea(), "ERROR:SIN_RESPUESTA ApiError 0");
  ASSERT_TRUE(espera.esperarPeticiones(5));
  espera.responder(false, 8);
  ASSERT_TRUE(espera.esperarPeticiones(6));
  ASSERT_TRUE(anfitrion.esperarMensajes(5));

  // Disconnecting ends it at its next wait.
  const auto desconexion = ejecutarDrive({"--desconectar"});
  EXPECT_EQ(desconexion.salida, "DESCONECTADO\n");
  espera.responder(false, 9);
  const auto fin = vigilante.terminar();
  EXPECT_EQ(fin.salida, "ERROR:SIN_SESION no hay credenciales del Drive\n");
  EXPECT_EQ(fin.estado, 1);
  EXPECT_EQ(fin.errores, "");

  EXPECT_EQ(espera.desdes(), (std::vector<std::string>{"0", "5", "7", "7", "7", "8"}));
  EXPECT_EQ(
      anfitrion.mensajes(),
      (std::vector<std::string>{kReintentoNoAutenticado, kReintentoInalcanzable, kConjuntoTrabajo,
                                kReintentoNoAutenticado, kReintentoInalcanzable}));
}

// Output lines of the in-process loop.
class Lineas {
 public:
  void agregar(const std::string& l) {
    {
      std::lock_guard g(cerrojo_);
      lineas_.push_back(l);
    }
    cambio_.notify_all();
  }
  bool esperar(std::size_t n) {
    std::unique_lock g(cerrojo_);
    return cambio_.wait_for(g, seconds(20), [&] { return lineas_.size() >= n; });
  }
  std::vector<std::string> todas() {
    std::lock_guard g(cerrojo_);
    return lineas_;
  }

 private:
  std::mutex cerrojo_;
  std::condition_variable cambio_;
  std::vector<std::string> lineas_;
};

class VigilanteEnProceso : public ::testing::Test {
 protected:
  void SetUp() override {
    EntornoCli::registrar(true);
    e.guardarSesion();
  }
  void TearDown() override {
    if (hilo.joinable()) detener();
  }

  void arrancar(
      const plataforma::UbicacionesGestor& u = plataforma::UbicacionesGestor::delUsuario()) {
    auto gestor = plataforma::GestorArchivos::para({"quorvia", "Quorvia Drive", true}, u);
    ASSERT_TRUE(gestor.has_value());
    vigilante = std::make_unique<cli::Vigilante>(
        reloj, [this] { return ApiCliente(compuerta, *transporte); }, *gestor,
        [this](const std::string& l) { lineas.agregar(l); });
    hilo = std::thread([this] { vigilante->ejecutar(); });
  }
  // The session goes; the held wait is answered; the loop must end.
  void detener() {
    Sesion::borrarClave();
    e.doble.olvidarProgramas();
    espera.responder(false, 0);
    reloj.avanzar(std::chrono::hours(1));
    hilo.join();
    EXPECT_EQ(registro.textos("vigilante").back(), "vigilante: la sesión dejó de estar disponible");
  }
  // Blocks until the loop has started its n-th sleep on the manual clock.
  bool esperarSiesta(std::size_t n) {
    const auto limite = std::chrono::steady_clock::now() + seconds(20);
    while (reloj.siestas().size() < n) {
      if (std::chrono::steady_clock::now() > limite) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return reloj.esperarDormidos(1);
  }

  EntornoCli e;
  AnfitrionPrueba anfitrion{e.enchufe()};
  EsperaControlada espera{e.doble};
  plataforma::RegistroEnMemoria registro;
  RelojManual reloj;
  Compuerta429 compuerta{plataforma::Reloj::sistema()};
  std::unique_ptr<plataforma::TransporteHttp> transporte =
      plataforma::crearTransporteCurl(e.doble.archivoCA());
  Lineas lineas;
  std::unique_ptr<cli::Vigilante> vigilante;
  std::thread hilo;
};

TEST_F(VigilanteEnProceso, EsperasCrecenHastaSesentaSegundosYVuelvenAEmpezar) {
  e.doble.programar("GET", kRutaEspera, fallaCon(500, 8));
  arrancar();
  const int demoras[] = {1, 2, 4, 8, 16, 32, 60, 60};
  for (std::size_t i = 0; i < std::size(demoras); ++i) {
    ASSERT_TRUE(esperarSiesta(i + 1)) << i;
    // No new wait starts before the pause is over.
    EXPECT_EQ(e.doble.solicitudes().size(), i + 1);
    reloj.avanzar(seconds(demoras[i]));
  }
  ASSERT_TRUE(espera.esperarPeticiones(1));
  // The next outage (answers that are not a wait's answer) starts again at 1 second.
  e.doble.programar("GET", kRutaEspera, fallaCon(200, 2));
  espera.responder(false, 4);
  ASSERT_TRUE(esperarSiesta(9));
  reloj.avanzar(seconds(1));
  ASSERT_TRUE(esperarSiesta(10));
  reloj.avanzar(seconds(2));
  ASSERT_TRUE(espera.esperarPeticiones(2));
  EXPECT_EQ(espera.desdes().back(), "4");

  std::vector<std::chrono::nanoseconds> esperadas;
  for (int s : {1, 2, 4, 8, 16, 32, 60, 60, 1, 2}) esperadas.push_back(seconds(s));
  EXPECT_EQ(reloj.siestas(), esperadas);
  const auto salida = lineas.todas();
  ASSERT_EQ(salida.size(), 3u);
  EXPECT_EQ(salida[0], "ERROR:SIN_RESPUESTA ApiError 0");
  EXPECT_EQ(salida[1], "VIGILANDO");
  EXPECT_EQ(salida[2], "ERROR:SIN_RESPUESTA NSCocoaErrorDomain 4864");
  const auto textos = registro.textos("vigilante");
  ASSERT_GE(textos.size(), 4u);
  EXPECT_EQ(textos[0], "vigilante sin respuesta del servidor: ApiError 0");
  EXPECT_EQ(textos[1], "vigilante: primera respuesta del servidor");
  EXPECT_EQ(textos[2], "vigilante: se pidió al sistema reintentar (sesión y red disponibles)");
  EXPECT_EQ(textos[3], "vigilante sin respuesta del servidor: NSCocoaErrorDomain 4864");

  detener();
  // The retry signal went after each recovery.
  ASSERT_TRUE(anfitrion.esperarMensajes(4));
  EXPECT_EQ(anfitrion.mensajes(),
            (std::vector<std::string>{kReintentoNoAutenticado, kReintentoInalcanzable,
                                      kReintentoNoAutenticado, kReintentoInalcanzable}));
}

TEST_F(VigilanteEnProceso, ReinicioPausaUnSegundoYOtrosMotivosNo) {
  arrancar();
  ASSERT_TRUE(espera.esperarPeticiones(1));
  espera.responder(false, 1, "reinicio");
  ASSERT_TRUE(esperarSiesta(1));
  EXPECT_EQ(reloj.siestas().back(), seconds(1));
  EXPECT_EQ(espera.desdes().size(), 1u);
  reloj.avanzar(seconds(1));
  ASSERT_TRUE(espera.esperarPeticiones(2));

  // No pause for another reason, nor for an answer that says it did not succeed.
  espera.responder(false, 2, "mantenimiento");
  ASSERT_TRUE(espera.esperarPeticiones(3));
  espera.responder(respuesta(200, R"({"success":false,"despertar":false,"en":3})"));
  ASSERT_TRUE(espera.esperarPeticiones(4));
  EXPECT_EQ(reloj.siestas().size(), 1u);
  EXPECT_EQ(espera.desdes(), (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_EQ(lineas.todas(), std::vector<std::string>{"VIGILANDO"});
  detener();
}

TEST_F(VigilanteEnProceso, SenalesQueFallanNoDetienenElBucle) {
  // A socket path no socket can have: every signal fails.
  auto u = plataforma::UbicacionesGestor::delUsuario();
  u.enchufe = e.entorno.raiz() / std::string(200, 'x') / "quorvia-drive.sock";
  arrancar(u);
  ASSERT_TRUE(espera.esperarPeticiones(1));
  espera.responder(true, 1);
  ASSERT_TRUE(espera.esperarPeticiones(2));
  EXPECT_EQ(lineas.todas(), std::vector<std::string>{"VIGILANDO"});
  const auto textos = registro.textos("vigilante");
  ASSERT_EQ(textos.size(), 4u);
  EXPECT_EQ(textos[0], "vigilante: primera respuesta del servidor");
  EXPECT_TRUE(textos[1].starts_with("signalErrorResolved falló: ")) << textos[1];
  EXPECT_TRUE(textos[2].starts_with("signalErrorResolved falló: ")) << textos[2];
  EXPECT_EQ(textos[3], "vigilante: se pidió al sistema reintentar (sesión y red disponibles)");
  EXPECT_TRUE(anfitrion.mensajes().empty());
  detener();
}

}  // namespace
}  // namespace quorvia::pruebas
