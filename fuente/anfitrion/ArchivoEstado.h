// The running host's status file, $XDG_RUNTIME_DIR/quorvia-anfitrion/estado.json
// (directory 0700, file 0600): {"pid": the host's pid, "dominios": [status...]}
// (EstadoJson.h). The host rewrites it when something changed, at most once a
// second, always whole (a temporary renamed over it), and removes it when it
// ends cleanly. A file whose pid is no longer running is a host that died.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "anfitrion/Estado.h"

namespace quorvia::anfitrion {

// None without XDG_RUNTIME_DIR.
std::optional<std::filesystem::path> rutaArchivoEstado();

// The file's text.
std::string documentoEstado(pid_t pid, const std::vector<EstadoDominio>& dominios);

struct EstadoPublicado {
  pid_t pid = 0;
  std::vector<EstadoDominio> dominios;
};
// None when the file is missing or unreadable, is not a status file, or its
// pid is not a running process.
std::optional<EstadoPublicado> leerEstadoPublicado(const std::filesystem::path& archivo);

// Writes the states of `fuente` to `archivo` on a thread of its own: at once,
// then whenever they changed, at most once per `intervalo`.
class PublicadorEstado {
 public:
  using Fuente = std::function<std::vector<EstadoDominio>()>;
  PublicadorEstado(std::filesystem::path archivo, Fuente fuente,
                   std::chrono::milliseconds intervalo = std::chrono::seconds(1));
  // Stops and removes the file.
  ~PublicadorEstado();
  PublicadorEstado(const PublicadorEstado&) = delete;
  PublicadorEstado& operator=(const PublicadorEstado&) = delete;

 private:
  void bucle();

  const std::filesystem::path archivo_;
  const Fuente fuente_;
  const std::chrono::milliseconds intervalo_;
  std::mutex cerrojo_;
  std::condition_variable despertar_;
  bool parar_ = false;
  std::thread hilo_;
};

}  // namespace quorvia::anfitrion
