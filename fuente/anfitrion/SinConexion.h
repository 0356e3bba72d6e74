// Keeps the documents the user chose available offline: on a thread of its
// own, lists every folder below a kept folder and fetches every kept
// document whose contents on the disk are not the current version — when
// the user keeps something, after each change that reaches the drive, and
// every few minutes for what could not be fetched. Kept contents are never
// evicted (the replica leaves them out of what the cache may evict).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "anfitrion/Materializador.h"
#include "anfitrion/Replica.h"
#include "anfitrion/Sincronizador.h"

namespace quorvia::anfitrion {

class SinConexion {
 public:
  SinConexion(std::string dominio, std::shared_ptr<Replica> replica,
              std::shared_ptr<Sincronizador> sincronizador,
              std::shared_ptr<Materializador> materializador,
              std::chrono::steady_clock::duration repaso = std::chrono::minutes(5));
  ~SinConexion();
  SinConexion(const SinConexion&) = delete;
  SinConexion& operator=(const SinConexion&) = delete;

  void iniciar();
  void detener();

  // Keeps `id` (a document or a folder) offline, or lets it go.
  void fijar(const std::string& id, bool fijado);
  // Something changed: a look soon.
  void avisar();

 private:
  void bucle();
  void repasar();

  const std::string dominio_;
  const std::shared_ptr<Replica> replica_;
  const std::shared_ptr<Sincronizador> sincronizador_;
  const std::shared_ptr<Materializador> materializador_;
  const std::chrono::steady_clock::duration repaso_;

  std::mutex cerrojo_;
  std::condition_variable despertar_;
  bool pedido_ = true;
  bool parar_ = false;
  std::thread hilo_;
};

}  // namespace quorvia::anfitrion
