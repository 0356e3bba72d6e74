// The host as a process of the user's session: one per user, whether or not
// the session has a runtime directory, and as many open files as the user
// may have.
#include <sys/resource.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fijo_montaje.h"

namespace quorvia {
namespace {

using ::testing::HasSubstr;

class AnfitrionUnicoPruebas : public pruebas::FijoMontaje {
 protected:
  AnfitrionUnicoPruebas() { pruebas::sembrar(doble->firma()); }

  // Runs a second host to its end (bounded), with its standard error.
  static pruebas::Salida otroAnfitrion() {
    const std::string programa =
        (pruebas::directorioConstruccion() / "bin" / "quorvia-anfitrion").string();
    return pruebas::ejecutar({"sh", "-c", "exec \"$0\" --limite 5 2>&1", programa},
                             std::chrono::seconds(20));
  }
};

// A second host of the same user ends at once, saying why and naming the
// running one, which goes on serving; also in a session without
// XDG_RUNTIME_DIR, where no signal socket could tell the two apart.
TEST_F(AnfitrionUnicoPruebas, UnSegundoAnfitrionDelMismoUsuarioSaleDiciendoPorQue) {
  for (const bool conEjecucion : {true, false}) {
    SCOPED_TRACE(conEjecucion ? "con XDG_RUNTIME_DIR" : "sin XDG_RUNTIME_DIR");
    if (!conEjecucion) ::unsetenv("XDG_RUNTIME_DIR");  // the fixture's user puts it back
    arrancar();
    const auto segundo = otroAnfitrion();
    EXPECT_EQ(segundo.estado, 1) << segundo.texto;
    EXPECT_THAT(segundo.texto,
                HasSubstr("ya hay otro anfitrión de Quorvia Drive en marcha para este usuario (pid " +
                          std::to_string(anfitrion->pid()) + ")"));
    EXPECT_TRUE(anfitrion->vivo());
    EXPECT_TRUE(pruebas::esMontaje(carpeta));
    EXPECT_EQ(pruebas::leer(misDocumentos() / "nota.txt"), "NOTA");
    ASSERT_EQ(anfitrion->detener(), 0) << anfitrion->salida();
  }
}

// Started with a low soft limit of open files, the host raises it to the
// hard limit.
TEST_F(AnfitrionUnicoPruebas, ElLimiteDeArchivosAbiertosSubeAlMaximo) {
  rlimit antes{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &antes), 0);
  ASSERT_GT(antes.rlim_max, 64u);
  rlimit bajo = antes;
  bajo.rlim_cur = std::min<rlim_t>(antes.rlim_max / 2, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &bajo), 0);
  arrancar();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &antes), 0);

  std::ifstream limites("/proc/" + std::to_string(anfitrion->pid()) + "/limits");
  std::string linea;
  std::optional<std::pair<std::string, std::string>> abiertos;
  while (std::getline(limites, linea)) {
    if (!linea.starts_with("Max open files")) continue;
    std::istringstream campos(linea.substr(std::string("Max open files").size()));
    std::string blando, duro;
    campos >> blando >> duro;
    abiertos = {blando, duro};
  }
  ASSERT_TRUE(abiertos);
  EXPECT_EQ(abiertos->first, std::to_string(antes.rlim_max));
  EXPECT_EQ(abiertos->second, std::to_string(antes.rlim_max));
}

}  // namespace
}  // namespace quorvia
