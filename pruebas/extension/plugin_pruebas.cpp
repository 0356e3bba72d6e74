// The plug-in as a drive host uses it: loaded with dlopen from the build
// tree, its one entry point asked for the domain's provider, the provider
// driven through the surface against the service double, and its signals
// heard on the host's socket.
#include <dlfcn.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "apoyo/oyente_anfitrion.h"
#include "compartido/entorno_servicio.h"
#include "conductor_proveedor.h"
#include "firma.h"
#include "plataforma/archivos.h"
#include "plataforma/dominios.h"
#include "plataforma/proveedor.h"

namespace quorvia {
namespace {

namespace fs = std::filesystem;
namespace fp = plataforma::codigo_file_provider;
using ::testing::ElementsAre;

fs::path rutaPlugin() {
  const char* bin = std::getenv("QUORVIA_PRUEBAS_BIN");
  if (bin == nullptr)
    throw std::runtime_error("QUORVIA_PRUEBAS_BIN no está puesta (ctest la pone)");
  return fs::path(bin) / "lib" / "quorvia" / "OrvelDriveExtension.so";
}

std::string senal(std::string_view identificador) {
  return boost::json::serialize(boost::json::value{
      {"senal", "signalEnumerator"}, {"dominio", "quorvia"}, {"identificador", identificador}});
}

// One user, one double and one loaded plug-in for the whole suite: the
// plug-in keeps its process-wide state (its transport trusts the CA it saw
// first) for as long as it is loaded, as it does in a host.
class PluginPruebas : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    servicio = new pruebas::EntornoServicio;
    servicio->entorno.poner("QUORVIA_CA_ADICIONAL", servicio->doble.archivoCA().string());
    auto u = plataforma::UbicacionesGestor::delUsuario();
    u.extension = rutaPlugin();
    plataforma::GestorArchivos::add({"quorvia", "Quorvia Drive", true}, u);
    oyente = new pruebas::OyenteAnfitrion;
    // A host never unloads the plug-in, and neither does this suite.
    biblioteca = dlopen(rutaPlugin().c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  static void TearDownTestSuite() {
    delete oyente;
    delete servicio;
  }

  plataforma::FuncionCrearProveedor crearProveedor() const {
    return reinterpret_cast<plataforma::FuncionCrearProveedor>(
        dlsym(biblioteca, plataforma::kSimboloCrearProveedor));
  }

  static inline pruebas::EntornoServicio* servicio = nullptr;
  static inline pruebas::OyenteAnfitrion* oyente = nullptr;
  static inline void* biblioteca = nullptr;
};

TEST_F(PluginPruebas, ExportaSoloLaEntradaYRechazaLoQueNoEntiende) {
  ASSERT_NE(biblioteca, nullptr) << dlerror();
  const auto crear = crearProveedor();
  ASSERT_NE(crear, nullptr);
  // Its copy of the project's classes stays inside it.
  EXPECT_EQ(dlsym(biblioteca, "_ZN7quorvia10ApiClienteC1Ev"), nullptr);
  EXPECT_EQ(dlsym(biblioteca, "_ZN7quorvia10plataforma6Tareas11compartidasEv"), nullptr);

  std::shared_ptr<plataforma::ProveedorReplicado> proveedor;
  EXPECT_EQ(crear(plataforma::kVersionSuperficie + 1, "quorvia", "Quorvia Drive", &proveedor),
            plataforma::kCreacionVersionDistinta);
  EXPECT_EQ(crear(plataforma::kVersionSuperficie, nullptr, "Quorvia Drive", &proveedor),
            plataforma::kCreacionArgumentos);
  EXPECT_EQ(crear(plataforma::kVersionSuperficie, "", "Quorvia Drive", &proveedor),
            plataforma::kCreacionArgumentos);
  EXPECT_EQ(crear(plataforma::kVersionSuperficie, "quorvia", "Quorvia Drive", nullptr),
            plataforma::kCreacionArgumentos);
  EXPECT_FALSE(proveedor);
}

TEST_F(PluginPruebas, SirveBusquedasListadosTraidasYRechazaBorrados) {
  ASSERT_NE(biblioteca, nullptr) << dlerror();
  auto& firma = servicio->doble.firma();
  firma.agregarExpediente(120, "Pérez contra Gómez", "orvel");
  pruebas::NuevoDocumento nuevo;
  nuevo.nombre = "demanda.pdf";
  nuevo.contenido = "DEMANDA";
  nuevo.radicado = 120;
  const auto doc = firma.agregarDocumento(nuevo);
  const std::string id = "doc-" + std::to_string(doc);

  std::shared_ptr<plataforma::ProveedorReplicado> proveedor;
  ASSERT_EQ(
      crearProveedor()(plataforma::kVersionSuperficie, "quorvia", "Quorvia Drive", &proveedor),
      plataforma::kCreacionCorrecta);
  ASSERT_TRUE(proveedor);
  // Starting signals the root to the host.
  ASSERT_TRUE(oyente->esperarLineas(1));
  EXPECT_EQ(oyente->lineas()[0], senal(plataforma::kIdContenedorRaiz));

  const auto item = pruebas::pedirItem(*proveedor, id);
  ASSERT_FALSE(item.error) << item.error->descripcion();
  EXPECT_EQ(item.item->filename(), "demanda.pdf");
  EXPECT_EQ(item.item->parentItemIdentifier(), "sec-120-documentos");
  const auto ausente = pruebas::pedirItem(*proveedor, "doc-424242");
  ASSERT_TRUE(ausente.error);
  EXPECT_EQ(ausente.error->codigo(), fp::elementoInexistente);

  EXPECT_THAT(pruebas::listar(*proveedor, "sistema-orvel").nombres(),
              ElementsAre("120 Pérez contra Gómez"));
  EXPECT_THAT(pruebas::listar(*proveedor, "sec-120-documentos").identificadores(), ElementsAre(id));

  const auto contenido = pruebas::traerContenido(*proveedor, id);
  ASSERT_FALSE(contenido.error) << contenido.error->descripcion();
  EXPECT_EQ(plataforma::leerArchivo(*contenido.archivo), "DEMANDA");
  // Through the plug-in too, the progress counts the document's bytes.
  EXPECT_EQ(contenido.completadoAlLlamar, 7);
  EXPECT_EQ(contenido.progreso->totalUnitCount(), 7);
  // The host takes the file over.
  fs::remove(*contenido.archivo);

  std::optional<plataforma::ErrorPlataforma> rechazo;
  proveedor->deleteItem(id, item.item->itemVersion(), 0,
                        [&](std::optional<plataforma::ErrorPlataforma> e) { rechazo = e; });
  ASSERT_TRUE(rechazo);
  EXPECT_EQ(rechazo->dominio(), plataforma::kDominioCocoa);
  EXPECT_EQ(rechazo->codigo(), plataforma::codigo_cocoa::noSoportado);
  ASSERT_TRUE(oyente->esperarLineas(2));
  EXPECT_EQ(oyente->lineas()[1], senal(plataforma::kIdConjuntoTrabajo));

  // Dropping the provider leaves nothing dangling behind in the plug-in.
  proveedor.reset();
  EXPECT_TRUE(firma.documento(doc));
}

}  // namespace
}  // namespace quorvia
