/*
 * Tests how Ubicaciones derives its paths from HOME, XDG_DATA_HOME, XDG_CONFIG_HOME and TMPDIR.
 * They also cover how it creates the group container and when it gives up. Each test changes
 * variables through EntornoTemporal, which restores them afterwards. Within one process the
 * results change with each change to the variables.
 */
#include "plataforma/ubicaciones.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "apoyo/entorno_temporal.h"

namespace quorvia::plataforma {
namespace {

namespace fs = std::filesystem;
using pruebas::EntornoTemporal;

constexpr const char* kGrupo = "K5QX2RM807.com.quorvia.desktop";

// `nullopt` removes the variable, unlike an empty string, so the "sin xdg" and "xdg vacio" cases
// test different states.
void fijar(EntornoTemporal& entorno, const char* nombre, const std::optional<std::string>& valor) {
  if (valor) {
    entorno.poner(nombre, *valor);
  } else {
    entorno.poner(nombre, "");  // remembered for restoring, then removed
    unsetenv(nombre);
  }
}

TEST(Ubicaciones, TablaDeUbicacionesDesdeHomeYXdg) {
  EntornoTemporal entorno;
  const fs::path raiz = entorno.raiz();
  const std::string casa = (raiz / "casa").string();
  struct Caso {
    const char* nombre;
    std::optional<std::string> datos, config;  // XDG_DATA_HOME, XDG_CONFIG_HOME
    fs::path esperadoDatos, esperadoConfig;
  };
  // An empty or relative XDG value is ignored and the HOME defaults are used. Each variable falls
  // back on its own, as "solo datos" shows.
  const Caso casos[] = {
      {"xdg", (raiz / "d").string(), (raiz / "c").string(), raiz / "d", raiz / "c"},
      {"sin xdg", std::nullopt, std::nullopt, raiz / "casa/.local/share", raiz / "casa/.config"},
      {"xdg vacio", "", "", raiz / "casa/.local/share", raiz / "casa/.config"},
      {"xdg relativo", "rel/d", "rel/c", raiz / "casa/.local/share", raiz / "casa/.config"},
      {"solo datos", (raiz / "d2").string(), std::nullopt, raiz / "d2", raiz / "casa/.config"},
  };
  // One process, the variables changed between calls: every call reads them afresh.
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    fijar(entorno, "HOME", casa);
    fijar(entorno, "XDG_DATA_HOME", c.datos);
    fijar(entorno, "XDG_CONFIG_HOME", c.config);
    EXPECT_EQ(Ubicaciones::datos(), c.esperadoDatos);
    EXPECT_EQ(Ubicaciones::configuracion(), c.esperadoConfig);
    // Preference suites resolve to "<config>/quorvia/preferencias/<name>.json".
    EXPECT_EQ(Ubicaciones::suitePreferencias("quorvia.extension"),
              c.esperadoConfig / "quorvia/preferencias/quorvia.extension.json");
    EXPECT_EQ(Ubicaciones::suiteGrupo(),
              c.esperadoConfig / "quorvia/preferencias/K5QX2RM807.com.quorvia.desktop.json");
    EXPECT_EQ(Ubicaciones::contenedorGrupo(),
              std::optional<fs::path>(c.esperadoDatos / "quorvia" / kGrupo));
    EXPECT_EQ(Ubicaciones::soporteExtension(), c.esperadoDatos / "quorvia/extension");
    EXPECT_EQ(Ubicaciones::registroDominios(), c.esperadoDatos / "quorvia/dominios.json");
  }
  EXPECT_EQ(Ubicaciones::grupoApp(), kGrupo);
}

TEST(Ubicaciones, ContenedorCreadoPrivadoEnElPrimerUso) {
  EntornoTemporal entorno;
  // The expected path assumes that a fresh EntornoTemporal points the data directory at "datos"
  // under its root.
  const fs::path esperado = entorno.raiz() / "datos/quorvia" / kGrupo;
  ASSERT_FALSE(fs::exists(esperado));
  auto contenedor = Ubicaciones::contenedorGrupo();
  ASSERT_EQ(contenedor, std::optional<fs::path>(esperado));
  struct stat estado {};
  ASSERT_EQ(stat(esperado.c_str(), &estado), 0);
  EXPECT_TRUE(S_ISDIR(estado.st_mode));
  // The 07777 mask also takes in the setuid, setgid and sticky bits, so the mode must be exactly
  // 0700.
  EXPECT_EQ(estado.st_mode & 07777, 0700u);
  // Already there: same answer, contents untouched.
  std::ofstream(esperado / "sesion.json") << "{}";
  EXPECT_EQ(Ubicaciones::contenedorGrupo(), contenedor);
  EXPECT_TRUE(fs::exists(esperado / "sesion.json"));
}

TEST(Ubicaciones, SinContenedorCuandoNoSePuedeCrear) {
  // A regular file where a directory must go (this holds even for root, who
  // ignores permission bits).
  EntornoTemporal entorno;
  std::ofstream(entorno.raiz() / "archivo") << "x";
  struct Caso {
    const char* nombre;
    fs::path datos;
  };
  const Caso casos[] = {
      {"datos es un archivo", entorno.raiz() / "archivo"},
      {"bajo un archivo", entorno.raiz() / "archivo/mas/abajo"},
  };
  // In both cases `contenedorGrupo` reports no container with nullopt instead of throwing.
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    entorno.poner("XDG_DATA_HOME", c.datos.string());
    EXPECT_EQ(Ubicaciones::contenedorGrupo(), std::nullopt);
  }
  // The group directory itself taken by a file.
  entorno.poner("XDG_DATA_HOME", (entorno.raiz() / "d").string());
  fs::create_directories(entorno.raiz() / "d/quorvia");
  std::ofstream(entorno.raiz() / "d/quorvia" / kGrupo) << "x";
  EXPECT_EQ(Ubicaciones::contenedorGrupo(), std::nullopt);
}

TEST(Ubicaciones, Temporal) {
  EntornoTemporal entorno;
  entorno.poner("TMPDIR", (entorno.raiz() / "tmp").string());
  EXPECT_EQ(Ubicaciones::temporal(), entorno.raiz() / "tmp");
  // The variable set by `entorno` is removed here; `entorno` still restores it when the test ends.
  // Without TMPDIR the result is /tmp.
  unsetenv("TMPDIR");
  EXPECT_EQ(Ubicaciones::temporal(), fs::path("/tmp"));
}

}  // namespace
}  // namespace quorvia::plataforma
