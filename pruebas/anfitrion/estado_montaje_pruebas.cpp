// `quorvia-anfitrion estado` against a real mount: the host (a child process)
// mounts the drive against the service double, and the status command, run
// as a child the way the desktop host runs it, tells what it is doing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "Compartido/Sesion.h"
#include "anfitrion_hijo.h"
#include "apoyo/entorno_temporal.h"
#include "firma.h"
#include "plataforma/dominios.h"
#include "plataforma/preferencias.h"
#include "servicio_doble.h"

namespace quorvia {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

const plataforma::DominioArchivos kDominioDrive{"quorvia", "Quorvia Drive", true};

class EstadoMontajePruebas : public ::testing::Test {
 protected:
  EstadoMontajePruebas() {
    entorno.poner("XDG_CACHE_HOME", (entorno.raiz() / "cache").string());
    entorno.poner("QUORVIA_CA_ADICIONAL", doble->archivoCA().string());
    entorno.poner("QUORVIA_EXTENSION",
                  (pruebas::directorioConstruccion() / "lib" / "quorvia" / "OrvelDriveExtension.so")
                      .string());
    auto grupo = plataforma::Preferencias::grupo();
    grupo.poner("subdominio", "acme");
    grupo.poner("correo", "ana@acme.test");
    grupo.poner("dominioBase", doble->dominioBase());
    EXPECT_EQ(Sesion::guardarClave("secreto"), 0);
    plataforma::GestorArchivos::add(kDominioDrive);
    carpeta = plataforma::GestorArchivos::para(kDominioDrive)->getUserVisibleURL(
        std::string(plataforma::kIdContenedorRaiz));
    auto& f = doble->firma();
    f.agregarExpediente(120, "Pérez contra Gómez", "orvel");
    demanda = f.agregarDocumento(pruebas::documentoNuevo("demanda.pdf", "DEMANDA", 120));
  }
  ~EstadoMontajePruebas() override {
    doble->liberar();
    if (anfitrion && anfitrion->arrancado()) {
      EXPECT_EQ(anfitrion->detener(), 0) << anfitrion->salida();
    }
    anfitrion.reset();
    pruebas::desmontar(carpeta);
    Sesion::borrarClave();
  }

  // The command as the desktop host runs it.
  static pruebas::Salida estado(bool comoJson) {
    std::vector<std::string> argv = {
        (pruebas::directorioConstruccion() / "bin" / "quorvia-anfitrion").string(), "estado"};
    if (comoJson) argv.push_back("--json");
    return pruebas::ejecutar(argv);
  }

  // The first domain of `estado --json` once `condicion` holds for it (the
  // host writes its status down within a second of a change); none after the
  // time limit.
  template <typename F>
  static std::optional<json::object> dominioCuando(F&& condicion) {
    const auto hasta = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < hasta) {
      const auto s = estado(true);
      if (s.estado == 0) {
        const auto o = json::parse(s.texto).as_object();
        const auto& dominios = o.at("dominios").as_array();
        if (!dominios.empty() && condicion(dominios[0].as_object())) return dominios[0].as_object();
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  pruebas::EntornoTemporal entorno;
  std::unique_ptr<pruebas::ServicioDoble> doble = std::make_unique<pruebas::ServicioDoble>();
  fs::path carpeta;
  pruebas::Id demanda = 0;
  std::unique_ptr<pruebas::AnfitrionHijo> anfitrion;
};

TEST_F(EstadoMontajePruebas, ElComandoMuestraElDominioMontadoSuPasadaYLoQueTrae) {
  // Nothing running yet: said plainly, with its own exit status.
  const auto antes = estado(true);
  EXPECT_EQ(antes.estado, 3);
  EXPECT_EQ(json::parse(antes.texto), json::parse(R"({"enMarcha":false})"));

  anfitrion = std::make_unique<pruebas::AnfitrionHijo>();
  ASSERT_TRUE(anfitrion->arrancar(carpeta, {"--limite", "20", "--repaso", "1"}))
      << anfitrion->salida();

  // The first change pass runs at start and reaches the service.
  const auto montado =
      dominioCuando([](const json::object& d) { return !d.at("ultimaPasada").is_null(); });
  ASSERT_TRUE(montado) << anfitrion->salida();
  EXPECT_EQ(montado->at("identificador"), "quorvia");
  EXPECT_EQ(montado->at("nombre"), "Quorvia Drive");
  EXPECT_EQ(montado->at("carpeta").as_string(), carpeta.string());
  EXPECT_EQ(montado->at("ultimaPasadaBien"), true);
  EXPECT_TRUE(montado->at("subidas").as_array().empty());
  EXPECT_TRUE(montado->at("descargas").as_array().empty());
  const auto palabras = estado(false);
  EXPECT_EQ(palabras.estado, 0);
  EXPECT_THAT(palabras.texto, HasSubstr("Quorvia Drive (quorvia) en " + carpeta.string() + "\n"));
  EXPECT_THAT(palabras.texto, HasSubstr("  Nada pendiente\n"));
  EXPECT_THAT(palabras.texto, HasSubstr("  Última pasada de cambios: hace "));

  // A document held by the service while it is read shows as being fetched,
  // by the path the drive shows it at.
  const fs::path documentos =
      carpeta / "2. Procesos judiciales" / "120 Pérez contra Gómez" / "1. Documentos";
  ASSERT_TRUE(fs::exists(documentos / "demanda.pdf"));
  doble->retener("GET", "/api/drive/webdav/doc/" + std::to_string(demanda) + "/demanda.pdf");
  pruebas::Salida cat;
  std::thread lector([&] { cat = pruebas::ejecutar({"cat", (documentos / "demanda.pdf").string()}); });
  // Held before its first byte: none of the document's 7 bytes yet, once the
  // extension has read its record.
  const auto trayendo = dominioCuando([](const json::object& d) {
    const auto& descargas = d.at("descargas").as_array();
    return !descargas.empty() && descargas[0].at("total") == 7;
  });
  doble->liberar();
  lector.join();
  ASSERT_TRUE(trayendo);
  const auto& descarga = trayendo->at("descargas").as_array().at(0).as_object();
  EXPECT_EQ(descarga.at("estado"), "trayendo");
  EXPECT_EQ(descarga.at("hechos"), 0);
  EXPECT_EQ(descarga.at("ruta"),
            "2. Procesos judiciales/120 Pérez contra Gómez/1. Documentos/demanda.pdf");
  EXPECT_EQ(cat.estado, 0);
  EXPECT_EQ(cat.texto, "DEMANDA");
  EXPECT_TRUE(dominioCuando([](const json::object& d) {
    return d.at("descargas").as_array().empty();
  }));

  // A host that ended cleanly leaves no status behind.
  EXPECT_EQ(anfitrion->detener(), 0) << anfitrion->salida();
  const auto despues = estado(false);
  EXPECT_EQ(despues.estado, 3);
  EXPECT_EQ(despues.texto, "El anfitrión de Quorvia Drive no está en marcha.\n");
  EXPECT_FALSE(fs::exists(entorno.raiz() / "ejecucion" / "quorvia-anfitrion" / "estado.json"));
}

}  // namespace
}  // namespace quorvia
