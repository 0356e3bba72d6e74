// What the host tells the desktop, without a mount: the notifier's words and
// its rate limit (time from the manual clock), the watch over the service's
// reach, and the channel to a real notification service on the private bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "anfitrion/CanalEscritorio.h"
#include "anfitrion/Notificador.h"
#include "anfitrion/VigiaServicio.h"
#include "apoyo/entorno_temporal.h"
#include "apoyo/reloj_manual.h"
#include "apoyo/servidor_avisos.h"
#include "plataforma/registro.h"

namespace quorvia::anfitrion {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class CanalGrabado final : public CanalAvisos {
 public:
  void enviar(const Notificacion& n) override {
    std::lock_guard l(m_);
    enviadas_.push_back(n);
  }
  std::vector<Notificacion> enviadas() const {
    std::lock_guard l(m_);
    return enviadas_;
  }

 private:
  mutable std::mutex m_;
  std::vector<Notificacion> enviadas_;
};

class NotificadorPruebas : public ::testing::Test {
 protected:
  pruebas::RelojManual reloj;
  std::shared_ptr<CanalGrabado> canal = std::make_shared<CanalGrabado>();
  // Never started: the test sends what is due itself.
  Notificador n{canal, reloj, OpcionesAvisos{.ventana = 2s, .reunir = 30s, .intervalo = 60s}};
};

TEST_F(NotificadorPruebas, UnaRafagaDeRechazosEsUnSoloResumen) {
  // Refused as slowly as a service answers: the burst lasts longer than
  // the window, and is gathered while it goes on.
  for (int i = 0; i < 100; ++i) {
    n.rechazado("1. Mis documentos/f" + std::to_string(i) + ".exe", "no permitido",
                "/rec/2026-01-15 09-00-00 f" + std::to_string(i) + ".exe");
    reloj.avanzar(250ms);
    EXPECT_TRUE(n.despachar().has_value());
  }
  EXPECT_TRUE(canal->enviadas().empty());

  reloj.avanzar(2s);
  EXPECT_FALSE(n.despachar().has_value());
  ASSERT_EQ(canal->enviadas().size(), 1u);
  const auto resumen = canal->enviadas()[0];
  EXPECT_EQ(resumen.resumen, "100 archivos no se pudieron subir");
  EXPECT_EQ(resumen.cuerpo,
            "El servicio rechazó «f0.exe», «f1.exe», «f2.exe» y 97 más. Se guardaron en la "
            "carpeta de recuperación /rec.");

  // One more soon after waits out the minute since the summary, then goes
  // on its own, with its path in the drive and where it was kept.
  reloj.avanzar(5s);
  n.rechazado("1. Mis documentos/x.exe", "no permitido", "/rec/2026-01-15 09-00-07 x.exe");
  reloj.avanzar(2s);
  const auto proximo = n.despachar();
  EXPECT_EQ(canal->enviadas().size(), 1u);
  ASSERT_TRUE(proximo.has_value());
  reloj.avanzar(*proximo - reloj.ahora());
  n.despachar();
  ASSERT_EQ(canal->enviadas().size(), 2u);
  EXPECT_EQ(canal->enviadas()[1],
            (Notificacion{"No se pudo subir «x.exe»",
                          "El servicio rechazó 1. Mis documentos/x.exe: no permitido. Se guardó "
                          "en /rec/2026-01-15 09-00-07 x.exe."}));

  // A stream that never pauses is told at most half a minute after it began.
  reloj.avanzar(60s);
  for (int i = 0; i < 40; ++i) {
    n.rechazado("y" + std::to_string(i) + ".exe", "no permitido", "/rec/y.exe");
    n.despachar();
    reloj.avanzar(1s);
  }
  ASSERT_EQ(canal->enviadas().size(), 3u);
  EXPECT_EQ(canal->enviadas()[2].resumen, "31 archivos no se pudieron subir");
}

// Each kind has its own limit: a burst of one does not hold back another.
TEST_F(NotificadorPruebas, CadaClaseTieneSusPalabrasYSuPropioLimite) {
  n.rechazado("a.txt", "demasiado grande", "/rec/a.txt");
  reloj.avanzar(2s);
  n.despachar();
  n.conflicto("informe.docx", "informe (conflicto local 2026-01-15 09-00).docx");
  n.sesionCaducada();
  n.sesionCaducada();
  n.sinServicio(600s);
  reloj.avanzar(2s);
  n.despachar();
  const auto e = canal->enviadas();
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[1].resumen, "Conflicto de edición en «informe.docx»");
  EXPECT_THAT(e[1].cuerpo, AllOf(HasSubstr("«informe.docx» cambió en el servicio"),
                                 HasSubstr("«informe (conflicto local 2026-01-15 09-00).docx»")));
  EXPECT_EQ(e[2].resumen, "La sesión de Quorvia Drive ya no es válida");
  EXPECT_THAT(e[2].cuerpo, HasSubstr("quorvia-anfitrion conectar"));
  EXPECT_EQ(e[3].resumen, "Quorvia Drive no llega al servicio");
  EXPECT_THAT(e[3].cuerpo, HasSubstr("desde hace más de 10 minutos"));

  // Two conflicts together name both.
  reloj.avanzar(60s);
  n.conflicto("a.docx", "a (conflicto local 2026-01-15 09-01).docx");
  n.conflicto("b.docx", "b (conflicto local 2026-01-15 09-01).docx");
  reloj.avanzar(2s);
  n.despachar();
  ASSERT_EQ(canal->enviadas().size(), 5u);
  EXPECT_EQ(canal->enviadas()[4].resumen, "2 conflictos de edición");
  EXPECT_THAT(canal->enviadas()[4].cuerpo, HasSubstr("«a.docx» y «b.docx» cambiaron"));
}

TEST_F(NotificadorPruebas, UnCaracterDeControlEnUnNombreNoLlegaAlEscritorio) {
  n.rechazado("Borrador\a.txt", "nombre no admitido", "/rec/Borrador\a.txt");
  reloj.avanzar(2s);
  n.despachar();
  ASSERT_EQ(canal->enviadas().size(), 1u);
  EXPECT_EQ(canal->enviadas()[0].resumen, "No se pudo subir «Borrador\xEF\xBF\xBD.txt»");
  EXPECT_EQ(canal->enviadas()[0].cuerpo.find('\a'), std::string::npos);
}

TEST_F(NotificadorPruebas, UnaCaidaQueTerminaAntesDeAvisarseNoSeCuenta) {
  n.sinServicio(600s);
  reloj.avanzar(1s);
  n.servicioDeNuevo();
  reloj.avanzar(5s);
  n.despachar();
  EXPECT_TRUE(canal->enviadas().empty());

  n.sinServicio(600s);
  reloj.avanzar(2s);
  n.despachar();
  n.servicioDeNuevo();
  reloj.avanzar(2s);
  n.despachar();
  ASSERT_EQ(canal->enviadas().size(), 2u);
  EXPECT_EQ(canal->enviadas()[1].resumen, "Quorvia Drive vuelve a llegar al servicio");
}

class AvisosGrabados final : public Avisos {
 public:
  void conflicto(const std::string& a, const std::string& b) override {
    anotar("conflicto " + a + " " + b);
  }
  void rechazado(const std::string& r, const std::string&, const std::string&) override {
    anotar("rechazado " + r);
  }
  void guardado(const std::string& n, const std::string&) override { anotar("guardado " + n); }
  void sesionCaducada() override { anotar("sesion"); }
  void sinServicio(std::chrono::seconds desde) override {
    anotar("sinServicio " + std::to_string(desde.count()));
  }
  void servicioDeNuevo() override { anotar("deNuevo"); }
  std::vector<std::string> tomar() {
    std::lock_guard l(m_);
    return std::exchange(eventos_, {});
  }

 private:
  void anotar(std::string e) {
    std::lock_guard l(m_);
    eventos_.push_back(std::move(e));
  }
  std::mutex m_;
  std::vector<std::string> eventos_;
};

TEST(VigiaServicio, AvisaDeUnaCaidaLargaConCambiosEsperandoYDeSuFin) {
  pruebas::RelojManual reloj;
  auto avisos = std::make_shared<AvisosGrabados>();
  VigiaServicio vigia(avisos, reloj, 10min);

  // A short outage, over before the threshold: nothing to say, then or after.
  vigia.pasada(FinPasada::sinRespuesta, true);
  reloj.avanzar(9min);
  vigia.pasada(FinPasada::sinRespuesta, true);
  vigia.pasada(FinPasada::alcanzado, true);
  EXPECT_TRUE(avisos->tomar().empty());

  // A long one: told once it is long and changes wait, and once it ends.
  vigia.pasada(FinPasada::sinRespuesta, false);
  reloj.avanzar(10min);
  vigia.pasada(FinPasada::sinRespuesta, false);
  EXPECT_TRUE(avisos->tomar().empty()) << "nothing waits to go up";
  reloj.avanzar(5min);
  vigia.pasada(FinPasada::sinRespuesta, true);
  reloj.avanzar(5min);
  vigia.pasada(FinPasada::sinRespuesta, true);
  EXPECT_THAT(avisos->tomar(), ElementsAre("sinServicio 900"));
  vigia.pasada(FinPasada::alcanzado, true);
  vigia.pasada(FinPasada::alcanzado, true);
  EXPECT_THAT(avisos->tomar(), ElementsAre("deNuevo"));
}

TEST(VigiaServicio, UnaSesionRechazadaSeAvisaUnaVezHastaQueVuelve) {
  pruebas::RelojManual reloj;
  auto avisos = std::make_shared<AvisosGrabados>();
  VigiaServicio vigia(avisos, reloj, 10min);
  vigia.pasada(FinPasada::sinRespuesta, true);
  reloj.avanzar(5min);
  for (int i = 0; i < 3; ++i) {
    vigia.pasada(FinPasada::sinSesion, true);
    reloj.avanzar(10min);
  }
  // The service answered those passes: no outage to tell of.
  vigia.pasada(FinPasada::sinRespuesta, true);
  EXPECT_THAT(avisos->tomar(), ElementsAre("sesion"));
  vigia.pasada(FinPasada::alcanzado, true);
  vigia.pasada(FinPasada::sinSesion, true);
  EXPECT_THAT(avisos->tomar(), ElementsAre("sesion"));
}

// The channel to the desktop: a real service on the private bus gets the
// call with the product's name; with none there, one journal line and on.
TEST(CanalEscritorio, LlamaANotifyYSinServicioLoAnotaUnaVez) {
  if (!pruebas::hayBusPrivado()) GTEST_SKIP() << "sin el bus privado de herramientas/con-llavero";
  plataforma::RegistroEnMemoria registro;
  const auto canal = canalEscritorio();
  canal->enviar({"primero", "sin nadie que escuche"});
  canal->enviar({"segundo", "tampoco"});
  const auto sinServicio = [&] {
    int n = 0;
    for (const auto& t : registro.textos("anfitrion")) {
      n += t.find("no hay servicio de notificaciones") != std::string::npos;
    }
    return n;
  };
  EXPECT_EQ(sinServicio(), 1);

  pruebas::ServidorAvisos servidor;
  canal->enviar({"No se pudo subir «x.exe»", "El servicio rechazó x.exe: no permitido."});
  ASSERT_TRUE(servidor.esperar(1));
  const auto r = servidor.recibidos();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].aplicacion, "Quorvia Drive");
  EXPECT_EQ(r[0].reemplaza, 0u);
  EXPECT_EQ(r[0].resumen, "No se pudo subir «x.exe»");
  EXPECT_EQ(r[0].cuerpo, "El servicio rechazó x.exe: no permitido.");
  EXPECT_EQ(r[0].expira, -1);
  EXPECT_EQ(sinServicio(), 1);
}

// A service that reads markup gets names as text, not as tags; bytes that
// are not UTF-8 do not cost the notification.
TEST(CanalEscritorio, LosNombresLleganComoTexto) {
  if (!pruebas::hayBusPrivado()) GTEST_SKIP() << "sin el bus privado de herramientas/con-llavero";
  const auto canal = canalEscritorio();
  for (const bool marcado : {false, true}) {
    SCOPED_TRACE(marcado ? "con marcado" : "sin marcado");
    pruebas::ServidorAvisos servidor({}, marcado);
    canal->enviar({"«Pérez & Gómez <2>.pdf»", "En «Pérez & Gómez <2>.pdf» y «mal\xff.txt»."});
    ASSERT_TRUE(servidor.esperar(1));
    const auto r = servidor.recibidos()[0];
    EXPECT_EQ(r.resumen, "«Pérez & Gómez <2>.pdf»");
    EXPECT_EQ(r.cuerpo, marcado ? "En «Pérez &amp; Gómez &lt;2&gt;.pdf» y «mal\xEF\xBF\xBD.txt»."
                                : "En «Pérez & Gómez <2>.pdf» y «mal\xEF\xBF\xBD.txt».");
  }
}

}  // namespace
}  // namespace quorvia::anfitrion
