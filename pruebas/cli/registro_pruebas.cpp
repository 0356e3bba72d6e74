// Domain registration and status: "PENDIENTE_APROBACION", the missing
// extension, "--estado", "--carpeta" and "--refrescar", run as child processes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "entorno_cli.h"
#include "plataforma/dominios.h"

namespace quorvia::pruebas {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCredenciales =
    R"({"subdominio":"acme","correo":"ana@acme.test","clave":"secreto"})";

class Registro : public ::testing::Test {
 protected:
  EntornoCli e;
};

TEST_F(Registro, EstadoEnCadaCombinacion) {
  struct Caso {
    const char* nombre;
    bool registrado;
    bool habilitado;
    bool credenciales;
    bool marcador;
    const char* linea;
  };
  const Caso casos[] = {
      {"sin dominio", false, false, true, true,
       R"({"conectado":false,"pendienteAprobacion":false,"dominio":false,"habilitado":false})"},
      {"conectado", true, true, true, true,
       R"({"conectado":true,"pendienteAprobacion":false,"dominio":true,"habilitado":true})"},
      {"marcador borrado a mano", true, true, true, false,
       R"({"conectado":false,"pendienteAprobacion":false,"dominio":true,"habilitado":true})"},
      {"deshabilitado con credenciales", true, false, true, false,
       R"({"conectado":false,"pendienteAprobacion":true,"dominio":true,"habilitado":false})"},
      {"deshabilitado con marcador", true, false, true, true,
       R"({"conectado":false,"pendienteAprobacion":true,"dominio":true,"habilitado":false})"},
      {"deshabilitado sin credenciales", true, false, false, false,
       R"({"conectado":false,"pendienteAprobacion":false,"dominio":true,"habilitado":false})"},
      {"habilitado sin credenciales", true, true, false, true,
       R"({"conectado":false,"pendienteAprobacion":false,"dominio":true,"habilitado":true})"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    fs::remove(EntornoCli::registro());
    Sesion::borrarClave();
    Sesion::borrarMarcador();
    if (c.registrado) EntornoCli::registrar(c.habilitado);
    if (c.credenciales) e.guardarSesion();
    if (c.marcador) {
      ASSERT_TRUE(EntornoCli::grupo().poner("subdominio", "acme"));
      ASSERT_TRUE(EntornoCli::grupo().poner("correo", "ana@acme.test"));
      Sesion::escribirMarcador();
    }
    const auto r = ejecutarDrive({"--estado"});
    EXPECT_EQ(r.salida, std::string(c.linea) + "\n");
    EXPECT_EQ(r.estado, 0);
    EXPECT_EQ(r.errores, "");
  }
  // A registry that cannot be read counts as no domain: "--estado" never fails.
  plataforma::escribirAtomico(EntornoCli::registro(), "[1,2");
  EXPECT_EQ(ejecutarDrive({"--estado"}).salida,
            R"({"conectado":false,"pendienteAprobacion":false,"dominio":false,"habilitado":false})"
            "\n");
}

TEST_F(Registro, PendienteDeAprobacionYLuegoConectadoAlReanudar) {
  // The user turned the drive off before connecting.
  fs::create_directories(EntornoCli::registro().parent_path());
  plataforma::escribirAtomico(EntornoCli::registro(), R"({"deshabilitados":["quorvia"]})");
  e.responderArbol();

  auto r = ejecutarDrive({"--conectar"}, kCredenciales);
  EXPECT_EQ(r.salida, "PENDIENTE_APROBACION\n");
  EXPECT_EQ(r.estado, 3);
  EXPECT_EQ(r.errores, "");
  EXPECT_FALSE(EntornoCli::hayMarcador());
  EXPECT_TRUE(Sesion::configurada());
  const auto dominios = plataforma::GestorArchivos::getDomains();
  ASSERT_EQ(dominios.size(), 1u);
  EXPECT_EQ(dominios[0], (plataforma::DominioArchivos{"quorvia", "Quorvia Drive", false}));
  EXPECT_EQ(ejecutarDrive({"--estado"}).salida,
            R"({"conectado":false,"pendienteAprobacion":true,"dominio":true,"habilitado":false})"
            "\n");

  // Still disabled: "--reanudar" repeats the answer, and removes a stale marker.
  Sesion::escribirMarcador();
  r = ejecutarDrive({"--reanudar"});
  EXPECT_EQ(r.salida, "PENDIENTE_APROBACION\n");
  EXPECT_EQ(r.estado, 3);
  EXPECT_FALSE(EntornoCli::hayMarcador());

  // The user enables it (the settings tool drops it from "deshabilitados").
  EntornoCli::registrar(true);
  r = ejecutarDrive({"--reanudar"});
  EXPECT_EQ(r.salida, "CONECTADO\n");
  EXPECT_EQ(r.estado, 0);
  EXPECT_TRUE(EntornoCli::hayMarcador());
  EXPECT_EQ(ejecutarDrive({"--estado"}).salida,
            R"({"conectado":true,"pendienteAprobacion":false,"dominio":true,"habilitado":true})"
            "\n");
  // Only "--conectar" asked the service.
  EXPECT_EQ(e.doble.solicitudes().size(), 1u);
}

TEST_F(Registro, ExtensionAusenteYRegistroIlegible) {
  e.responderArbol();
  auto r = ejecutarDrive({"--conectar"}, kCredenciales,
                         {{"QUORVIA_EXTENSION", (e.entorno.raiz() / "no-esta.so").string()}});
  EXPECT_EQ(r.salida,
            "ERROR:EXTENSION_NO_ENCONTRADA fileproviderd no ve la extensión; ¿la app está en "
            "/Applications y registrada en LaunchServices? (-2014)\n");
  EXPECT_EQ(r.estado, 1);
  EXPECT_EQ(r.errores, "");
  EXPECT_FALSE(fs::exists(EntornoCli::registro()));
  // A registration failure is not a check failure: the credentials stay.
  EXPECT_TRUE(Sesion::configurada());
  EXPECT_FALSE(EntornoCli::hayMarcador());

  plataforma::escribirAtomico(EntornoCli::registro(), "{\"dominios\":7}");
  r = ejecutarDrive({"--reanudar"});
  EXPECT_TRUE(r.salida.starts_with("ERROR:REGISTRO NSCocoaErrorDomain 4864: ")) << r.salida;
  EXPECT_EQ(r.estado, 1);
  // The person's file is left as it was.
  EXPECT_EQ(plataforma::leerArchivo(EntornoCli::registro()), "{\"dominios\":7}");
}

// The plug-in is looked for relative to the running program:
// <prefix>/bin/Quorvia Drive and <prefix>/lib/quorvia/OrvelDriveExtension.so.
TEST_F(Registro, LaExtensionSeBuscaJuntoAlProgramaInstalado) {
  const auto prefijo = e.entorno.raiz() / "opt";
  const auto programa = prefijo / "bin" / "Quorvia Drive";
  fs::create_directories(programa.parent_path());
  fs::copy_file(ejecutableDrive(), programa);
  e.guardarSesion();

  auto r =
      ejecutarDrive({"--reanudar"}, std::nullopt, {{"QUORVIA_EXTENSION", std::nullopt}}, programa);
  EXPECT_EQ(r.estado, 1);
  EXPECT_TRUE(r.salida.starts_with("ERROR:EXTENSION_NO_ENCONTRADA ")) << r.salida;

  const auto extension = fs::path(ejecutableDrive()).parent_path().parent_path() / "lib" /
                         "quorvia" / "OrvelDriveExtension.so";
  ASSERT_TRUE(fs::exists(extension)) << "the build puts the plug-in beside bin/";
  fs::create_directories(prefijo / "lib" / "quorvia");
  fs::copy_file(extension, prefijo / "lib" / "quorvia" / "OrvelDriveExtension.so");
  r = ejecutarDrive({"--reanudar"}, std::nullopt, {{"QUORVIA_EXTENSION", std::nullopt}}, programa);
  EXPECT_EQ(r.salida, "CONECTADO\n");
  EXPECT_EQ(r.estado, 0);
}

TEST_F(Registro, CarpetaYRefrescarSinDominio) {
  e.guardarSesion();
  for (const char* modo : {"--carpeta", "--refrescar"}) {
    SCOPED_TRACE(modo);
    const auto r = ejecutarDrive({modo});
    EXPECT_EQ(r.salida, "ERROR:SIN_DOMINIO el dominio no está registrado\n");
    EXPECT_EQ(r.estado, 1);
    EXPECT_EQ(r.errores, "");
  }
}

TEST_F(Registro, CarpetaEsLaDelRegistro) {
  e.responderArbol();
  ASSERT_EQ(ejecutarDrive({"--conectar"}, kCredenciales).salida, "CONECTADO\n");
  auto r = ejecutarDrive({"--carpeta"});
  EXPECT_EQ(r.salida, (e.casa() / "Quorvia Drive").string() + "\n");
  EXPECT_EQ(r.estado, 0);
  EXPECT_EQ(r.errores, "");

  // A person moved it; connecting again keeps the choice.
  EntornoCli::registrar(true, R"(,"carpeta":"/srv/drive de ana")");
  ASSERT_EQ(ejecutarDrive({"--conectar"}, kCredenciales).salida, "CONECTADO\n");
  r = ejecutarDrive({"--carpeta"});
  EXPECT_EQ(r.salida, "/srv/drive de ana\n");
  EXPECT_EQ(r.estado, 0);
}

TEST_F(Registro, RefrescarSenalaElConjuntoDeTrabajo) {
  EntornoCli::registrar(true);
  // With no host listening the signal is a no-op.
  auto r = ejecutarDrive({"--refrescar"});
  EXPECT_EQ(r.salida, "OK\n");
  EXPECT_EQ(r.estado, 0);
  EXPECT_EQ(r.errores, "");

  AnfitrionPrueba anfitrion(e.enchufe());
  r = ejecutarDrive({"--refrescar"});
  EXPECT_EQ(r.salida, "OK\n");
  EXPECT_EQ(r.estado, 0);
  ASSERT_TRUE(anfitrion.esperarMensajes(1));
  EXPECT_EQ(
      anfitrion.mensajes(),
      std::vector<std::string>{
          R"({"senal":"signalEnumerator","dominio":"quorvia","identificador":"NSFileProviderWorkingSetContainerItemIdentifier"})"});
}

}  // namespace
}  // namespace quorvia::pruebas
