// The drive host as a child process for the mount tests: a private user
// (HOME, XDG and the cache in a temporary directory) connected to the service
// double, the domain registered, and `quorvia-anfitrion` started and stopped
// around plain file-system calls. Every wait is bounded, and the mount is
// always taken down (fusermount3 -u -z) even when a test fails.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apoyo/entorno_temporal.h"
#include "servicio_doble.h"

namespace quorvia::pruebas {

// $QUORVIA_PRUEBAS_BIN (ctest sets it), else the build tree this test program lies in.
std::filesystem::path directorioConstruccion();

class AnfitrionHijo {
 public:
  // Starts `quorvia-anfitrion` with these arguments and waits until the
  // domain's folder is a mount; false (with the child stopped) otherwise.
  bool arrancar(const std::filesystem::path& carpeta, std::vector<std::string> argumentos,
                std::chrono::seconds limite = std::chrono::seconds(15));
  // SIGTERM and wait; the exit status, or -1 when it had to be killed.
  int detener(std::chrono::seconds limite = std::chrono::seconds(20));
  // SIGKILL and reap, as a crash would end it: its mount is left dead.
  void matar();
  bool vivo() const;
  // Started and not yet stopped by `detener`.
  bool arrancado() const { return pid_ >= 0; }
  pid_t pid() const { return pid_; }
  // What the child wrote on its standard output and error so far.
  std::string salida() const;
  ~AnfitrionHijo();

 private:
  pid_t pid_ = -1;
  std::filesystem::path registro_;
  std::filesystem::path carpeta_;
};

// True when `carpeta` is a mount point (its device differs from its parent's).
bool esMontaje(const std::filesystem::path& carpeta);
// Lazily unmounts `carpeta` when it is a mount, as a test's last resort.
void desmontar(const std::filesystem::path& carpeta);

// Entries of a directory read with opendir/readdir, without "." and "..", sorted.
std::vector<std::string> entradas(const std::filesystem::path& directorio);
// The whole contents read with open/read; none with errno set on failure.
std::optional<std::string> leer(const std::filesystem::path& archivo);
// Opens with `banderas` (mode 0600 when it creates), writes all of `datos`
// and closes; 0, or the errno of the first call that failed.
int escribir(const std::filesystem::path& archivo, std::string_view datos,
             int banderas = O_WRONLY | O_CREAT | O_TRUNC);
// A child program's standard output and exit status (bounded by `limite`).
struct Salida {
  int estado = -1;
  std::string texto;
};
Salida ejecutar(const std::vector<std::string>& argv,
                std::chrono::seconds limite = std::chrono::seconds(30));

}  // namespace quorvia::pruebas
