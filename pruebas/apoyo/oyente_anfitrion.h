// Plays the drive host's end of the signal socket: listens on
// $XDG_RUNTIME_DIR/quorvia-drive.sock and keeps every line received, so tests
// see the signals exactly as the host would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvia::pruebas {

class OyenteAnfitrion {
 public:
  // Listens at the socket of the current XDG_RUNTIME_DIR.
  OyenteAnfitrion();
  ~OyenteAnfitrion();
  OyenteAnfitrion(const OyenteAnfitrion&) = delete;
  OyenteAnfitrion& operator=(const OyenteAnfitrion&) = delete;

  // Every complete line so far, without its "\n", in the order received.
  std::vector<std::string> lineas() const;
  // Blocks until at least `n` lines have arrived; false after a real-time limit.
  bool esperarLineas(std::size_t n,
                     std::chrono::milliseconds limite = std::chrono::seconds(10)) const;

 private:
  void atender();

  std::filesystem::path ruta_;
  int fd_ = -1;
  std::thread hilo_;
  mutable std::mutex cerrojo_;
  mutable std::condition_variable llegada_;
  std::vector<std::string> lineas_;
};

}  // namespace quorvia::pruebas
