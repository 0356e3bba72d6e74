// The command line as a whole, "--conectar", "--reanudar", "--desconectar"
// and "--version", run as child processes against the service double.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "entorno_cli.h"
#include "plataforma/dominios.h"

namespace quorvia::pruebas {
namespace {

namespace fs = std::filesystem;

// The exact usage line expected on stdout, not stderr, together with exit status 1.
constexpr const char* kUso =
    "ERROR:USO modos: --conectar --reanudar --desconectar --estado --refrescar --vigilar --carpeta "
    "--version\n";
// The line expected for every input that is not one JSON object with string values for all three
// fields.
constexpr const char* kEntrada =
    "ERROR:ENTRADA se espera una línea JSON con subdominio, correo y clave\n";

class Conexion : public ::testing::Test {
 protected:
  EntornoCli e;
};

TEST_F(Conexion, SinModoOModoDesconocidoEsUso) {
  // Modes match exactly: wrong case, a missing dash, a suffix or an empty argument all give the
  // usage line. The last case shows that only the first argument is taken as the mode.
  const std::vector<std::vector<std::string>> casos = {
      {}, {"--Conectar"}, {"--VERSION"}, {"estado"}, {"--version2"}, {""}, {"-v", "--version"}};
  for (const auto& argumentos : casos) {
    SCOPED_TRACE(argumentos.empty() ? "(sin modo)" : argumentos.front());
    const auto r = ejecutarDrive(argumentos);
    EXPECT_EQ(r.salida, kUso);
    EXPECT_EQ(r.estado, 1);
    EXPECT_EQ(r.errores, "");
  }
}

// Every file and directory of the private user.
std::vector<fs::path> arbolDe(const fs::path& raiz) {
  // Sorted so two listings compare equal regardless of directory iteration order.
  std::vector<fs::path> todo;
  for (const auto& entrada : fs::recursive_directory_iterator(raiz)) todo.push_back(entrada.path());
  std::sort(todo.begin(), todo.end());
  return todo;
}

TEST_F(Conexion, VersionSinNadaGuardadoNiTocarNada) {
  const auto antes = arbolDe(e.entorno.raiz());
  // The second argument is ignored, consistent with only the first being read as the mode.
  const auto r = ejecutarDrive({"--version", "--estado"});
  EXPECT_EQ(r.salida, "2.3.2\n");
  EXPECT_EQ(r.estado, 0);
  EXPECT_EQ(r.errores, "");
  // Neither the container nor the registry were touched.
  EXPECT_EQ(arbolDe(e.entorno.raiz()), antes);
}

TEST_F(Conexion, EntradaInvalidaNoGuardaNadaNiLlamaAlServicio) {
  e.responderArbol();
  // Each input fails on its first line: closed or empty input, blank lines, a missing or
  // non-string field, an array, text that is not JSON, an unterminated object, or a valid object
  // only on the second line.
  const std::vector<std::optional<std::string>> entradas = {
      std::nullopt,  // standard input closed with nothing on it
      "",
      "\n",
      "\r\n",
      R"({"subdominio":"acme","correo":"ana@acme.test"})"
      "\n",
      R"({"subdominio":"acme","correo":"ana@acme.test","clave":7})"
      "\n",
      R"({"subdominio":"acme","correo":null,"clave":"secreto"})"
      "\n",
      R"(["acme","ana@acme.test","secreto"])"
      "\n",
      "subdominio=acme correo=ana clave=secreto\n",
      R"({"subdominio":"acme","correo":"ana@acme.test","clave":"secreto")"
      "\n",
      // Only the first line counts.
      "\n"
      R"({"subdominio":"acme","correo":"ana@acme.test","clave":"secreto"})"
      "\n",
  };
  for (const auto& entrada : entradas) {
    SCOPED_TRACE(entrada.value_or("(cerrada)"));
    const auto r = ejecutarDrive({"--conectar"}, entrada);
    EXPECT_EQ(r.salida, kEntrada);
    EXPECT_EQ(r.estado, 1);
    EXPECT_EQ(r.errores, "");
    EntornoCli::comprobarSinCredenciales();
  }
  // No request reached the double and no registry file was created across all eleven inputs.
  EXPECT_TRUE(e.doble.solicitudes().empty());
  EXPECT_FALSE(fs::exists(EntornoCli::registro()));
}

// Built with its own double: the password's letter case must survive.
TEST(ConexionNormalizada, RecortaYPasaAMinusculasSubdominioYCorreoYSoloRecortaLaClave) {
  // A password with upper case and an inner space, so the test can see it is neither lowered nor
  // split. The email's non-ASCII letters check lowering beyond ASCII.
  EntornoCli e(ServicioDoble::Opciones{.correo = "ñandú@acme.test", .clave = "SeCreto X"});
  e.responderArbol();
  // Spaces and tabs around all three values are trimmed, the sub-domain and email are lowered, and
  // the extra field otra is ignored.
  const auto r = ejecutarDrive(
      {"--conectar"},
      R"({"subdominio":" \tACME  ","correo":"\tÑANDÚ@Acme.TEST ","clave":"  SeCreto X\t","otra":1})"
      "\n");
  EXPECT_EQ(r.salida, "CONECTADO\n");
  EXPECT_EQ(r.estado, 0);
  EXPECT_EQ(r.errores, "");
  EXPECT_EQ(EntornoCli::grupo().texto("subdominio"), "acme");
  EXPECT_EQ(EntornoCli::grupo().texto("correo"), "ñandú@acme.test");
  // The stored password keeps its case and inner space; only the outer blanks were removed.
  EXPECT_EQ(Sesion::leerClave(), "SeCreto X");
  EXPECT_TRUE(EntornoCli::hayMarcador());

  // One check: the first page of the tree, no system, as the stored user.
  const auto solicitudes = e.doble.solicitudes();
  ASSERT_EQ(solicitudes.size(), 1u);
  EXPECT_EQ(solicitudes[0].metodo, "GET");
  EXPECT_EQ(solicitudes[0].ruta, kRutaArbol);
  EXPECT_EQ(solicitudes[0].anfitrion, "acme.localhost");
  // No query item named sistema may appear.
  for (const auto& [clave, valor] : solicitudes[0].consulta) EXPECT_NE(clave, "sistema");

  // Connecting again with the domain already there and enabled.
  const auto otra = ejecutarDrive(
      {"--conectar"}, R"({"subdominio":"acme","correo":"ñandú@acme.test","clave":"SeCreto X"})");
  EXPECT_EQ(otra.salida, "CONECTADO\n");
  EXPECT_EQ(otra.estado, 0);
  // A second connection does not add a second domain.
  EXPECT_EQ(plataforma::GestorArchivos::getDomains().size(), 1u);
}

TEST_F(Conexion, FallosDeLaComprobacionBorranLoGuardado) {
  struct Caso {
    int estado;
    const char* linea;
  };
  const Caso casos[] = {
      {401, "ERROR:HTTP_401 credenciales rechazadas\n"},
      {403, "ERROR:HTTP_403 acceso al Drive rechazado por el servidor (permiso del usuario)\n"},
      {500, "ERROR:HTTP_500 el servidor respondió 500\n"},
      {404, "ERROR:HTTP_404 el servidor respondió 404\n"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.estado);
    // Programs are cleared each round so the previous status does not answer first.
    e.doble.olvidarProgramas();
    e.responderArbol(c.estado);
    const auto r = ejecutarDrive(
        {"--conectar"}, R"({"subdominio":"acme","correo":"ana@acme.test","clave":"secreto"})"
                        "\n");
    EXPECT_EQ(r.salida, c.linea);
    EXPECT_EQ(r.estado, 1);
    EXPECT_EQ(r.errores, "");
    EntornoCli::comprobarSinCredenciales();
  }
  // A wrong password is the double's own 401.
  e.doble.olvidarProgramas();
  e.responderArbol();
  // The double itself rejects this password with 401; no status is programmed.
  const auto r = ejecutarDrive({"--conectar"},
                               R"({"subdominio":"acme","correo":"ana@acme.test","clave":"otra"})");
  EXPECT_EQ(r.salida, "ERROR:HTTP_401 credenciales rechazadas\n");
  EntornoCli::comprobarSinCredenciales();
  // No registry file remains after any of the failed checks.
  EXPECT_FALSE(fs::exists(EntornoCli::registro()));
}

TEST_F(Conexion, SinRespuestaUtilEsRed) {
  // -1 as the count makes every request on the route have its connection cut.
  e.doble.programar("GET", kRutaArbol, corteDeConexion(-1));
  auto r = ejecutarDrive({"--conectar"},
                         R"({"subdominio":"acme","correo":"ana@acme.test","clave":"secreto"})");
  EXPECT_TRUE(r.salida.starts_with("ERROR:RED ")) << r.salida;
  EXPECT_EQ(r.estado, 1);
  EntornoCli::comprobarSinCredenciales();

  // An answer that is not the tree page.
  e.doble.olvidarProgramas();
  // A 200 whose body is not a tree page still counts as a network failure, not a success.
  e.doble.responder("GET", kRutaArbol, respuesta(200, R"({"success":true})"));
  r = ejecutarDrive({"--conectar"},
                    R"({"subdominio":"acme","correo":"ana@acme.test","clave":"secreto"})");
  EXPECT_TRUE(r.salida.starts_with("ERROR:RED ")) << r.salida;
  EXPECT_EQ(r.estado, 1);
  EntornoCli::comprobarSinCredenciales();
}

TEST_F(Conexion, SubdominioDeEspaciosOInvalidoEsEntradaVacia) {
  e.responderArbol();
  // The second entry is escaped in C++ so the JSON text carries backslash-t, which decodes to
  // tabs. A sub-domain with a dot and slash, or with an inner space, is refused with the same
  // message as a blank one.
  for (const char* sub : {"   ", " \\t\\t ", "acme.evil.test/", "ac me"}) {
    SCOPED_TRACE(sub);
    const auto r =
        ejecutarDrive({"--conectar"}, std::string(R"({"subdominio":")") + sub +
                                          R"(","correo":"ana@acme.test","clave":"secreto"})");
    EXPECT_EQ(r.salida, "ERROR:ENTRADA subdominio o correo vacíos\n");
    EXPECT_EQ(r.estado, 1);
    EntornoCli::comprobarSinCredenciales();
  }
  // Validation happens before any request, so the double saw none.
  EXPECT_TRUE(e.doble.solicitudes().empty());
}

TEST_F(Conexion, ReanudarSinClaveNoTocaNiServicioNiRegistro) {
  // Sub-domain and email are stored but no password, so resuming has no credentials to use.
  ASSERT_TRUE(EntornoCli::grupo().poner("subdominio", "acme"));
  ASSERT_TRUE(EntornoCli::grupo().poner("correo", "ana@acme.test"));
  const auto r = ejecutarDrive({"--reanudar"});
  EXPECT_EQ(r.salida, "ERROR:SIN_CREDENCIALES no hay credenciales guardadas; usar --conectar\n");
  EXPECT_EQ(r.estado, 1);
  EXPECT_EQ(r.errores, "");
  EXPECT_TRUE(e.doble.solicitudes().empty());
  EXPECT_FALSE(fs::exists(EntornoCli::registro()));
}

TEST_F(Conexion, ReanudarConCredencialesRegistraSinLlamarAlServicio) {
  // guardarSesion stores full credentials; resuming then registers the domain and writes the
  // marker without any request.
  e.guardarSesion();
  const auto r = ejecutarDrive({"--reanudar"});
  EXPECT_EQ(r.salida, "CONECTADO\n");
  EXPECT_EQ(r.estado, 0);
  EXPECT_TRUE(EntornoCli::hayMarcador());
  EXPECT_TRUE(e.doble.solicitudes().empty());
}

TEST_F(Conexion, DesconectarConYSinDominio) {
  // Nothing registered, nothing stored.
  auto r = ejecutarDrive({"--desconectar"});
  EXPECT_EQ(r.salida, "DESCONECTADO\n");
  EXPECT_EQ(r.estado, 0);
  EXPECT_EQ(r.errores, "");

  // After a connection: domain, credentials and marker all go; "dominioBase" stays.
  e.responderArbol();
  ASSERT_EQ(ejecutarDrive({"--conectar"},
                          R"({"subdominio":"acme","correo":"ana@acme.test","clave":"secreto"})")
                .salida,
            "CONECTADO\n");
  r = ejecutarDrive({"--desconectar"});
  EXPECT_EQ(r.salida, "DESCONECTADO\n");
  EXPECT_EQ(r.estado, 0);
  EntornoCli::comprobarSinCredenciales();
  EXPECT_TRUE(plataforma::GestorArchivos::getDomains().empty());
  // Disconnecting leaves the stored base domain in place.
  EXPECT_EQ(EntornoCli::grupo().texto("dominioBase"), e.doble.dominioBase());

  // A registry that cannot be read does not stop the disconnection.
  plataforma::escribirAtomico(EntornoCli::registro(), "no es json");
  // Credentials are stored after the registry is corrupted, so there is something to remove
  // despite the unreadable file.
  e.guardarSesion();
  r = ejecutarDrive({"--desconectar"});
  EXPECT_EQ(r.salida, "DESCONECTADO\n");
  EXPECT_EQ(r.estado, 0);
  EntornoCli::comprobarSinCredenciales();
}

TEST_F(Conexion, CorriendoDesdeUnaCopiaTrasladadaNoLeeNada) {
  // The copy lives under a directory named AppTranslocation, and --conectar is expected to refuse
  // to run from there.
  const auto copia = e.entorno.raiz() / "AppTranslocation" / "X1" / "bin" / "Quorvia Drive";
  fs::create_directories(copia.parent_path());
  fs::copy_file(ejecutableDrive(), copia);
  e.responderArbol();
  const auto r = ejecutarDrive(
      {"--conectar"}, R"({"subdominio":"acme","correo":"ana@acme.test","clave":"secreto"})", {},
      copia);
  EXPECT_EQ(r.salida,
            "ERROR:TRANSLOCADA QUORVIA corre desde Descargas (translocada); debe estar en "
            "/Applications\n");
  EXPECT_EQ(r.estado, 1);
  // The refusal also leaves no credentials stored.
  EntornoCli::comprobarSinCredenciales();
  // The rule concerns "--conectar" only.
  EXPECT_EQ(ejecutarDrive({"--version"}, std::nullopt, {}, copia).salida, "2.3.2\n");
}

}  // namespace
}  // namespace quorvia::pruebas
