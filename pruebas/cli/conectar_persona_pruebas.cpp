// `quorvia-anfitrion conectar`, a person connecting the drive: the answers
// on standard input (not a terminal: plain lines), the control command run
// against the service double, what came of it said in words, and the drive
// started through a `systemctl` of the test's own on the PATH.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "apoyo/entorno_hijo.h"
#include "entorno_cli.h"

namespace quorvia::pruebas {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The connect command sits next to Quorvia Drive in the same bin directory.
fs::path anfitrion() { return ejecutableDrive().parent_path() / "quorvia-anfitrion"; }

class ConectarPersona : public ::testing::Test {
 protected:
  // The double serves two sub-domains. The handler below makes every request to nadie's host fail
  // with 404, so only acme is a real firm.
  ConectarPersona() : e(ServicioDoble::Opciones{.subdominios = {"acme", "nadie"}}) {
    fs::create_directories(falsos());
    // The service has no firm "nadie": its host answers 404 to everything.
    e.doble.agregarManejador([](const SolicitudGrabada& s) -> std::optional<Respuesta> {
      // Only requests whose host is nadie.localhost are answered here; others return none and
      // reach the double's normal handling.
      if (s.anfitrion != "nadie.localhost") return std::nullopt;
      return respuesta(404, R"({"success":false,"error":"despacho desconocido"})");
    });
  }

  // This directory is placed first on the child's PATH, so the test's systemctl script is found
  // before any real one.
  fs::path falsos() const { return e.entorno.raiz() / "falsos"; }
  fs::path llamadas() const { return e.entorno.raiz() / "systemctl.txt"; }

  // Runs `conectar` with these lines on its standard input; `systemctl`
  // notes its arguments and ends with `salidaSystemctl`.
  ResultadoDrive conectar(const std::string& entrada, int salidaSystemctl = 0) {
    // The script is rewritten on each call so its exit code follows salidaSystemctl. Each run
    // appends one line with its arguments to llamadas().
    const fs::path systemctl = falsos() / "systemctl";
    std::ofstream(systemctl) << "#!/bin/sh\necho \"$@\" >>'" << llamadas().string() << "'\nexit "
                             << salidaSystemctl << "\n";
    // owner_all gives the owner read, write and execute, which is enough for the child to run the
    // script.
    fs::permissions(systemctl, fs::perms::owner_all);
    // The fake directory is prepended to this process's own PATH, for example
    // root/falsos:/usr/bin.
    return ejecutarDrive({"conectar"}, entrada,
                         {{"PATH", falsos().string() + ":" + std::getenv("PATH")}}, anfitrion());
  }
  // Reads the whole record. A missing file yields an empty string, which the tests take to mean
  // systemctl was never run.
  std::string systemctl() const {
    std::ifstream f(llamadas());
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // The sub-domain joined to the double's base domain with a dot, as the command prints it in its
  // success line.
  std::string despacho(const std::string& sub = "acme") const {
    return sub + "." + e.doble.dominioBase();
  }

  EntornoCli e;
};

// The second form checks that trimming, upper case, the scheme and the trailing slash all reduce
// to acme, because both forms must print the same line.
TEST_F(ConectarPersona, ConectaYArrancaLaUnidad) {
  // The sub-domain alone, or the firm's whole address pasted in.
  const std::vector<std::string> escritos = {"acme",
                                             " https://ACME." + e.doble.dominioBase() + "/ "};
  for (const auto& escrito : escritos) {
    SCOPED_TRACE(escrito);
    // Cleared each round so the systemctl check sees only this run's call.
    fs::remove(llamadas());
    const auto r = conectar(escrito + "\nana@acme.test\nsecreto\n");
    EXPECT_EQ(r.estado, 0) << r.salida << r.errores;
    EXPECT_EQ(r.errores, "");
    EXPECT_THAT(r.salida, StartsWith("Conectado a " + despacho() + " como ana@acme.test.\n"));
    // The folder is taken from the command itself, so the expectation holds wherever the drive is
    // placed.
    const auto carpeta = ejecutarDrive({"--carpeta"}).salida;
    ASSERT_FALSE(carpeta.empty());
    EXPECT_THAT(r.salida, HasSubstr("La unidad aparece en " + carpeta));
    EXPECT_THAT(r.salida, HasSubstr("Quorvia Drive se inició"));
    EXPECT_EQ(systemctl(),
              "--user enable --now quorvia-anfitrion.service quorvia-vigilante.path\n");
    EXPECT_EQ(Sesion::leerClave(), "secreto");
    EXPECT_EQ(EntornoCli::grupo().texto("subdominio"), "acme");
    EXPECT_TRUE(EntornoCli::hayMarcador());
    // Disconnecting at the end of each round leaves no stored session, so the next round connects
    // from scratch.
    ASSERT_EQ(ejecutarDrive({"--desconectar"}).estado, 0);
  }
}

// At a terminal: each question asked, the answers typed echoed but the
// password, and the terminal as it was afterwards.
TEST_F(ConectarPersona, EnUnaTerminalLaContrasenaNoSeVe) {
  // A pseudo-terminal pair: the child gets the slave side as stdin, stdout and stderr, so it sees
  // a terminal, while the test reads and types through the master.
  const int maestro = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(maestro, 0) << std::strerror(errno);
  ASSERT_EQ(::grantpt(maestro), 0);
  ASSERT_EQ(::unlockpt(maestro), 0);
  const int esclavo = ::open(::ptsname(maestro), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(esclavo, 0) << std::strerror(errno);

  // Runs once with empty input only to write the systemctl script. Its result is not checked, and
  // its record is removed next.
  conectar("");  // writes the test's systemctl
  fs::remove(llamadas());
  auto entorno = entornoHijo({{"PATH", falsos().string() + ":" + std::getenv("PATH")}});
  std::vector<char*> envp;
  for (auto& v : entorno) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string programa = anfitrion().string();
  std::string orden = "conectar";
  char* argv[] = {programa.data(), orden.data(), nullptr};
  posix_spawn_file_actions_t acciones;
  posix_spawn_file_actions_init(&acciones);
  // All three streams point at the one slave descriptor. The parent's copy is closed after
  // spawning, so once the child exits no holder of the slave remains and reading the master fails.
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    posix_spawn_file_actions_adddup2(&acciones, esclavo, fd);
  }
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, programa.c_str(), &acciones, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&acciones);
  ::close(esclavo);

  // What the terminal shows, read until it shows `texto` (or, with none, to the end).
  std::string pantalla;
  // Polls in 100 ms steps, up to 30 s overall. With an empty texto it keeps reading until read
  // returns 0 or fails, and then returns true.
  const auto leerHasta = [&](const std::string& texto) {
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (texto.empty() || pantalla.find(texto) == std::string::npos) {
      pollfd p{maestro, POLLIN, 0};
      // A poll error or passing the 30 s limit returns false, which fails the ASSERT and prints
      // the screen so far.
      if (std::chrono::steady_clock::now() > limite || ::poll(&p, 1, 100) < 0) return false;
      if (p.revents == 0) continue;
      char bloque[512];
      const ssize_t n = ::read(maestro, bloque, sizeof bloque);
      if (n <= 0) return texto.empty();  // EIO: the program is over
      pantalla.append(bloque, static_cast<std::size_t>(n));
    }
    return true;
  };
  const auto escribir = [&](const std::string& linea) {
    ASSERT_EQ(::write(maestro, linea.data(), linea.size()), static_cast<ssize_t>(linea.size()));
  };
  // Each answer is typed only after its prompt appears, so the program reads the answers one at a
  // time, in order.
  ASSERT_TRUE(leerHasta("Subdominio del despacho")) << pantalla;
  escribir("acme\n");
  ASSERT_TRUE(leerHasta("Correo electrónico: ")) << pantalla;
  escribir("ana@acme.test\n");
  ASSERT_TRUE(leerHasta("Contraseña: ")) << pantalla;
  escribir("secreto\n");
  ASSERT_TRUE(leerHasta("")) << pantalla;
  int estado = 0;
  ASSERT_EQ(::waitpid(pid, &estado, 0), pid);

  EXPECT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0) << pantalla;
  EXPECT_THAT(pantalla, HasSubstr("acme"));
  EXPECT_THAT(pantalla, HasSubstr("ana@acme.test"));
  EXPECT_THAT(pantalla, HasSubstr("Conectado a " + despacho() + " como ana@acme.test."));
  // The password was typed into the terminal yet must not appear in what it showed, which requires
  // echo to be off while it is read.
  EXPECT_EQ(pantalla.find("secreto"), std::string::npos) << pantalla;
  EXPECT_EQ(Sesion::leerClave(), "secreto");
  termios despues{};
  ASSERT_EQ(::tcgetattr(maestro, &despues), 0);
  // ECHO being set afterwards shows the program restored the terminal settings it changed.
  EXPECT_NE(despues.c_lflag & ECHO, 0u);
  ::close(maestro);
  ASSERT_EQ(ejecutarDrive({"--desconectar"}).estado, 0);
}

// With exit status 1 from the fake systemctl, enabling fails; the run must still exit 0 and print
// the manual steps.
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
  // The state file names this test's own process as pid, so it points at a process that is alive.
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
  // getsockname reads back the port the kernel picked for port 0.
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
  // A single 403 on the tree route, so only the first case, which runs first, receives it; later
  // cases see the double's normal answers.
  e.doble.programar("GET", kRutaArbol, Falla{.respuesta = respuesta(403), .veces = 1});
  // Exit codes group the failures: 4 for refused credentials or permission, 5 for an unknown firm
  // or an invalid sub-domain, 6 when the service cannot be reached.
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
    // dominioBase is rewritten each round, so only the sin red case points at the refused port.
    ASSERT_TRUE(EntornoCli::grupo().poner("dominioBase", c.dominioBase));
    const auto r = conectar(c.entrada);
    EXPECT_EQ(r.estado, c.salida) << r.salida << r.errores;
    EXPECT_THAT(r.errores, HasSubstr(c.mensaje));
    // Every failure leaves stdout empty and, checked next, no credentials behind.
    EXPECT_EQ(r.salida, "");
    EntornoCli::comprobarSinCredenciales();
  }
  // systemctl was never run across any of the failed connections.
  EXPECT_EQ(systemctl(), "");
  ::close(enchufe);
}

// Each input lacks one of the three answers or leaves one blank: no lines at all, only the
// sub-domain, no password, an empty first line, or an email of spaces.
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
  // The double recorded no request across all five runs.
  EXPECT_TRUE(e.doble.solicitudes().empty());
  EntornoCli::comprobarSinCredenciales();
}

}  // namespace
}  // namespace quorvia::pruebas
