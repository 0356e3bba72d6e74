// The mounted drive telling the desktop what the person must know, through
// a notification service of the test's own on the private session bus: a
// file refused and kept in the recovery folder (one and a burst), bytes a
// stopped host left kept there, a conflict copy, a session the service no
// longer takes, a long outage with changes waiting and its end; and, with no
// notification service there, one journal line and on.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "apoyo/servidor_avisos.h"
#include "fijo_montaje.h"

namespace quorvia {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pruebas::escribir;
using pruebas::hastaQue;
using ::testing::HasSubstr;

class AvisosMontaje : public pruebas::FijoMontaje {
 protected:
  AvisosMontaje() { s = pruebas::sembrar(doble->firma()); }

  void SetUp() override {
    if (!pruebas::hayBusPrivado()) GTEST_SKIP() << "sin el bus privado de herramientas/con-llavero";
  }

  // The first notification received whose summary has `texto`.
  std::optional<pruebas::AvisoRecibido> aviso(const pruebas::ServidorAvisos& servidor,
                                              const std::string& texto,
                                              std::chrono::milliseconds limite = 30s) const {
    std::optional<pruebas::AvisoRecibido> hallado;
    hastaQue(
        [&] {
          for (const auto& a : servidor.recibidos()) {
            if (a.resumen.find(texto) != std::string::npos) {
              hallado = a;
              return true;
            }
          }
          return false;
        },
        limite);
    return hallado;
  }

  // Every GET of the service's sync routes answers `estado`: the change
  // passes and listings fail.
  void pasadasCon(int estado) const {
    doble->programarPatron("GET", "/api/drive/sync/*",
                           pruebas::Falla{.respuesta = pruebas::conEstado(estado)});
  }

  pruebas::Sembrado s;
};

TEST_F(AvisosMontaje, UnArchivoRechazadoSeAvisaConDondeSeGuardo) {
  pruebas::ServidorAvisos servidor;
  arrancar(argumentosEscritura());
  doble->programar("POST", "/api/drive/sync/subir/iniciar",
                   pruebas::Falla{.respuesta = pruebas::conEstado(422)});
  ASSERT_EQ(escribir(documentos() / "enorme.txt", "NO CABE"), 0);

  const auto a = aviso(servidor, "No se pudo subir");
  ASSERT_TRUE(a) << anfitrion->salida();
  EXPECT_EQ(a->aplicacion, "Quorvia Drive");
  EXPECT_EQ(a->resumen, "No se pudo subir «enorme.txt»");
  std::string guardado;
  for (const auto& [nombre, datos] : recuperados()) {
    if (nombre.ends_with(" enorme.txt")) guardado = (carpetaRecuperacion() / nombre).string();
  }
  ASSERT_FALSE(guardado.empty());
  EXPECT_THAT(a->cuerpo,
              HasSubstr("El servicio rechazó 2. Procesos judiciales/120 Pérez contra Gómez/1. "
                        "Documentos/enorme.txt: "));
  EXPECT_THAT(a->cuerpo, HasSubstr("Se guardó en " + guardado + "."));
  EXPECT_EQ(servidor.recibidos().size(), 1u);
}

// A folder of files the service refuses, slowly and after its attempts:
// the refusals come over several seconds, and are one notification.
TEST_F(AvisosMontaje, UnaRafagaDeRechazosEsUnSoloAviso) {
  pruebas::ServidorAvisos servidor;
  arrancar(argumentosEscritura());
  doble->programar("POST", "/api/drive/sync/subir/iniciar",
                   pruebas::Falla{.respuesta = pruebas::conEstado(422), .demora = 500ms});
  constexpr int kArchivos = 12;
  for (int i = 0; i < kArchivos; ++i) {
    ASSERT_EQ(escribir(documentos() / ("lote " + std::to_string(i) + ".txt"), "NO CABE"), 0);
  }

  const auto a = aviso(servidor, "no se pudieron subir", 60s);
  ASSERT_TRUE(a) << anfitrion->salida();
  EXPECT_EQ(a->resumen, std::to_string(kArchivos) + " archivos no se pudieron subir");
  EXPECT_THAT(a->cuerpo, HasSubstr(" y " + std::to_string(kArchivos - 3) + " más."));
  EXPECT_EQ(recuperados().size(), static_cast<std::size_t>(kArchivos));
  EXPECT_EQ(servidor.recibidos().size(), 1u);
}

// Bytes a stopped host left behind that no upload names go to the recovery
// folder at the next start, and the person hears where.
TEST_F(AvisosMontaje, UnaCopiaDeTrabajoHuerfanaSeAvisaConDondeSeGuardo) {
  arrancar({"--limite", "5", "--repaso", "1", "--quietud", "600"});
  ASSERT_EQ(escribir(documentos() / "pendiente.txt", "PENDIENTE"), 0);
  ASSERT_EQ(anfitrion->detener(), 0) << anfitrion->salida();
  ASSERT_EQ(escribir(carpetaPreparados() / "huerfana", "BYTES SIN DUEÑO"), 0);

  pruebas::ServidorAvisos servidor;
  arrancar(argumentosEscritura());
  const auto a = aviso(servidor, "carpeta de recuperación");
  ASSERT_TRUE(a) << anfitrion->salida();
  const auto r = recuperados();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(a->resumen, "Cambios guardados en la carpeta de recuperación");
  EXPECT_EQ(a->cuerpo, "Unos cambios no se subirán desde la unidad; se guardaron en " +
                           (carpetaRecuperacion() / r.begin()->first).string() + ".");
}

TEST_F(AvisosMontaje, UnaCopiaDeConflictoSeAvisaConLosDosNombres) {
  const pruebas::Id informe = doble->firma().agregarDocumento(
      pruebas::documentoNuevo("informe.docx", "INFORME DEL SERVICIO V1", 120));
  pruebas::ServidorAvisos servidor;
  arrancar(argumentosEscritura());
  const int fd = editarMientrasUnColegaGuarda(informe, "informe.docx", "INFORME DE LA USUARIA",
                                              "INFORME DEL SERVICIO V2", s.foto);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(::close(fd), 0);

  const auto a = aviso(servidor, "Conflicto de edición");
  ASSERT_TRUE(a) << anfitrion->salida();
  std::string copia;
  for (const auto& d : doble->firma().leer([](const pruebas::DatosFirma& d) {
         std::vector<pruebas::DocumentoFirma> v;
         for (const auto& [id, doc] : d.documentos) v.push_back(doc);
         return v;
       })) {
    if (d.nombre.starts_with("informe (conflicto local ")) copia = d.nombre;
  }
  ASSERT_FALSE(copia.empty());
  EXPECT_EQ(a->aplicacion, "Quorvia Drive");
  EXPECT_EQ(a->resumen, "Conflicto de edición en «informe.docx»");
  EXPECT_THAT(a->cuerpo, HasSubstr("«informe.docx» cambió en el servicio mientras lo editaba"));
  EXPECT_THAT(a->cuerpo, HasSubstr("la suya se subió como «" + copia + "»"));
}

TEST_F(AvisosMontaje, UnaSesionQueElServicioYaNoAceptaSeAvisaUnaVez) {
  pruebas::ServidorAvisos servidor;
  arrancar({"--limite", "5", "--repaso", "1", "--intervalo", "1"});
  pasadasCon(401);
  const auto a = aviso(servidor, "sesión");
  ASSERT_TRUE(a) << anfitrion->salida();
  EXPECT_EQ(a->aplicacion, "Quorvia Drive");
  EXPECT_EQ(a->resumen, "La sesión de Quorvia Drive ya no es válida");
  EXPECT_THAT(a->cuerpo, HasSubstr("Vuelva a conectarse con: quorvia-anfitrion conectar"));
  // The passes go on failing the same way: nothing more to say.
  const auto pasadas = solicitudesA("GET", "/api/drive/sync/*");
  ASSERT_TRUE(hastaQue([&] { return solicitudesA("GET", "/api/drive/sync/*") >= pasadas + 3; }))
      << anfitrion->salida();
  EXPECT_EQ(servidor.recibidos().size(), 1u);
}

TEST_F(AvisosMontaje, UnServicioCaidoConCambiosEsperandoSeAvisaYTambienSuVuelta) {
  pruebas::ServidorAvisos servidor;
  arrancar({"--limite", "5", "--repaso", "1", "--quietud", "0.2", "--intervalo", "1",
            "--aviso-sin-servicio", "2"});
  ASSERT_FALSE(pruebas::entradas(documentos()).empty());  // listed while the service answers
  pasadasCon(503);
  doble->programar("POST", "/api/drive/sync/subir/iniciar",
                   pruebas::Falla{.respuesta = pruebas::conEstado(503)});
  ASSERT_EQ(escribir(documentos() / "espera.txt", "ESPERANDO"), 0);

  const auto caida = aviso(servidor, "no llega al servicio");
  ASSERT_TRUE(caida) << anfitrion->salida();
  EXPECT_EQ(caida->aplicacion, "Quorvia Drive");
  EXPECT_THAT(caida->cuerpo, HasSubstr("hay cambios esperando para subir"));
  EXPECT_TRUE(aviso(servidor, "vuelve a llegar", 0ms) == std::nullopt);

  doble->olvidarProgramas();
  const auto vuelta = aviso(servidor, "vuelve a llegar");
  ASSERT_TRUE(vuelta) << anfitrion->salida();
  EXPECT_EQ(vuelta->resumen, "Quorvia Drive vuelve a llegar al servicio");
  EXPECT_TRUE(hastaQue([&] { return documentosLlamados("espera.txt").size() == 1; }))
      << anfitrion->salida();
}

// No notification service on the bus: the journal says so once, and the
// drive goes on as before.
TEST_F(AvisosMontaje, SinServicioDeAvisosSeAnotaUnaVezYSigue) {
  arrancar({"--limite", "5", "--repaso", "1", "--quietud", "0.2", "--intervalo", "1"});
  doble->programar("POST", "/api/drive/sync/subir/iniciar",
                   pruebas::Falla{.respuesta = pruebas::conEstado(422)});
  ASSERT_EQ(escribir(documentos() / "enorme.txt", "NO CABE"), 0);
  ASSERT_TRUE(hastaQue([&] { return !recuperados().empty(); })) << anfitrion->salida();
  pasadasCon(401);
  const std::string linea = "Avisos al escritorio: no hay servicio de notificaciones";
  ASSERT_TRUE(hastaQue([&] { return anfitrion->salida().find(linea) != std::string::npos; }))
      << anfitrion->salida();
  // Both the refusal and the session were told, in two calls that found no one.
  ASSERT_TRUE(hastaQue([&] {
    return anfitrion->salida().find("Aviso al escritorio: La sesión") != std::string::npos;
  })) << anfitrion->salida();
  EXPECT_THAT(anfitrion->salida(), HasSubstr("Aviso al escritorio: No se pudo subir «enorme.txt»"));

  doble->olvidarProgramas();
  ASSERT_EQ(escribir(documentos() / "cabe.txt", "CABE"), 0);
  EXPECT_TRUE(hastaQue([&] { return documentosLlamados("cabe.txt").size() == 1; }))
      << anfitrion->salida();
  const auto salida = anfitrion->salida();
  EXPECT_EQ(salida.find(linea), salida.rfind(linea)) << salida;
}

}  // namespace
}  // namespace quorvia
