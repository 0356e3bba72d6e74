// The drive host's end of the signal socket: listens on
// $XDG_RUNTIME_DIR/quorvia-drive.sock (owner-only, and only the user's own
// processes are heard), reads the one JSON line each connection carries and
// hands the signal over. One host per user (InstanciaUnica) makes the
// socket its own; one answering there still keeps another from taking it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace quorvia::anfitrion {

struct Senal {
  std::string senal;  // "signalEnumerator" or "signalErrorResolved"
  std::string dominio;
  std::string identificador;  // signalEnumerator
  std::string errorDominio;   // signalErrorResolved
  long codigo = 0;
};

// A line as the domain manager writes it; none when it is not a signal.
std::optional<Senal> leerSenal(std::string_view linea);

class Senales {
 public:
  using Manejador = std::function<void(const Senal&)>;
  // Throws ErrorPlataforma when another host already listens there.
  Senales(std::filesystem::path ruta, Manejador manejador);
  // Stops listening and removes the socket.
  ~Senales();
  Senales(const Senales&) = delete;
  Senales& operator=(const Senales&) = delete;

 private:
  void atender();
  void leerConexion(int fd);

  std::filesystem::path ruta_;
  Manejador manejador_;
  int fd_ = -1;
  int parar_[2] = {-1, -1};
  std::thread hilo_;
};

}  // namespace quorvia::anfitrion
