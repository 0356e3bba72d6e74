/*
 * Re-runs this test executable through /proc/self/exe with a marker variable naming an action. In
 * the child, the AccionHijo registered under that name sees the marker during static
 * initialisation, runs the action and exits before any test starts. The parent reads the child's
 * stdout through a pipe, line by line with leerLinea and then in full with esperar, which also
 * reaps the child.
 */
#include "apoyo/proceso_hijo.h"

#include "apoyo/entorno_hijo.h"
#include "apoyo/entorno_temporal.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace quorvia::pruebas {

namespace {
constexpr const char* kVariableAccion = "QUORVIA_PRUEBA_ACCION_HIJO";
}

AccionHijo::AccionHijo(const char* nombre, int (*accion)()) {
  const char* pedida = std::getenv(kVariableAccion);
  // In the parent, and in a child started for another action, the object does nothing.
  if (pedida == nullptr || std::strcmp(pedida, nombre) != 0) return;
  aislarBusDeSesion();  // actions run during start-up, perhaps before its own initialiser
  int codigo = accion();
  std::fflush(stdout);
  std::exit(codigo);  // exit, not _exit: the leak checker still runs in the child
}

ProcesoHijo::ProcesoHijo(const std::string& accion, const EntornoHijo& entorno) {
  EntornoHijo variables = entorno;
  // The marker overrides any value the caller gave for the same name.
  variables[kVariableAccion] = accion;
  std::vector<std::string> textos = entornoHijo(variables);
  std::vector<char*> envp;
  for (auto& t : textos) envp.push_back(t.data());
  envp.push_back(nullptr);

  int tubo[2];
  // Both ends are close-on-exec, so the child keeps only the copy dup2 puts on stdout, because
  // dup2 clears that flag on its target.
  if (pipe2(tubo, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  posix_spawn_file_actions_t acciones;
  posix_spawn_file_actions_init(&acciones);
  posix_spawn_file_actions_adddup2(&acciones, tubo[1], STDOUT_FILENO);
  std::string programa = "/proc/self/exe";
  char* argv[] = {programa.data(), nullptr};
  int error = posix_spawn(&pid_, "/proc/self/exe", &acciones, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&acciones);
  // The parent drops its write end, so its reads see end-of-file once the child's stdout closes.
  close(tubo[1]);
  if (error != 0) {
    close(tubo[0]);
    throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(error));
  }
  salida_ = tubo[0];
}

ProcesoHijo::~ProcesoHijo() {
  if (pid_ > 0) esperar();
}

std::optional<std::string> ProcesoHijo::leerLinea() {
  char memoria[4096];
  for (;;) {
    if (const auto fin = leido_.find('\n'); fin != std::string::npos) {
      std::string linea = leido_.substr(0, fin + 1);
      leido_.erase(0, fin + 1);
      return linea;
    }
    const ssize_t n = read(salida_, memoria, sizeof memoria);
    if (n < 0 && errno == EINTR) continue;
    // End of output or an error yields none; bytes of an unfinished last line stay in leido_ for
    // esperar.
    if (n <= 0) return std::nullopt;
    leido_.append(memoria, static_cast<std::size_t>(n));
  }
}

void ProcesoHijo::senal(int numero) {
  if (pid_ > 0) kill(pid_, numero);
}

ProcesoHijo::Resultado ProcesoHijo::esperar() {
  Resultado resultado;
  // Starts from what leerLinea buffered past its last line, so no output is lost or repeated.
  resultado.salida = std::move(leido_);
  leido_.clear();
  char memoria[4096];
  for (;;) {
    ssize_t n = read(salida_, memoria, sizeof memoria);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    resultado.salida.append(memoria, static_cast<std::size_t>(n));
  }
  close(salida_);
  salida_ = -1;
  int estado = 0;
  while (waitpid(pid_, &estado, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // A child ended by a signal, as after senal(SIGKILL), reports -1.
  resultado.codigo = WIFEXITED(estado) ? WEXITSTATUS(estado) : -1;
  return resultado;
}

}  // namespace quorvia::pruebas
