// `quorvia-anfitrion conectar`, a person connecting the drive: the answers
// on standard input (not a terminal: plain lines), the control command run
// against the service double, what came of it said in words, and the drive
// started through a `systemctl` of the test's own on the PATH.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "entorno_cli.h"

namespace quorvia::pruebas {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

fs::path anfitrion() { return ejecutableDrive().parent_path() / "quorvia-anfitrion"; }

class ConectarPersona : public ::testing::Test {
 protected:
  ConectarPersona() : e(ServicioDoble::Opciones{.subdominios = {"acme", "nadie"}}) {
    fs::create_directories(falsos());
    // The service has no firm "nadie": its host answers 404 to everything.
    e.doble.agregarManejador([](const SolicitudGrabada& s) -> std::optional<Respuesta> {
      if (s.anfitrion != "nadie.localhost") return std::nullopt;
      return respuesta(404, R"({"success":false,"error":"despacho desconocido"})");
    });
  }

  fs::path falsos() const { return e.entorno.raiz() / "falsos"; }
  fs::path llamadas() const { return e.entorno.raiz() / "systemctl.txt"; }

  // Runs `conectar` with these lines on its standard input; `systemctl`
  // notes its arguments and ends with `salidaSystemctl`.
  ResultadoDrive conectar(const std::string& entrada, int salidaSystemctl = 0) {
    const fs::path systemctl = falsos() / "systemctl";
    std::ofstream(systemctl) << "#!/bin/sh\necho \"$@\" >>'" << llamadas().string() << "'\nexit "
                             << salidaSystemctl << "\n";
    fs::permissions(systemctl, fs::perms::owner_all);
    return ejecutarDrive({"conectar"}, entrada,
                         {{"PATH", falsos().string() + ":" + std::getenv("PATH")}}, anfitrion());
  }
  std::string systemctl() const {
    std::ifstream f(llamadas());
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string despacho(const std::string& sub = "acme") const {
    return sub + "." + e.doble.dominioBase();
  }

  EntornoCli e;
};

TEST_F(ConectarPersona, ConectaYArrancaLaUnidad) {
  // The sub-domain alone, or the firm's whole address pasted in.
  const std::vector<std::string> escritos = {"acme",
                                             " https://ACME." + e.doble.dominioBase() + "/ "};
  for (const auto& escrito : escritos) {
    SCOPED_TRACE(escrito);
    fs::remove(llamadas());
    const auto r = conectar(escrito + "\nana@acme.test\nsecreto\n");
    EXPECT_EQ(r.estado, 0) << r.salida << r.errores;
    EXPECT_EQ(r.errores, "");
    EXPECT_THAT(r.salida, StartsWith("Conectado a " + despacho() + " como ana@acme.test.\n"));
    const auto carpeta = ejecutarDrive({"--carpeta"}).salida;
    ASSERT_FALSE(carpeta.empty());
    EXPECT_THAT(r.salida, HasSubstr("La unidad aparece en " + carpeta));
    EXPECT_THAT(r.salida, HasSubstr("Quorvia Drive se inició"));
    EXPECT_EQ(systemctl(),
              "--user enable --now quorvia-anfitrion.service quorvia-vigilante.path\n");
    EXPECT_EQ(Sesion::leerClave(), "secreto");
    EXPECT_EQ(EntornoCli::grupo().texto("subdominio"), "acme");
    EXPECT_TRUE(EntornoCli::hayMarcador());
    ASSERT_EQ(ejecutarDrive({"--desconectar"}).estado, 0);
  }
}

TEST_F(ConectarPersona, DiceComoIniciarLaUnidadCuandoNoPuede) {
  // No user systemd: how to start it by hand.
  auto r = conectar("acme\nana@acme.test\nsecreto\n", 1);
  EXPECT_EQ(r.estado, 0) << r.errores;
  EXPECT_THAT(r.salida, HasSubstr("Para montar la unidad, inicie el anfitrión:\n"
                                  "  systemctl --user enable --now quorvia-anfitrion.service "
                                  "quorvia-vigilante.path\n"
                                  "o, sin systemd, ejecute quorvia-anfitrion en una terminal.\n"));

  // A host already running mounts it by itself: systemd is not asked.
  fs::remove(llamadas());
  const fs::path estado = e.entorno.raiz() / "ejecucion" / "quorvia-anfitrion" / "estado.json";
  fs::create_directories(estado.parent_path());
  std::ofstream(estado) << R"({"pid":)" << ::getpid() << R"(,"dominios":[]})";
  r = conectar("acme\nana@acme.test\nsecreto\n");
  EXPECT_EQ(r.estado, 0) << r.errores;
  EXPECT_THAT(r.salida, HasSubstr("ya está en marcha y monta la unidad enseguida"));
  EXPECT_EQ(systemctl(), "");
}

TEST_F(ConectarPersona, CadaFalloTieneSuMensajeYSuSalida) {
  // A port where nothing listens: the service cannot be reached.
  const int enchufe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in direccion{};
  direccion.sin_family = AF_INET;
  direccion.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t largo = sizeof direccion;
  ASSERT_EQ(::bind(enchufe, reinterpret_cast<sockaddr*>(&direccion), sizeof direccion), 0);
  ASSERT_EQ(::getsockname(enchufe, reinterpret_cast<sockaddr*>(&direccion), &largo), 0);
  const std::string sinNadie = "localhost:" + std::to_string(ntohs(direccion.sin_port));

  struct Caso {
    std::string que;
    std::string entrada;
    std::string dominioBase;
    int salida;
    std::string mensaje;
  };
  const std::string base = e.doble.dominioBase();
  e.doble.programar("GET", kRutaArbol, Falla{.respuesta = respuesta(403), .veces = 1});
  const std::vector<Caso> casos = {
      {"un usuario sin permiso", "acme\nana@acme.test\nsecreto\n", base, 4,
       "El servicio reconoce a ana@acme.test, pero no le permite usar Quorvia Drive."},
      {"una contraseña equivocada", "acme\nana@acme.test\notra\n", base, 4,
       "El servicio no aceptó el correo o la contraseña. Revíselos y vuelva a intentarlo.\n"},
      {"un despacho que no existe", "nadie\nana@acme.test\nsecreto\n", base, 5,
       "No existe ningún despacho «nadie» en " + base + "."},
      {"un subdominio imposible", "ac me\nana@acme.test\nsecreto\n", base, 5,
       "«ac me» no es un subdominio válido"},
      {"sin red", "acme\nana@acme.test\nsecreto\n", sinNadie, 6,
       "No se pudo llegar al servicio (acme." + sinNadie +
           "). Compruebe la conexión a Internet y vuelva a intentarlo."},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.que);
    ASSERT_TRUE(EntornoCli::grupo().poner("dominioBase", c.dominioBase));
    const auto r = conectar(c.entrada);
    EXPECT_EQ(r.estado, c.salida) << r.salida << r.errores;
    EXPECT_THAT(r.errores, HasSubstr(c.mensaje));
    EXPECT_EQ(r.salida, "");
    EntornoCli::comprobarSinCredenciales();
  }
  EXPECT_EQ(systemctl(), "");
  ::close(enchufe);
}

TEST_F(ConectarPersona, SinLasTresRespuestasNoLlamaAlServicio) {
  for (const char* entrada : {"", "acme\n", "acme\nana@acme.test\n", "\nana@acme.test\nsecreto\n",
                              "acme\n  \nsecreto\n"}) {
    SCOPED_TRACE(entrada);
    const auto r = conectar(entrada);
    EXPECT_EQ(r.estado, 2);
    EXPECT_EQ(r.errores,
              "Faltan datos: se necesitan el subdominio del despacho, el correo y la contraseña, "
              "uno por línea.\n");
  }
  EXPECT_TRUE(e.doble.solicitudes().empty());
  EntornoCli::comprobarSinCredenciales();
}

}  // namespace
}  // namespace quorvia::pruebas
