// Keeps one domain's content cache within its budget: when the contents held
// pass it, or the cache's file system has less than a twentieth free, the
// least recently read contents are evicted, on a thread of its own, never in
// a file-system call. Contents open for reading and those of items with a
// pending change are never evicted; an evicted document shows as before and
// is fetched again at its next open.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "anfitrion/CacheContenido.h"
#include "anfitrion/Replica.h"

namespace quorvia::anfitrion {

// "10G", "500M", "64K" or a number of bytes; the letters are powers of 1024
// (a trailing "B" or "iB" is allowed). None when it is not a size.
std::optional<std::int64_t> leerTamano(std::string_view texto);

// The smaller of 10 GiB and a tenth of the file system holding `directorio`.
std::int64_t maximoPorDefecto(const std::filesystem::path& directorio);

class LimiteCache : public std::enable_shared_from_this<LimiteCache> {
 public:
  // Counts what `cache` holds now; call `iniciar` once it is shared.
  LimiteCache(std::string dominio, std::shared_ptr<CacheContenido> cache,
              std::shared_ptr<Replica> replica, std::int64_t maximo);
  ~LimiteCache();
  LimiteCache(const LimiteCache&) = delete;
  LimiteCache& operator=(const LimiteCache&) = delete;

  // Listens to the cache and starts the thread, which trims at once.
  void iniciar();
  void detener();

  std::int64_t usado() const { return usado_.load(); }
  std::int64_t maximo() const { return maximo_; }

  // Evicts until the contents fit in nine tenths of the budget and the file
  // system has its twentieth free, or nothing more may go. The bytes freed.
  std::int64_t recortar();
  // Evicts soon, on its thread, the contents of `id` and of everything below
  // it, but for those open, pending or kept offline.
  void liberar(const std::string& id);

 private:
  bool sobra() const;
  void bucle();
  // Whether the contents of `id` must stay (asked under the lock of `id`).
  bool retener(const std::string& id) const;
  void liberarAhora(const std::string& id);

  const std::string dominio_;
  const std::shared_ptr<CacheContenido> cache_;
  const std::shared_ptr<Replica> replica_;
  const std::int64_t maximo_;
  std::atomic<std::int64_t> usado_{0};

  std::mutex cerrojo_;
  std::condition_variable despertar_;
  bool pedido_ = false;
  bool parar_ = false;
  std::vector<std::string> porLiberar_;
  std::thread hilo_;
};

}  // namespace quorvia::anfitrion
