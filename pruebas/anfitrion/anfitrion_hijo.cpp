/*
 * Runs and supervises child processes for the mount tests. AnfitrionHijo spawns the host binary
 * from the build tree, appending its stdout and stderr to a temporary log. It then polls until the
 * folder becomes a mount point, the child dies, or the deadline passes. detener, matar and the
 * destructor reap the child, and the destructor also lazily unmounts the folder and unlinks the
 * log. The free helpers list directories, read and write whole files reporting errno, and run a
 * command while capturing its stdout through a pipe.
 */
#include "anfitrion_hijo.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace quorvia::pruebas {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Waits for a child with a deadline; the exit status, -1 when killed or still running.
int esperarHijo(pid_t pid, std::chrono::steady_clock::time_point hasta, bool& termino) {
  termino = false;
  while (true) {
    int estado = 0;
    const pid_t r = ::waitpid(pid, &estado, WNOHANG);
    if (r == pid) {
      termino = true;
      return WIFEXITED(estado) ? WEXITSTATUS(estado) : -1;
    }
    if (r < 0 && errno != EINTR) {
      termino = true;
      return -1;
    }
    // The deadline is checked after waitpid, so a child that has already exited is still reaped
    // even when hasta is already past.
    if (std::chrono::steady_clock::now() >= hasta) return -1;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

fs::path directorioConstruccion() {
  if (const char* bin = std::getenv("QUORVIA_PRUEBAS_BIN"); bin != nullptr && *bin != '\0') {
    return bin;
  }
  // Two levels up from the running test binary: for /x/build/bin/prueba this gives /x/build.
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path();
}

bool esMontaje(const fs::path& carpeta) {
  struct stat a {
  }, b{};
  // stat on a FUSE mount whose process died fails with ENOTCONN, so such a dead mount still counts
  // as one to take down.
  if (::stat(carpeta.c_str(), &a) != 0) return errno == ENOTCONN;
  if (::stat(carpeta.parent_path().c_str(), &b) != 0) return false;
  return a.st_dev != b.st_dev;
}

void desmontar(const fs::path& carpeta) {
  if (!esMontaje(carpeta)) return;
  const char* argv[] = {"fusermount3", "-u", "-z", "-q", carpeta.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "fusermount3", nullptr, nullptr, const_cast<char**>(argv), environ) == 0) {
    bool termino = false;
    esperarHijo(pid, std::chrono::steady_clock::now() + 10s, termino);
    // A fusermount3 that hangs past 10 s is killed and reaped so no zombie is left.
    if (!termino) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
  }
  // Falls back to a detached umount2 when fusermount3 left the mount in place; its result is
  // ignored.
  if (esMontaje(carpeta)) ::umount2(carpeta.c_str(), MNT_DETACH);
}

bool AnfitrionHijo::arrancar(const fs::path& carpeta, std::vector<std::string> argumentos,
                             std::chrono::seconds limite) {
  carpeta_ = carpeta;
  // The log is created once per object and reused on later starts. The child reopens it in append
  // mode, so the output of successive runs accumulates in it.
  if (registro_.empty()) {
    std::string plantilla = (fs::temp_directory_path() / "quorvia-anfitrion-XXXXXX").string();
    const int fd = ::mkstemp(plantilla.data());
    if (fd < 0) return false;
    ::close(fd);
    registro_ = plantilla;
  }
  const std::string programa = (directorioConstruccion() / "bin" / "quorvia-anfitrion").string();
  std::vector<std::string> todos = {programa};
  todos.insert(todos.end(), argumentos.begin(), argumentos.end());
  std::vector<char*> argv;
  for (auto& a : todos) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t acciones;
  posix_spawn_file_actions_init(&acciones);
  // fd 1 is opened first and then duplicated onto 2, so stdout and stderr share one append-mode
  // descriptor; stdin is /dev/null.
  posix_spawn_file_actions_addopen(&acciones, 1, registro_.c_str(), O_WRONLY | O_APPEND, 0);
  posix_spawn_file_actions_adddup2(&acciones, 1, 2);
  posix_spawn_file_actions_addopen(&acciones, 0, "/dev/null", O_RDONLY, 0);
  const int rc = posix_spawn(&pid_, programa.c_str(), &acciones, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&acciones);
  if (rc != 0) {
    pid_ = -1;
    return false;
  }
  const auto hasta = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < hasta) {
    if (esMontaje(carpeta)) return true;
    if (!vivo()) {
      pid_ = -1;  // reaped: nothing left to stop
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  // On timeout, detener sends SIGTERM and escalates to SIGKILL if needed.
  detener();
  return false;
}

bool AnfitrionHijo::vivo() const {
  if (pid_ < 0) return false;
  // Only a 0 result means still running. Any other result may already have reaped the child, so
  // its exit status is lost.
  return ::waitpid(pid_, nullptr, WNOHANG) == 0;
}

int AnfitrionHijo::detener(std::chrono::seconds limite) {
  if (pid_ < 0) return -1;
  ::kill(pid_, SIGTERM);
  bool termino = false;
  int estado = esperarHijo(pid_, std::chrono::steady_clock::now() + limite, termino);
  if (!termino) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    estado = -1;
  }
  // Cleared on every path, so arrancado() turns false and the destructor sends no signal.
  pid_ = -1;
  return estado;
}

void AnfitrionHijo::matar() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string AnfitrionHijo::salida() const {
  // Reads the whole log on each call, including output from earlier runs of the same object.
  std::ifstream f(registro_);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

AnfitrionHijo::~AnfitrionHijo() {
  // The child is killed and reaped before unmounting, since it is the process serving the mount.
  if (pid_ >= 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!carpeta_.empty()) desmontar(carpeta_);
  if (!registro_.empty()) ::unlink(registro_.c_str());
}

std::vector<std::string> entradas(const fs::path& directorio) {
  std::vector<std::string> nombres;
  DIR* d = ::opendir(directorio.c_str());
  if (d == nullptr) return nombres;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") nombres.push_back(n);
  }
  ::closedir(d);
  // readdir returns entries in no set order; sorting makes the lists comparable in tests.
  std::sort(nombres.begin(), nombres.end());
  return nombres;
}

std::optional<std::string> leer(const fs::path& archivo) {
  const int fd = ::open(archivo.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string datos;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      // errno is restored after close so the caller sees the read's error.
      errno = e;
      return std::nullopt;
    }
    if (n == 0) break;
    datos.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return datos;
}

int escribir(const fs::path& archivo, std::string_view datos, int banderas) {
  // The 0600 mode only matters when banderas includes O_CREAT.
  const int fd = ::open(archivo.c_str(), banderas | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  while (!datos.empty()) {
    const ssize_t n = ::write(fd, datos.data(), datos.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return e;
    }
    // Short writes advance the view, and the loop repeats until every byte is written.
    datos.remove_prefix(static_cast<std::size_t>(n));
  }
  // The close reports what the file system could not keep (FUSE's flush).
  return ::close(fd) == 0 ? 0 : errno;
}

Salida ejecutar(const std::vector<std::string>& argumentos, std::chrono::seconds limite) {
  Salida s;
  int tubo[2];
  if (::pipe2(tubo, O_CLOEXEC) != 0) return s;
  std::vector<std::string> copia = argumentos;
  std::vector<char*> argv;
  for (auto& a : copia) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t acciones;
  posix_spawn_file_actions_init(&acciones);
  // The pipe ends are close-on-exec, but the dup2 copy on fd 1 is not, so only stdout reaches the
  // child; stderr is inherited unchanged.
  posix_spawn_file_actions_adddup2(&acciones, tubo[1], 1);
  posix_spawn_file_actions_addopen(&acciones, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &acciones, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&acciones);
  ::close(tubo[1]);
  if (rc != 0) {
    ::close(tubo[0]);
    return s;
  }
  const auto hasta = std::chrono::steady_clock::now() + limite;
  char buf[65536];
  while (true) {
    const auto quedan = std::chrono::duration_cast<std::chrono::milliseconds>(
                            hasta - std::chrono::steady_clock::now())
                            .count();
    // The remaining time is recomputed each pass: for example, 29.5 s into a 30 s limit, poll
    // waits at most 500 ms.
    if (quedan <= 0) break;
    pollfd p{tubo[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quedan)) <= 0) break;
    const ssize_t n = ::read(tubo[0], buf, sizeof buf);
    if (n <= 0) break;
    s.texto.append(buf, static_cast<std::size_t>(n));
  }
  ::close(tubo[0]);
  bool termino = false;
  // Uses the same deadline, so if reading used it all, only one waitpid check happens before the
  // SIGKILL.
  s.estado = esperarHijo(pid, hasta, termino);
  if (!termino) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    s.estado = -1;
  }
  return s;
}

}  // namespace quorvia::pruebas
