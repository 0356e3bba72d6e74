#include "plataforma/almacen_seguro.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "apoyo/entorno_temporal.h"
#include "plataforma/registro.h"
#include "plataforma/ubicaciones.h"
#include "apoyo/proceso_hijo.h"

namespace quorvia::plataforma {
namespace {

namespace fs = std::filesystem;
using pruebas::EntornoTemporal;

struct Orden {
  int codigo;
  std::string salida;
};

// Runs a shell command (the Secret Service's own command-line client, as a
// second process would) and collects its standard output.
Orden ejecutar(const std::string& orden) {
  Orden resultado{-1, {}};
  FILE* tubo = popen(orden.c_str(), "r");
  if (tubo == nullptr) return resultado;
  char memoria[1024];
  std::size_t n;
  while ((n = fread(memoria, 1, sizeof memoria, tubo)) > 0) resultado.salida.append(memoria, n);
  int estado = pclose(tubo);
  resultado.codigo = WIFEXITED(estado) ? WEXITSTATUS(estado) : -1;
  return resultado;
}

std::string textoDelArchivo(const fs::path& ruta) {
  std::ifstream entrada(ruta, std::ios::binary);
  std::stringstream s;
  s << entrada.rdbuf();
  return s.str();
}

// A group of its own per test, so that tests running at the same time against
// one Secret Service never share an item.
std::string grupoPrueba() {
  return "prueba." + std::to_string(getpid()) + "." +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

std::string buscar(const std::string& grupo) {
  return "secret-tool search --all grupo '" + grupo + "' cuenta clave 2>/dev/null";
}

class AlmacenConServicio : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(bus != nullptr && *bus != '\0')
        << "these tests need the Secret Service: run them under herramientas/con-llavero";
  }
  EntornoTemporal entorno_;
  RegistroEnMemoria registro_;
};

TEST_F(AlmacenConServicio, GuardarLeerReemplazarYBorrar) {
  const auto grupo = grupoPrueba();
  AlmacenLlavero almacen(grupo);
  const std::string buscarOrden = buscar(grupo);
  const std::string leerOrden = "secret-tool lookup grupo '" + grupo + "' cuenta clave";

  EXPECT_EQ(almacen.leer(), std::nullopt);
  ASSERT_TRUE(almacen.guardar("primera-Jq4"));
  EXPECT_EQ(almacen.leer(), "primera-Jq4");
  EXPECT_EQ(ejecutar(leerOrden).salida, "primera-Jq4");

  // Replaced in place: one item, the new password, our schema.
  const std::string segunda = "segunda ñ %s \"'$x";
  ASSERT_TRUE(almacen.guardar(segunda));
  EXPECT_EQ(almacen.leer(), segunda);
  EXPECT_EQ(AlmacenLlavero(grupo).leer(), segunda);
  EXPECT_EQ(ejecutar(leerOrden).salida, segunda);
  auto items = ejecutar(buscarOrden).salida;
  std::size_t cuantos = 0;
  for (std::size_t p = items.find("\n["); p != std::string::npos; p = items.find("\n[", p + 1))
    ++cuantos;
  if (items.rfind("[", 0) == 0) ++cuantos;
  EXPECT_EQ(cuantos, 1u) << items;
  EXPECT_NE(items.find("schema = com.quorvia.desktop.drive"), std::string::npos) << items;
  EXPECT_NE(items.find("label = Quorvia Drive"), std::string::npos) << items;

  // With a Secret Service nothing is written to disk and nothing is logged.
  auto archivo = archivoClaveSinServicio();
  ASSERT_TRUE(archivo);
  EXPECT_FALSE(fs::exists(*archivo));
  EXPECT_TRUE(registro_.lineas().empty());

  almacen.borrar();
  EXPECT_EQ(almacen.leer(), std::nullopt);
  EXPECT_NE(ejecutar(leerOrden).codigo, 0);
  almacen.borrar();  // absent: silent
  EXPECT_EQ(almacen.leer(), std::nullopt);
}

TEST_F(AlmacenConServicio, LeeLaClaveQueGuardoOtroProceso) {
  const auto grupo = grupoPrueba();
  auto guardada =
      ejecutar("printf %s 'de-otro-proceso-7Hk' | secret-tool store --label=otro grupo '" + grupo +
               "' cuenta clave");
  ASSERT_EQ(guardada.codigo, 0);
  AlmacenLlavero almacen(grupo);
  EXPECT_EQ(almacen.leer(), "de-otro-proceso-7Hk");
  // Another group, or another account, is another item.
  EXPECT_EQ(AlmacenLlavero(grupo + ".otro").leer(), std::nullopt);
  ASSERT_EQ(
      ejecutar("printf %s x | secret-tool store --label=otro grupo '" + grupo + "' cuenta otra")
          .codigo,
      0);
  almacen.borrar();
  EXPECT_EQ(almacen.leer(), std::nullopt);
  EXPECT_EQ(ejecutar("secret-tool lookup grupo '" + grupo + "' cuenta otra").salida, "x");
  ejecutar("secret-tool clear grupo '" + grupo + "' cuenta otra");
}

TEST_F(AlmacenConServicio, ElArchivoDeRespaldoSeLeeSiElServicioNoTieneClaveYSeBorraAlGuardar) {
  // A password kept in the file while the service was away.
  const auto grupo = grupoPrueba();
  auto archivo = archivoClaveSinServicio();
  ASSERT_TRUE(archivo);
  std::ofstream(*archivo) << "del-archivo-3Wz";
  AlmacenLlavero almacen(grupo);
  EXPECT_EQ(almacen.leer(), "del-archivo-3Wz");
  ASSERT_TRUE(almacen.guardar("nueva-8Rt"));
  EXPECT_FALSE(fs::exists(*archivo));
  EXPECT_EQ(almacen.leer(), "nueva-8Rt");

  std::ofstream(*archivo) << "otra-vez";
  almacen.borrar();
  EXPECT_FALSE(fs::exists(*archivo));
  EXPECT_EQ(almacen.leer(), std::nullopt);
}

// --- The service away for a while: a child process without a bus works on the
// same user (files) and the same group as the test, which keeps the service.

constexpr const char* kVariableGrupo = "QUORVIA_PRUEBA_GRUPO";
const std::string kBusMuerto = "unix:path=/nonexistent/quorvia-sin-bus";

std::string grupoDelPadre() {
  const char* grupo = std::getenv(kVariableGrupo);
  return grupo ? grupo : "";
}

void imprimirRegistro(const RegistroEnMemoria& registro) {
  for (const auto& l : registro.lineas()) {
    std::printf("%s|%d|%s\n", l.categoria.c_str(), static_cast<int>(l.nivel), l.texto.c_str());
  }
}

int guardarSinServicio() {
  RegistroEnMemoria registro;
  HIJO_COMPROBAR(AlmacenLlavero(grupoDelPadre()).guardar("nueva-sin-servicio-4Tx"));
  imprimirRegistro(registro);
  return 0;
}
const pruebas::AccionHijo kGuardarSinServicio("almacen-guardar-sin-servicio", guardarSinServicio);

int borrarSinServicio() {
  RegistroEnMemoria registro;
  AlmacenLlavero(grupoDelPadre()).borrar();
  imprimirRegistro(registro);
  return 0;
}
const pruebas::AccionHijo kBorrarSinServicio("almacen-borrar-sin-servicio", borrarSinServicio);

pruebas::ProcesoHijo::Resultado sinServicio(const char* accion, const std::string& grupo) {
  return pruebas::ProcesoHijo(accion, {{"DBUS_SESSION_BUS_ADDRESS", kBusMuerto}, {kVariableGrupo, grupo}})
      .esperar();
}

TEST_F(AlmacenConServicio, LaUltimaClaveGuardadaEsLaQueSeLee) {
  const auto grupo = grupoPrueba();
  AlmacenLlavero almacen(grupo);
  ASSERT_TRUE(almacen.guardar("vieja-en-servicio-1Qa"));
  // The service is away for one save: the password goes to the file, and the
  // older item still in the service must not win.
  const auto hijo = sinServicio("almacen-guardar-sin-servicio", grupo);
  ASSERT_EQ(hijo.codigo, 0) << hijo.salida;
  EXPECT_EQ(almacen.leer(), "nueva-sin-servicio-4Tx");
  EXPECT_EQ(AlmacenLlavero(grupo).leer(), "nueva-sin-servicio-4Tx");
  // Back to the service: that one holds the newest again, and no copy stays on disk.
  ASSERT_TRUE(almacen.guardar("otra-en-servicio-9Lp"));
  EXPECT_EQ(almacen.leer(), "otra-en-servicio-9Lp");
  EXPECT_FALSE(fs::exists(*archivoClaveSinServicio()));
  almacen.borrar();
}

TEST_F(AlmacenConServicio, UnBorradoSinServicioSeTerminaAlVolver) {
  const auto grupo = grupoPrueba();
  const std::string leerOrden = "secret-tool lookup grupo '" + grupo + "' cuenta clave";
  ASSERT_TRUE(AlmacenLlavero(grupo).guardar("por-borrar-6Mn"));

  // A disconnection while the service is away removes what it can and says
  // what it could not.
  const auto hijo = sinServicio("almacen-borrar-sin-servicio", grupo);
  ASSERT_EQ(hijo.codigo, 0) << hijo.salida;
  EXPECT_NE(hijo.salida.find("sesion|" + std::to_string(static_cast<int>(NivelRegistro::error))),
            std::string::npos)
      << hijo.salida;
  EXPECT_EQ(hijo.salida.find("por-borrar-6Mn"), std::string::npos) << "never the password";
  EXPECT_EQ(ejecutar(leerOrden).salida, "por-borrar-6Mn") << "still there until the next start";

  // The next start, with the service, finishes the removal.
  EXPECT_EQ(AlmacenLlavero(grupo).leer(), std::nullopt);
  EXPECT_NE(ejecutar(leerOrden).codigo, 0);
  bool dicho = false;
  for (const auto& t : registro_.textos("sesion")) dicho = dicho || t.find("borr") != std::string::npos;
  EXPECT_TRUE(dicho);

  // A removal still pending never takes a password saved after it.
  ASSERT_TRUE(AlmacenLlavero(grupo).guardar("otra-vieja-2Zr"));
  ASSERT_EQ(sinServicio("almacen-borrar-sin-servicio", grupo).codigo, 0);
  ASSERT_EQ(sinServicio("almacen-guardar-sin-servicio", grupo).codigo, 0);
  EXPECT_EQ(AlmacenLlavero(grupo).leer(), "nueva-sin-servicio-4Tx");
  EXPECT_NE(ejecutar(leerOrden).codigo, 0) << "the older item is gone";
  AlmacenLlavero(grupo).borrar();
}

int mostrarBus() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::printf("%s", bus ? bus : "(ninguno)");
  return 0;
}
const pruebas::AccionHijo kMostrarBus("almacen-mostrar-bus", mostrarBus);

TEST(AlmacenSeguro, LasPruebasNuncaUsanElBusDelUsuario) {
  // A test program started on a desktop, with the user's bus: it never gets to it.
  const std::string delUsuario = "unix:path=/run/user/1000/bus";
  auto r = pruebas::ProcesoHijo("almacen-mostrar-bus", {{"QUORVIA_BUS_REVISADO", std::nullopt},
                                                        {"QUORVIA_BUS_PRIVADO", std::nullopt},
                                                        {"DBUS_SESSION_BUS_ADDRESS", delUsuario}})
               .esperar();
  EXPECT_EQ(r.salida, "(ninguno)");
  r = pruebas::ProcesoHijo("almacen-mostrar-bus", {{"QUORVIA_BUS_REVISADO", std::nullopt},
                                                   {"QUORVIA_BUS_PRIVADO", "unix:path=/otro"},
                                                   {"DBUS_SESSION_BUS_ADDRESS", delUsuario}})
          .esperar();
  EXPECT_EQ(r.salida, "(ninguno)");
  // Under herramientas/con-llavero the private bus is kept.
  r = pruebas::ProcesoHijo("almacen-mostrar-bus", {{"QUORVIA_BUS_REVISADO", std::nullopt},
                                                   {"QUORVIA_BUS_PRIVADO", "unix:path=/privado"},
                                                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/privado"}})
          .esperar();
  EXPECT_EQ(r.salida, "unix:path=/privado");
}

TEST(AlmacenSeguro, ElCompartidoEsElDelGrupoDeLaApp) {
  auto* llavero = dynamic_cast<AlmacenLlavero*>(&AlmacenSeguro::compartido());
  ASSERT_NE(llavero, nullptr);
  EXPECT_EQ(llavero->grupo(), "K5QX2RM807.com.quorvia.desktop");
  EXPECT_EQ(&AlmacenSeguro::compartido(), llavero);
}

// --- Without a Secret Service. The client library keeps its connection per
// process, so these run in a child started with the bus taken away.

constexpr const char* kClaveSinServicio = "sin-servicio %s ñ-5Pq";
constexpr const char* kOtraSinServicio = "segunda-sin-servicio-2Lm";

bool esPrivado(const fs::path& ruta) {
  struct stat estado {};
  return stat(ruta.c_str(), &estado) == 0 && S_ISREG(estado.st_mode) &&
         (estado.st_mode & 07777) == 0600;
}

int sinServicio() {
  RegistroEnMemoria registro;
  AlmacenLlavero almacen("prueba.sin-servicio");
  HIJO_COMPROBAR(!almacen.leer());
  HIJO_COMPROBAR(almacen.guardar(kClaveSinServicio));
  auto archivo = archivoClaveSinServicio();
  HIJO_COMPROBAR(archivo && archivo->parent_path() == Ubicaciones::contenedorGrupo());
  HIJO_COMPROBAR(esPrivado(*archivo));
  HIJO_COMPROBAR(textoDelArchivo(*archivo) == kClaveSinServicio);
  HIJO_COMPROBAR(almacen.leer() == kClaveSinServicio);
  HIJO_COMPROBAR(AlmacenLlavero().leer() == kClaveSinServicio);

  HIJO_COMPROBAR(almacen.guardar(kOtraSinServicio));
  HIJO_COMPROBAR(esPrivado(*archivo));
  HIJO_COMPROBAR(almacen.leer() == kOtraSinServicio);
  // The atomic replace leaves no temporary file behind.
  int entradas = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(archivo->parent_path())) ++entradas;
  HIJO_COMPROBAR(entradas == 1);

  // Removing: the file goes, and the service's item, which may be there from
  // a time with a bus, is left marked for the next start that reaches it.
  almacen.borrar();
  HIJO_COMPROBAR(!fs::exists(*archivo));
  HIJO_COMPROBAR(fs::exists(archivo->parent_path() / ".clave-por-borrar"));
  HIJO_COMPROBAR(!almacen.leer());

  for (const auto& l : registro.lineas()) {
    std::printf("%s|%s|%d|%s\n", l.subsistema.c_str(), l.categoria.c_str(),
                static_cast<int>(l.nivel), l.texto.c_str());
  }
  return 0;
}
const pruebas::AccionHijo kSinServicio("almacen-sin-servicio", sinServicio);

TEST(AlmacenSeguro, SinServicioUsaUnArchivoPrivadoYLoDiceUnaVez) {
  const auto raiz = fs::temp_directory_path();
  struct Caso {
    const char* nombre;
    pruebas::EntornoHijo variables;
  };
  const Caso casos[] = {
      // No bus address, and a display that would invite GLib to start a bus.
      {"sin bus", {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"DISPLAY", ":99"}}},
      // A bus address where nothing answers: the call itself fails.
      {"bus muerto",
       {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (raiz / "quorvia-no-hay-bus").string()}}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    EntornoTemporal entorno;
    const auto inicio = std::chrono::steady_clock::now();
    auto resultado = pruebas::ProcesoHijo("almacen-sin-servicio", c.variables).esperar();
    EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(10));
    ASSERT_EQ(resultado.codigo, 0) << resultado.salida;
    // One line at the default level naming the file, then one error line for
    // the removal left pending; never the password.
    const auto contenedor = entorno.raiz() / "datos/quorvia/K5QX2RM807.com.quorvia.desktop";
    const std::string prefijo = "com.quorvia.desktop.drive|sesion|" +
                                std::to_string(static_cast<int>(NivelRegistro::defecto)) + "|";
    const std::string prefijoError = "com.quorvia.desktop.drive|sesion|" +
                                     std::to_string(static_cast<int>(NivelRegistro::error)) + "|";
    ASSERT_EQ(resultado.salida.rfind(prefijo, 0), 0u) << resultado.salida;
    EXPECT_EQ(std::count(resultado.salida.begin(), resultado.salida.end(), '\n'), 2)
        << resultado.salida;
    const auto segunda = resultado.salida.find('\n') + 1;
    EXPECT_EQ(resultado.salida.compare(segunda, prefijoError.size(), prefijoError), 0)
        << resultado.salida;
    EXPECT_NE(resultado.salida.find((contenedor / ".clave-sin-llavero").string()),
              std::string::npos)
        << resultado.salida;
    EXPECT_EQ(resultado.salida.find("sin-servicio %s"), std::string::npos);
    EXPECT_EQ(resultado.salida.find(kOtraSinServicio), std::string::npos);
  }
}

int sinServicioNiContenedor() {
  AlmacenLlavero almacen("prueba.sin-contenedor");
  HIJO_COMPROBAR(!archivoClaveSinServicio());
  HIJO_COMPROBAR(!almacen.guardar("no-se-guarda"));
  HIJO_COMPROBAR(!almacen.leer());
  almacen.borrar();
  return 0;
}
const pruebas::AccionHijo kSinServicioNiContenedor("almacen-sin-contenedor",
                                                   sinServicioNiContenedor);

TEST(AlmacenSeguro, SinServicioNiContenedorGuardarFalla) {
  EntornoTemporal entorno;
  std::ofstream(entorno.raiz() / "archivo") << "x";
  auto resultado = pruebas::ProcesoHijo("almacen-sin-contenedor",
                                        {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                         {"XDG_DATA_HOME", (entorno.raiz() / "archivo").string()}})
                       .esperar();
  EXPECT_EQ(resultado.codigo, 0);
}

}  // namespace
}  // namespace quorvia::plataforma
