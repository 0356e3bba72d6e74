/*
 * Runs the built command as a child process with its three standard streams on pipes, gathers
 * stdout and stderr through poll until both close, and then reaps the child. Alongside that, it
 * provides a Unix-socket listener thread that splits each connection's bytes into lines, and a
 * handler on the service double that holds each long-poll request until the test queues an answer.
 * A ProcesoDrive is drained through linea or terminar; terminar closes the pipes and sets pid_ to
 * -1, so the destructor has nothing left to do afterwards. AnfitrionPrueba and EsperaControlada
 * each share their collected data with waiting tests through a mutex and a condition variable.
 */
#include "apoyo_cli.h"

#include "apoyo/entorno_hijo.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <stdexcept>


namespace quorvia::pruebas {

namespace fs = std::filesystem;

// Reads QUORVIA_PRUEBAS_BIN on every call and throws when it is unset or empty. The command sits
// two levels below it, so /tmp/b gives /tmp/b/bin/Quorvia Drive.
fs::path ejecutableDrive() {
  const char* bin = std::getenv("QUORVIA_PRUEBAS_BIN");
  if (bin == nullptr || *bin == '\0') {
    throw std::runtime_error("QUORVIA_PRUEBAS_BIN no está puesta (ctest la pone)");
  }
  return fs::path(bin) / "bin" / "Quorvia Drive";
}

namespace {

// Loops because write may accept fewer bytes than asked. It retries on EINTR; on any other error,
// or on zero, it stops without reporting, and the caller still closes the pipe.
void escribirTodo(int fd, const std::string& datos) {
  const char* p = datos.data();
  std::size_t quedan = datos.size();
  while (quedan > 0) {
    const ssize_t n = write(fd, p, quedan);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the child may have closed its input: that is its business
    p += n;
    quedan -= static_cast<std::size_t>(n);
  }
}

}  // namespace

// envp and argv are arrays of pointers into textos and args, so those vectors must stay alive
// until posix_spawn returns. argv[0] is the program path itself.
ProcesoDrive::ProcesoDrive(const std::vector<std::string>& argumentos,
                           const std::optional<std::string>& entrada,
                           const VariablesHijo& variables, const fs::path& programa) {
  std::vector<std::string> textos = entornoHijo(variables);
  std::vector<char*> envp;
  for (auto& t : textos) envp.push_back(t.data());
  envp.push_back(nullptr);

  std::string nombrePrograma = programa.string();
  std::vector<std::string> args = {nombrePrograma};
  args.insert(args.end(), argumentos.begin(), argumentos.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The pipes are O_CLOEXEC so the parent's ends do not leak into the child. The dup2 actions give
  // the child fresh descriptors 0 to 2, and dup2 leaves those without the close-on-exec flag.
  int tuboEntrada[2], tuboSalida[2], tuboErrores[2];
  if (pipe2(tuboEntrada, O_CLOEXEC) != 0 || pipe2(tuboSalida, O_CLOEXEC) != 0 ||
      pipe2(tuboErrores, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2");
  }
  posix_spawn_file_actions_t acciones;
  posix_spawn_file_actions_init(&acciones);
  posix_spawn_file_actions_adddup2(&acciones, tuboEntrada[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&acciones, tuboSalida[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&acciones, tuboErrores[1], STDERR_FILENO);
  const int error =
      posix_spawn(&pid_, nombrePrograma.c_str(), &acciones, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&acciones);
  // The parent closes the child's ends at once. Otherwise the output pipes would never report end
  // of file, because the parent would still hold a writer.
  close(tuboEntrada[0]);
  close(tuboSalida[1]);
  close(tuboErrores[1]);
  if (error != 0) {
    close(tuboEntrada[1]);
    close(tuboSalida[0]);
    close(tuboErrores[0]);
    pid_ = -1;
    throw std::runtime_error("posix_spawn " + nombrePrograma + ": " + std::strerror(error));
  }
  // A child that exits before reading must not kill us with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  // The whole input is written before any output is read. Input larger than the pipe buffer
  // therefore completes only if the child reads it without first filling its own output pipe.
  if (entrada) escribirTodo(tuboEntrada[1], *entrada);
  close(tuboEntrada[1]);
  // Only the read ends of stdout and stderr are kept. leer closes each one at end of file and
  // marks it -1.
  salida_ = tuboSalida[0];
  errores_ = tuboErrores[0];
}

// SIGKILL comes before terminar so an unfinished child never outlives the test. terminar then
// drains the pipes and reaps the child.
ProcesoDrive::~ProcesoDrive() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    terminar(5s);
  }
}

// Polls whichever output pipes are still open and appends each read to that pipe's buffer. A read
// of 0 or an error closes the pipe and sets its descriptor to -1 through the pointer in
// descriptores. Returns true once both pipes are closed, and false when hasta passes or poll
// fails. With hastaElFin false it returns after the first round that had data.
bool ProcesoDrive::leer(std::chrono::steady_clock::time_point hasta, bool hastaElFin) {
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<int*> descriptores;
    std::vector<std::string*> destinos;
    if (salida_ >= 0) {
      fds.push_back({salida_, POLLIN, 0});
      descriptores.push_back(&salida_);
      destinos.push_back(&bufferSalida_);
    }
    if (errores_ >= 0) {
      fds.push_back({errores_, POLLIN, 0});
      descriptores.push_back(&errores_);
      destinos.push_back(&bufferErrores_);
    }
    if (fds.empty()) return true;
    // The remaining time is recomputed every round and truncated to whole milliseconds, so a
    // deadline less than 1 ms away counts as passed.
    const auto resto = std::chrono::duration_cast<std::chrono::milliseconds>(
        hasta - std::chrono::steady_clock::now());
    if (resto.count() <= 0) return false;
    const int r = poll(fds.data(), fds.size(), static_cast<int>(resto.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      char memoria[4096];
      const ssize_t leidos = read(fds[i].fd, memoria, sizeof memoria);
      if (leidos < 0 && errno == EINTR) continue;
      if (leidos <= 0) {
        close(fds[i].fd);
        *descriptores[i] = -1;
        continue;
      }
      destinos[i]->append(memoria, static_cast<std::size_t>(leidos));
    }
    if (!hastaElFin) return true;
  }
}

// Scans from consumido_, the offset just past the last line handed out, so each line is returned
// once and terminar later returns only the unread rest. For example, buffer "a\nb" with consumido_
// 0 yields "a" and sets consumido_ to 2; "b" waits for a newline, or for the output to end, in
// which case none is returned.
std::optional<std::string> ProcesoDrive::linea(std::chrono::milliseconds limite) {
  const auto hasta = std::chrono::steady_clock::now() + limite;
  for (;;) {
    const auto fin = bufferSalida_.find('\n', consumido_);
    if (fin != std::string::npos) {
      std::string l = bufferSalida_.substr(consumido_, fin - consumido_);
      consumido_ = fin + 1;
      return l;
    }
    if (salida_ < 0) return std::nullopt;
    if (!leer(hasta, false)) return std::nullopt;
  }
}

// A second call finds pid_ at -1 and returns the default result: estado -1 and empty texts.
ResultadoDrive ProcesoDrive::terminar(std::chrono::milliseconds limite) {
  ResultadoDrive resultado;
  if (pid_ <= 0) return resultado;
  // If the output does not end within limite, the child is killed, and a further read of up to 5
  // seconds collects whatever it wrote before dying.
  if (!leer(std::chrono::steady_clock::now() + limite, true)) kill(pid_, SIGKILL);
  leer(std::chrono::steady_clock::now() + 5s, true);
  // Any pipe still open after both reads is closed here, so the object holds no descriptor once
  // the child is reaped.
  if (salida_ >= 0) close(salida_);
  if (errores_ >= 0) close(errores_);
  salida_ = errores_ = -1;
  int estado = 0;
  // waitpid is retried only when interrupted by a signal.
  while (waitpid(pid_, &estado, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // A child ended by a signal, such as the SIGKILL above, reports -1.
  resultado.estado = WIFEXITED(estado) ? WEXITSTATUS(estado) : -1;
  resultado.salida = bufferSalida_.substr(consumido_);
  resultado.errores = bufferErrores_;
  return resultado;
}

// The constructor writes and closes standard input, so by the time terminar runs the child already
// has all of its input.
ResultadoDrive ejecutarDrive(const std::vector<std::string>& argumentos,
                             const std::optional<std::string>& entrada,
                             const VariablesHijo& variables, const fs::path& programa) {
  ProcesoDrive proceso(argumentos, entrada, variables, programa);
  return proceso.terminar();
}

// --- The drive host ---

AnfitrionPrueba::AnfitrionPrueba(const fs::path& enchufe) {
  // sun_path must hold the path plus its terminating NUL, hence the >= check: a path of exactly
  // sizeof sun_path bytes is refused.
  sockaddr_un direccion{};
  direccion.sun_family = AF_UNIX;
  const std::string ruta = enchufe.string();
  if (ruta.size() >= sizeof direccion.sun_path) throw std::runtime_error("ruta de enchufe larga");
  std::memcpy(direccion.sun_path, ruta.c_str(), ruta.size() + 1);
  // The stop pipe is the only way the destructor can wake atender, whose poll otherwise waits with
  // no timeout.
  escucha_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (escucha_ < 0 ||
      bind(escucha_, reinterpret_cast<sockaddr*>(&direccion), sizeof direccion) != 0 ||
      listen(escucha_, 16) != 0 || pipe2(parar_, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("anfitrión de prueba: ") + std::strerror(errno));
  }
  // The thread starts last, once escucha_ and parar_ are both valid, because atender polls both.
  hilo_ = std::thread([this] { atender(); });
}

// One byte on the stop pipe makes atender return at its next poll. join must come before closing
// the descriptors the thread still polls. A connection already being read is finished first,
// because atender reads it to end of file before polling again.
AnfitrionPrueba::~AnfitrionPrueba() {
  const char c = 'x';
  (void)!write(parar_[1], &c, 1);
  hilo_.join();
  close(escucha_);
  close(parar_[0]);
  close(parar_[1]);
}

// Serves one connection at a time: it reads until the peer closes, then splits the bytes into
// lines under the lock and wakes any waiters. The stop pipe is checked before accept, so a pending
// connection is dropped once stopping has begun.
void AnfitrionPrueba::atender() {
  for (;;) {
    pollfd fds[2] = {{escucha_, POLLIN, 0}, {parar_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int conexion = accept4(escucha_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conexion < 0) continue;
    std::string recibido;
    char memoria[1024];
    for (;;) {
      const ssize_t n = read(conexion, memoria, sizeof memoria);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      recibido.append(memoria, static_cast<std::size_t>(n));
    }
    close(conexion);
    {
      std::lock_guard l(cerrojo_);
      std::size_t inicio = 0;
      // For example, "a\nb\n" gives "a" and "b", and inicio ends at 4, equal to the size, so
      // nothing is left over. "a\nb" leaves "b", which is kept below with its marker.
      for (auto fin = recibido.find('\n'); fin != std::string::npos;
           inicio = fin + 1, fin = recibido.find('\n', inicio)) {
        mensajes_.push_back(recibido.substr(inicio, fin - inicio));
      }
      // A message without its line end is kept as it came, so a test sees it.
      if (inicio < recibido.size())
        mensajes_.push_back(recibido.substr(inicio) + "<sin fin de línea>");
    }
    // Notifies after the lock is released, so woken waiters can take it at once.
    cambio_.notify_all();
  }
}

std::vector<std::string> AnfitrionPrueba::mensajes() const {
  std::lock_guard l(cerrojo_);
  return mensajes_;
}

// The predicate is checked before waiting, so if n is already reached it returns true immediately.
bool AnfitrionPrueba::esperarMensajes(std::size_t n, std::chrono::milliseconds limite) const {
  std::unique_lock l(cerrojo_);
  return cambio_.wait_for(l, limite, [&] { return mensajes_.size() >= n; });
}

// --- The held long poll ---

struct EsperaControlada::Estado {
  std::mutex cerrojo;
  std::condition_variable cambio;
  // Answers queued by responder; held requests take them from the front.
  std::deque<Respuesta> respuestas;
  // One entry per request that reached the handler, or an empty string when the request had no
  // desde item.
  std::vector<std::string> desdes;
  // Set only by the destructor. It releases every held and later request with 503.
  bool cerrada = false;
};

// The handler captures the shared_ptr rather than this, so the state stays alive as long as the
// double keeps the handler. That is why a request arriving after destruction still finds cerrada
// set.
EsperaControlada::EsperaControlada(ServicioDoble& doble) : estado_(std::make_shared<Estado>()) {
  doble.agregarManejador([e = estado_](const SolicitudGrabada& s) -> std::optional<Respuesta> {
    // For any other method or route it returns none, so the double goes on to its other handling.
    if (s.metodo != "GET" || s.ruta != "/api/drive/sync/esperar") return std::nullopt;
    std::string desde;
    // When desde appears more than once, the last value wins.
    for (const auto& [clave, valor] : s.consulta) {
      if (clave == "desde") desde = valor;
    }
    std::unique_lock l(e->cerrojo);
    e->desdes.push_back(desde);
    e->cambio.notify_all();
    // Blocks the thread serving this request until an answer is queued or the object closes. The
    // notify_all above also wakes esperarPeticiones.
    e->cambio.wait(l, [&] { return e->cerrada || !e->respuestas.empty(); });
    // The predicate needs either an answer or cerrada, so waking with an empty queue can only mean
    // closing.
    if (e->respuestas.empty()) return respuesta(503);
    Respuesta r = std::move(e->respuestas.front());
    e->respuestas.pop_front();
    return r;
  });
}

// Only sets the flag. Answers already queued remain, so a held request still takes one of them
// before later requests get 503.
EsperaControlada::~EsperaControlada() {
  {
    std::lock_guard l(estado_->cerrojo);
    estado_->cerrada = true;
  }
  estado_->cambio.notify_all();
}

void EsperaControlada::responder(Respuesta respuesta) {
  {
    std::lock_guard l(estado_->cerrojo);
    estado_->respuestas.push_back(std::move(respuesta));
  }
  estado_->cambio.notify_all();
}

// motivo is inserted as written, without JSON escaping. For example, responder(true, 5, "x") sends
// {"success":true,"despertar":true,"en":5,"motivo":"x"} with status 200.
void EsperaControlada::responder(bool despertar, long long en,
                                 const std::optional<std::string>& motivo) {
  std::string cuerpo = std::string("{\"success\":true,\"despertar\":") +
                       (despertar ? "true" : "false") + ",\"en\":" + std::to_string(en);
  if (motivo) cuerpo += ",\"motivo\":\"" + *motivo + "\"";
  cuerpo += "}";
  responder(respuesta(200, cuerpo));
}

// Counts every request since construction, whether answered or not.
bool EsperaControlada::esperarPeticiones(std::size_t n, std::chrono::milliseconds limite) const {
  std::unique_lock l(estado_->cerrojo);
  return estado_->cambio.wait_for(l, limite, [&] { return estado_->desdes.size() >= n; });
}

std::vector<std::string> EsperaControlada::desdes() const {
  std::lock_guard l(estado_->cerrojo);
  return estado_->desdes;
}

}  // namespace quorvia::pruebas
