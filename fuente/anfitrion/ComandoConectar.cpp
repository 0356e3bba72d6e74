/*
 * Runs the connect command: it asks for a sub-domain, an e-mail and a password, normalises the
 * sub-domain, and sends all three as one JSON line to the standard input of the control command
 * that sits beside this executable. The control command's exit status and first output line choose
 * the message and the exit code. A "RED" failure is probed again over HTTP, so a mistyped
 * sub-domain can be told apart from a missing network. On success it says where the drive appears
 * and starts the drive host, or says how to start it. While the password is asked, echo is off and
 * a signal handler restores the terminal.
 */
#include "anfitrion/ComandoConectar.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <vector>

#include "anfitrion/ArchivoEstado.h"
#include "plataforma/error_plataforma.h"
#include "plataforma/http.h"
#include "plataforma/preferencias.h"

// Passed to the spawn calls, so each child gets this process's environment.
extern char** environ;

namespace quorvia::anfitrion {

namespace fs = std::filesystem;
namespace p = quorvia::plataforma;
namespace url = quorvia::plataforma::codigo_url;

namespace {

// Shown in the manual instruction; iniciarUnidad passes the same two units as separate arguments.
constexpr const char* kUnidades = "quorvia-anfitrion.service quorvia-vigilante.path";

// The terminal as it was before the password was asked, for a signal that
// comes meanwhile.
termios terminalAntes{};
// Set only while echo is off. The handler restores terminalAntes only then, so it never writes
// back a state that was not saved.
volatile sig_atomic_t ecoApagado = 0;

// Restores the saved terminal, puts back the default action and raises the signal again. The
// process then still ends as Ctrl-C or SIGTERM would end it, but with echo back on.
void restaurarYSalir(int senal) {
  if (ecoApagado) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &terminalAntes);
  ::signal(senal, SIG_DFL);
  ::raise(senal);
}

// One answer; none at the end of the input. At a terminal the question is
// asked, and a hidden answer is not echoed.
std::optional<std::string> responder(std::istream& entrada, std::ostream& salida, bool interactivo,
                                     const std::string& pregunta, bool oculta) {
  // Echo goes off before the question shows: what is typed once it shows is
  // neither echoed nor flushed away with what was typed before.
  const bool sinEco = interactivo && oculta && ::tcgetattr(STDIN_FILENO, &terminalAntes) == 0;
  // The earlier SIGINT and SIGTERM actions, put back once the answer is read.
  struct sigaction antes[2]{};
  if (sinEco) {
    struct sigaction restaurar {};
    restaurar.sa_handler = restaurarYSalir;
    ::sigaction(SIGINT, &restaurar, &antes[0]);
    ::sigaction(SIGTERM, &restaurar, &antes[1]);
    // Only ECHO is cleared and line mode stays, so getline still receives one whole line.
    termios sinEcoTerminal = terminalAntes;
    sinEcoTerminal.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ecoApagado = 1;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &sinEcoTerminal);
  }
  if (interactivo) salida << pregunta << std::flush;
  std::string linea;
  // Fails at end of input, such as Ctrl-D or an exhausted pipe, and the answer is then none.
  const bool leida = static_cast<bool>(std::getline(entrada, linea));
  if (sinEco) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &terminalAntes);
    ecoApagado = 0;
    ::sigaction(SIGINT, &antes[0], nullptr);
    ::sigaction(SIGTERM, &antes[1], nullptr);
    salida << "\n";  // the Enter the person typed was not echoed either
  }
  if (!leida) return std::nullopt;
  // Drops the carriage return that lines with CRLF ends leave.
  if (!linea.empty() && linea.back() == '\r') linea.pop_back();
  return linea;
}

// Trims spaces and tabs at both ends only; "  acme\t" gives "acme", and blank or empty text gives
// "".
std::string sinEspacios(std::string_view t) {
  const auto inicio = t.find_first_not_of(" \t");
  if (inicio == std::string_view::npos) return {};
  return std::string(t.substr(inicio, t.find_last_not_of(" \t") - inicio + 1));
}

// ASCII case-insensitive suffix test: "acme.Quorvia.com" ends in ".quorvia.com". A suffix longer
// than the text never matches.
bool terminaEn(std::string_view texto, std::string_view fin) {
  if (fin.size() > texto.size()) return false;
  for (std::size_t i = 0; i < fin.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(texto[texto.size() - fin.size() + i])) !=
        std::tolower(static_cast<unsigned char>(fin[i]))) {
      return false;
    }
  }
  return true;
}

// salida holds everything the child wrote to its standard output.
struct Resultado {
  int estado = -1;  // exit status; -1 when it could not run or was killed
  std::string salida;
};

// Runs `argv` with `entrada` on its standard input (none: /dev/null) and
// its standard output read back; its errors go where ours go, or nowhere.
Resultado ejecutar(const std::vector<std::string>& argv, const std::optional<std::string>& entrada,
                   bool callado) {
  int haciaHijo[2] = {-1, -1};
  int desdeHijo[2] = {-1, -1};
  // A failed pipe gives the default Resultado: estado -1 and no output.
  if (::pipe2(haciaHijo, O_CLOEXEC) != 0) return {};
  if (::pipe2(desdeHijo, O_CLOEXEC) != 0) {
    ::close(haciaHijo[0]);
    ::close(haciaHijo[1]);
    return {};
  }
  posix_spawn_file_actions_t acciones;
  posix_spawn_file_actions_init(&acciones);
  // Without input, the child reads /dev/null and never waits on our terminal.
  if (entrada) {
    posix_spawn_file_actions_adddup2(&acciones, haciaHijo[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&acciones, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&acciones, desdeHijo[1], STDOUT_FILENO);
  // When not callado, the child's standard error is inherited.
  if (callado) posix_spawn_file_actions_addopen(&acciones, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // A bare name such as "systemctl" is looked up in PATH; a path, such as the control command's,
  // is run as given.
  const int rc = argv.front().find('/') == std::string::npos
                     ? posix_spawnp(&pid, args[0], &acciones, nullptr, args.data(), environ)
                     : posix_spawn(&pid, args[0], &acciones, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&acciones);
  ::close(haciaHijo[0]);
  ::close(desdeHijo[1]);
  Resultado r;
  // The whole input is written before any output is read. Partial writes continue from where they
  // stopped.
  if (rc == 0 && entrada) {
    std::string_view resto = *entrada;
    while (!resto.empty()) {
      const ssize_t n = ::write(haciaHijo[1], resto.data(), resto.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // it stopped reading: its answer says why
      resto.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  ::close(haciaHijo[1]);
  char bloque[4096];
  while (rc == 0) {
    const ssize_t n = ::read(desdeHijo[0], bloque, sizeof bloque);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.salida.append(bloque, static_cast<std::size_t>(n));
  }
  ::close(desdeHijo[0]);
  // Spawning failed: there is no child to wait for, and estado stays -1.
  if (rc != 0) return r;
  int estado = 0;
  // Waits again after EINTR. Only a normal exit yields a status; a child killed by a signal gives
  // -1.
  while (::waitpid(pid, &estado, 0) < 0 && errno == EINTR) {
  }
  r.estado = WIFEXITED(estado) ? WEXITSTATUS(estado) : -1;
  return r;
}

// One request limited to 10 s. None means an answer came back. Otherwise the result is the
// URL-domain code of the platform error, or url::desconocido for any other failure.
std::optional<long> sondear(const std::string& direccion) {
  p::SolicitudHttp s;
  s.url = direccion;
  s.limite = std::chrono::seconds(10);
  try {
    p::TransporteHttp::compartido().datos(s);
    return std::nullopt;
  } catch (const p::ErrorPlataforma& e) {
    return e.dominio() == p::kDominioUrl ? e.codigo() : url::desconocido;
  } catch (const std::exception&) {
    return url::desconocido;
  }
}

// Text up to the first newline, or the whole text when there is none.
std::string primeraLinea(const std::string& texto) { return texto.substr(0, texto.find('\n')); }

// The control command's failure line "ERROR:{codigo} {mensaje}".
std::pair<std::string, std::string> fallo(const std::string& linea) {
  // The caller has checked the "ERROR:" prefix. "ERROR:HTTP_401 No autorizado" gives {"HTTP_401",
  // "No autorizado"}; with no space, the message is empty.
  const std::string resto = linea.substr(std::string_view("ERROR:").size());
  const auto espacio = resto.find(' ');
  if (espacio == std::string::npos) return {resto, ""};
  return {resto.substr(0, espacio), resto.substr(espacio + 1)};
}

// The drive host follows the registry: once a domain is there, a running
// host mounts it; otherwise the user's systemd starts one.
void iniciarUnidad(const fs::path& orden, std::ostream& salida) {
  // Asks the control command quietly for the drive's folder. Its first line is shown only on exit
  // status 0 with some output.
  const auto carpeta = ejecutar({orden.string(), "--carpeta"}, std::nullopt, true);
  if (carpeta.estado == 0 && !carpeta.salida.empty()) {
    salida << "La unidad aparece en " << primeraLinea(carpeta.salida) << "\n";
  }
  // A readable published status means a host is running, so nothing is started.
  if (const auto archivo = rutaArchivoEstado(); archivo && leerEstadoPublicado(*archivo)) {
    salida << "El anfitrión de Quorvia Drive ya está en marcha y monta la unidad enseguida.\n";
    return;
  }
  // Otherwise both units are enabled and started. Any non-zero status falls through to the manual
  // instruction.
  if (ejecutar({"systemctl", "--user", "enable", "--now", "quorvia-anfitrion.service",
                "quorvia-vigilante.path"},
               std::nullopt, true)
          .estado == 0) {
    salida << "Quorvia Drive se inició y arrancará con cada sesión "
              "(systemctl --user status quorvia-anfitrion).\n";
    return;
  }
  salida << "Para montar la unidad, inicie el anfitrión:\n"
         << "  systemctl --user enable --now " << kUnidades << "\n"
         << "o, sin systemd, ejecute quorvia-anfitrion en una terminal.\n";
}

}  // namespace

std::string subdominioDe(std::string_view escrito, std::string_view base) {
  std::string s = sinEspacios(escrito);
  if (const auto esquema = s.find("://"); esquema != std::string::npos) s.erase(0, esquema + 3);
  s = s.substr(0, s.find('/'));
  const std::string sufijo = "." + std::string(base);
  if (terminaEn(s, sufijo)) s.resize(s.size() - sufijo.size());
  // Host names know no case; the control command stores it in lower case.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Probes the firm's host first. If its name is unknown while the base still resolves, the
// sub-domain does not exist. If the base is unknown or unreachable too, the network is at fault.
CausaRed causaDeRed(const std::string& despacho, const std::string& base, const Sonda& sonda) {
  const auto delDespacho = sonda("https://" + despacho + "/");
  // An HTTP answer now means the network does not explain the earlier failure.
  if (!delDespacho) return CausaRed::otra;  // it answers now
  switch (*delDespacho) {
    case url::anfitrionNoEncontrado: {
      // The firm's name is unknown: to the service's domain, or to a
      // network that resolves nothing?
      const auto delServicio = sonda("https://" + base + "/");
      // None here means the service's own host answered, so only the firm's name is unknown.
      if (delServicio && (*delServicio == url::anfitrionNoEncontrado ||
                          *delServicio == url::sinConexion || *delServicio == url::tiempoAgotado)) {
        return CausaRed::sinRed;
      }
      return CausaRed::subdominioInexistente;
    }
    // These codes mean the connection failed, not the name.
    case url::noSePuedeConectar:
    case url::sinConexion:
    case url::tiempoAgotado:
    case url::conexionPerdida:
      return CausaRed::sinRed;
    default:
      return CausaRed::otra;
  }
}

int comandoConectar(std::istream& entrada, std::ostream& salida, std::ostream& errores,
                    bool interactivo) {
  ::signal(SIGPIPE, SIG_IGN);
  // The "dominioBase" preference, or else the built-in default.
  const std::string base =
      p::Preferencias::grupo().texto("dominioBase").value_or(QUORVIA_DOMINIO_BASE);

  // Each answer at most three times at a terminal; once from a file or a pipe.
  auto pedir = [&](const std::string& pregunta, bool oculta) -> std::optional<std::string> {
    // A blank answer is asked again; end of input stops at once with none. An empty string after
    // every try is blank, which the check below treats as missing, like none.
    for (int intento = 0; intento < (interactivo ? 3 : 1); ++intento) {
      auto r = responder(entrada, salida, interactivo, pregunta, oculta);
      if (!r) return std::nullopt;
      if (!sinEspacios(*r).empty()) return r;
    }
    return std::string();
  };
  if (interactivo) salida << "Conectar Quorvia Drive con el servicio del despacho.\n";
  const auto escrito = pedir("Subdominio del despacho (SUBDOMINIO." + base + "): ", false);
  const std::string subdominio = escrito ? subdominioDe(*escrito, base) : std::string();
  // Each question is asked only when the previous one gave something usable.
  const auto correo = subdominio.empty() ? std::nullopt : pedir("Correo electrónico: ", false);
  // Answers go on as typed: the password is not trimmed, and the e-mail is trimmed only when it is
  // shown.
  const auto clave = correo && !correo->empty() ? pedir("Contraseña: ", true) : std::nullopt;
  if (subdominio.empty() || !correo || correo->empty() || !clave || clave->empty()) {
    errores << "Faltan datos: se necesitan el subdominio del despacho, el correo y la "
               "contraseña, uno por línea.\n";
    return kFaltanDatos;
  }

  // The control command named "Quorvia Drive" in this executable's own folder. Without an
  // error_code, read_symlink throws filesystem_error if the link cannot be read.
  const fs::path orden = fs::read_symlink("/proc/self/exe").parent_path() / "Quorvia Drive";
  // Serialising escapes quotes and newlines, so the three answers stay within one JSON line.
  const std::string linea =
      boost::json::serialize(
          boost::json::object{{"subdominio", subdominio}, {"correo", *correo}, {"clave", *clave}}) +
      "\n";
  if (interactivo) salida << "Comprobando las credenciales con el servicio…\n" << std::flush;
  // The control command's standard error is left on ours, so its own messages reach the user.
  const auto r = ejecutar({orden.string(), "--conectar"}, linea, false);
  const std::string respuesta = primeraLinea(r.salida);
  const std::string despacho = subdominio + "." + base;

  // Success needs both exit status 0 and exactly this first line.
  if (r.estado == 0 && respuesta == "CONECTADO") {
    salida << "Conectado a " << despacho << " como " << sinEspacios(*correo) << ".\n";
    iniciarUnidad(orden, salida);
    return kConectado;
  }
  if (r.estado == 3 && respuesta == "PENDIENTE_APROBACION") {
    errores << "Las credenciales son correctas, pero la unidad está deshabilitada. Cuando "
               "esté habilitada, ejecute: Quorvia Drive --reanudar\n";
    return kPendienteAprobacion;
  }
  // Any other line, including the empty output of a failed spawn (estado -1), means the command
  // gave no usable answer.
  if (!respuesta.starts_with("ERROR:")) {
    errores << "No se pudo ejecutar " << orden.string() << " --conectar"
            << (respuesta.empty() ? std::string() : ": " + respuesta) << "\n";
    return kConexionFallida;
  }
  const auto [codigo, mensaje] = fallo(respuesta);
  const std::string noExiste = "No existe ningún despacho «" + subdominio + "» en " + base +
                               ". Revise el subdominio: es la parte antes de «." + base +
                               "» en la dirección del despacho.\n";
  if (codigo == "HTTP_401") {
    errores << "El servicio no aceptó el correo o la contraseña. Revíselos y vuelva a "
               "intentarlo.\n";
    return kCredencialesRechazadas;
  }
  if (codigo == "HTTP_403") {
    errores << "El servicio reconoce a " << sinEspacios(*correo)
            << ", pero no le permite usar Quorvia Drive. Pida acceso al administrador del "
               "despacho.\n";
    return kCredencialesRechazadas;
  }
  if (codigo == "HTTP_404") {
    errores << noExiste;
    return kSubdominioInexistente;
  }
  // A transport failure: the network is asked again through sondear to find which cause applies.
  if (codigo == "RED") {
    switch (causaDeRed(despacho, base, sondear)) {
      case CausaRed::subdominioInexistente:
        errores << noExiste;
        return kSubdominioInexistente;
      case CausaRed::sinRed:
        errores << "No se pudo llegar al servicio (" << despacho
                << "). Compruebe la conexión a Internet y vuelva a intentarlo. (" << mensaje
                << ")\n";
        return kSinRed;
      case CausaRed::otra:
        break;
    }
    // Reached when the probes cannot tell the cause; the control command's own message is shown.
    errores << "No se pudo hablar con el servicio (" << despacho << "): " << mensaje << "\n";
    return kConexionFallida;
  }
  if (codigo == "ENTRADA") {
    // Nothing empty went in: the sub-domain makes no address.
    errores << "«" << subdominio << "» no es un subdominio válido: es la parte antes de «." << base
            << "» en la dirección del despacho, letras, números y guiones.\n";
    return kSubdominioInexistente;
  }
  // Any other HTTP status is a failure on the service's side.
  if (codigo.starts_with("HTTP_")) {
    errores << "El servicio falló al comprobar las credenciales (" << mensaje
            << "). Vuelva a intentarlo más tarde.\n";
    return kConexionFallida;
  }
  // Any other code, shown with its message.
  errores << "No se pudo conectar: " << mensaje << " (" << codigo << ")\n";
  return kConexionFallida;
}

}  // namespace quorvia::anfitrion
