/*
 * Tests how Sesion reads and writes its settings inside a temporary environment. It covers the
 * base URL built from the subdomain and domain preferences, and when a session counts as
 * configured. It covers the key, kept in the secure store or in a credential.json file in the
 * group container, and the sesion.json marker. Helpers write preferences and the credential file
 * directly, so Sesion finds them as another process would have left them. Every test starts and
 * ends with the key deleted.
 */
#include "Compartido/Sesion.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "apoyo/entorno_temporal.h"
#include "plataforma/almacen_seguro.h"
#include "plataforma/archivos.h"
#include "plataforma/preferencias.h"
#include "plataforma/ubicaciones.h"

namespace quorvia {
namespace {

namespace fs = std::filesystem;
using plataforma::Preferencias;
using plataforma::Ubicaciones;

class SesionPrueba : public ::testing::Test {
 protected:
  // The key is deleted both before and after each test, so a key stored by one test is never read
  // by the next.
  void SetUp() override { Sesion::borrarClave(); }
  void TearDown() override { Sesion::borrarClave(); }

  void poner(const std::string& clave, const std::string& valor) {
    // An ASSERT inside a helper returns only from the helper, so the calling test keeps running
    // after a failed write.
    ASSERT_TRUE(Preferencias::grupo().poner(clave, valor));
  }
  // value() throws std::bad_optional_access if the container path cannot be resolved, which fails
  // the test at that point.
  fs::path contenedor() { return Ubicaciones::contenedorGrupo().value(); }
  void escribirCredencial(const std::string& contenido) {
    // The temporary stream closes at the end of the statement, so the whole file is on disk before
    // Sesion reads it.
    std::ofstream(contenedor() / "credencial.json") << contenido;
  }

  // Sets environment variables such as XDG_DATA_HOME for the test, under a root of its own.
  pruebas::EntornoTemporal entorno;
};

TEST_F(SesionPrueba, UrlBaseDelSubdominioYElDominio) {
  struct Caso {
    std::optional<std::string> subdominio;
    std::optional<std::string> dominioBase;
    std::optional<std::string> esperada;
  };
  // The domain built into the program, expected whenever the dominioBase preference is absent.
  const std::string compilado = QUORVIA_DOMINIO_BASE;
  // The subdominio must be one DNS label of up to 63 characters: letters, digits and inner
  // hyphens. A label of exactly 63 'a' is accepted, and 64 gives no URL.
  const Caso casos[] = {
      {"acme", std::nullopt, "https://acme." + compilado},
      {"acme", "localhost:8443", "https://acme.localhost:8443"},
      {"bufete-2", "ejemplo.test", "https://bufete-2.ejemplo.test"},
      {std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      // Anything but one DNS label could send the credentials to another host.
      {"evil.com/", std::nullopt, std::nullopt},
      {"a@b", std::nullopt, std::nullopt},
      {"x:1", std::nullopt, std::nullopt},
      {"a.b", std::nullopt, std::nullopt},
      {"-acme", std::nullopt, std::nullopt},
      {"acme-", std::nullopt, std::nullopt},
      {"ac me", std::nullopt, std::nullopt},
      {"acmé", std::nullopt, std::nullopt},
      {std::string(63, 'a'), "d.test", "https://" + std::string(63, 'a') + ".d.test"},
      {std::string(64, 'a'), "d.test", std::nullopt},
  };
  // Each case sets or removes both preferences, so no value from the previous case carries over.
  for (const auto& c : casos) {
    SCOPED_TRACE(c.subdominio.value_or("(ninguno)"));
    auto grupo = Preferencias::grupo();
    c.subdominio ? grupo.poner("subdominio", *c.subdominio) : grupo.quitar("subdominio");
    c.dominioBase ? grupo.poner("dominioBase", *c.dominioBase) : grupo.quitar("dominioBase");
    const auto url = Sesion::urlBase();
    // Checked with ASSERT so that *c.esperada below is never dereferenced when it is empty.
    ASSERT_EQ(url.has_value(), c.esperada.has_value());
    if (url) {
      EXPECT_EQ(url->texto(), *c.esperada);
    }
  }
}

// configurada needs a stored key, a non-empty correo and a non-empty subdominio. An empty string
// counts as missing.
TEST_F(SesionPrueba, ConfiguradaPideSubdominioCorreoYClave) {
  poner("subdominio", "acme");
  poner("correo", "ana@acme.test");
  EXPECT_FALSE(Sesion::configurada()) << "sin clave";
  // guardarClave reports success as 0.
  ASSERT_EQ(Sesion::guardarClave("secreto"), 0);
  EXPECT_TRUE(Sesion::configurada());
  poner("correo", "");
  EXPECT_FALSE(Sesion::configurada()) << "correo vacío";
  poner("correo", "ana@acme.test");
  poner("subdominio", "");
  EXPECT_FALSE(Sesion::configurada()) << "subdominio vacío";
  EXPECT_FALSE(Sesion::urlBase().has_value());
}

// Stores a key, replaces it, reads it back from a separate process, and deletes it.
TEST_F(SesionPrueba, ClaveGuardadaLaLeeOtroProceso) {
  // Fails instead of skipping when no session bus is set, because the test needs a real Secret
  // Service.
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
      << "las pruebas corren con un Secret Service real: herramientas/con-llavero ctest ...";
  // Leading and trailing spaces and non-ASCII bytes must survive the round trip unchanged.
  ASSERT_EQ(Sesion::guardarClave("  Mi Clave ñ  "), 0);
  EXPECT_EQ(Sesion::leerClave(), "  Mi Clave ñ  ");
  ASSERT_EQ(Sesion::guardarClave("otra"), 0);
  EXPECT_EQ(Sesion::leerClave(), "otra") << "la nueva reemplaza a la anterior";

  // The other deliverable is another process: read the item through the Secret
  // Service with a separate program, by the attributes both deliverables use.
  const std::string orden =
      "secret-tool lookup grupo '" + Ubicaciones::grupoApp() + "' cuenta clave 2>/dev/null";
  // popen runs the command through the shell and gives its standard output.
  std::FILE* tubo = popen(orden.c_str(), "r");
  ASSERT_NE(tubo, nullptr);
  // The buffer starts zeroed, and at most 63 bytes are read, so a longer secret would be cut
  // short.
  char leido[64] = {};
  const size_t n = std::fread(leido, 1, sizeof leido - 1, tubo);
  pclose(tubo);
  EXPECT_EQ(std::string(leido, n), "otra");

  // With no credential file left, leerClave finds nothing after the key is deleted.
  Sesion::borrarClave();
  EXPECT_EQ(Sesion::leerClave(), std::nullopt);
}

// With XDG_DATA_HOME pointing at a regular file, guardarClave returns -36 and urlMarcador returns
// no path. Writing and deleting the marker then must simply return.
TEST_F(SesionPrueba, GuardarClaveSinContenedorDevuelveMenos36) {
  // The data directory is a plain file: the App Group container cannot exist.
  const fs::path bloqueo = entorno.raiz() / "no-es-directorio";
  std::ofstream(bloqueo) << "x";
  entorno.poner("XDG_DATA_HOME", bloqueo.string());
  EXPECT_EQ(Sesion::guardarClave("secreto"), -36);
  EXPECT_EQ(Sesion::urlMarcador(), std::nullopt);
  Sesion::escribirMarcador();
  Sesion::borrarMarcador();
}

// Only a JSON object whose "clave" is a non-empty string yields a key. Numbers, empty strings,
// null, a missing member, arrays and text that is not JSON all read as no key.
TEST_F(SesionPrueba, ArchivoDeCredencial) {
  struct Caso {
    const char* contenido;
    std::optional<std::string> clave;
  };
  const Caso casos[] = {
      {R"({"clave":"del-archivo","otra":1})", "del-archivo"},
      {R"({"clave":1234})", std::nullopt},
      {R"({"clave":""})", std::nullopt},
      {R"({"clave":null})", std::nullopt},
      {R"({"otra":"x"})", std::nullopt},
      {R"(["clave"])", std::nullopt},
      {"no es json", std::nullopt},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.contenido);
    escribirCredencial(c.contenido);
    // The file is made readable by group and others before each read.
    fs::permissions(contenedor() / "credencial.json", fs::perms::owner_read | fs::perms::owner_write |
                                                          fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(Sesion::leerClave(), c.clave);
    if (c.clave) {
      // After a successful read the file's mode has been narrowed to owner read and write only.
      // Rejected contents are not checked.
      EXPECT_EQ(fs::status(contenedor() / "credencial.json").permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    }
  }
}

// A key in the secure store wins over the file. borrarClave removes both.
TEST_F(SesionPrueba, ElAlmacenSeguroVaAntesQueElArchivo) {
  escribirCredencial(R"({"clave":"del-archivo"})");
  ASSERT_EQ(Sesion::guardarClave("del-almacen"), 0);
  EXPECT_EQ(Sesion::leerClave(), "del-almacen");
  Sesion::borrarClave();
  EXPECT_FALSE(fs::exists(contenedor() / "credencial.json")) << "borrarClave borra también el archivo";
  EXPECT_EQ(Sesion::leerClave(), std::nullopt);
}

TEST_F(SesionPrueba, Marcador) {
  // The marker always lives at sesion.json in the group container.
  const fs::path marcador = Sesion::urlMarcador().value();
  EXPECT_EQ(marcador, contenedor() / "sesion.json");

  poner("subdominio", "acme");
  poner("correo", "");
  // With an empty correo no marker is written.
  Sesion::escribirMarcador();
  EXPECT_FALSE(fs::exists(marcador)) << "sin correo no hay marcador";

  poner("correo", "ana@acme.test");
  Sesion::escribirMarcador();
  EXPECT_EQ(plataforma::leerArchivo(marcador), R"({"subdominio":"acme","correo":"ana@acme.test"})");

  poner("correo", "");
  // An empty correo also leaves an existing marker as it was.
  Sesion::escribirMarcador();
  EXPECT_EQ(plataforma::leerArchivo(marcador), R"({"subdominio":"acme","correo":"ana@acme.test"})")
      << "un correo vacío deja el marcador que había";

  Sesion::borrarMarcador();
  EXPECT_FALSE(fs::exists(marcador));
  Sesion::borrarMarcador();  // a second delete is silent
  // Deleting an absent key twice must not fail either.
  Sesion::borrarClave();
  Sesion::borrarClave();
}

TEST_F(SesionPrueba, SinSuiteLegibleTodoFaltaYElDominioEsElCompilado) {
  const fs::path suite = Ubicaciones::suiteGrupo();
  fs::create_directories(suite.parent_path());
  // The suite's file is left unparseable, so no preference can be read.
  std::ofstream(suite) << "{ roto";
  EXPECT_EQ(Sesion::subdominio(), std::nullopt);
  EXPECT_EQ(Sesion::correo(), std::nullopt);
  // dominioBase falls back to the built-in domain even when the suite cannot be read.
  EXPECT_EQ(Sesion::dominioBase(), QUORVIA_DOMINIO_BASE);
}

}  // namespace
}  // namespace quorvia
