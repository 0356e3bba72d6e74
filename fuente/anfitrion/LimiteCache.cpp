/*
 * Parses size texts, picks a default budget, and runs one domain's eviction thread. The
 * constructor sums the regular files in the cache directory into usado_. iniciar subscribes to the
 * cache's byte changes and starts bucle. On each request, bucle first frees the subtrees queued by
 * liberar, then trims with recortar, working outside the lock. Both paths evict through desalojar
 * with retener as the veto, and a platform error is logged rather than ending the thread. detener,
 * also run by the destructor, stops and joins the thread.
 */
#include "anfitrion/LimiteCache.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "anfitrion/EstadoTexto.h"
#include "anfitrion/Registro.h"
#include "plataforma/error_plataforma.h"

namespace quorvia::anfitrion {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kGiB = std::int64_t{1} << 30;

struct Espacio {
  std::int64_t total = 0;
  std::int64_t libre = 0;
};

std::optional<Espacio> espacioDe(const fs::path& directorio) {
  struct statvfs sv {};
  // When statvfs fails there are no space figures: sobra then judges by the budget alone, and
  // basta treats free space as sufficient.
  if (::statvfs(directorio.c_str(), &sv) != 0) return std::nullopt;
  // f_frsize is the unit of both f_blocks and f_bavail; f_bavail counts only the blocks available
  // to unprivileged users.
  const auto bloque = static_cast<std::int64_t>(sv.f_frsize);
  return Espacio{static_cast<std::int64_t>(sv.f_blocks) * bloque,
                 static_cast<std::int64_t>(sv.f_bavail) * bloque};
}

std::int64_t contar(const fs::path& directorio) {
  std::int64_t total = 0;
  std::error_code error;
  for (fs::directory_iterator it(directorio, error), fin; !error && it != fin;
       it.increment(error)) {
    struct stat st {};
    // lstat counts only regular files and does not follow symlinks. Subdirectories are not
    // entered, and an iteration error stops the count with what was summed so far.
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += st.st_size;
  }
  return total;
}

}  // namespace

std::optional<std::int64_t> leerTamano(std::string_view texto) {
  std::int64_t numero = 0;
  const auto [resto, error] = std::from_chars(texto.data(), texto.data() + texto.size(), numero);
  // A text that does not begin with digits, or holds a negative number, is not a size.
  if (error != std::errc() || resto == texto.data() || numero < 0) return std::nullopt;
  std::string sufijo(resto, texto.data() + texto.size());
  for (auto& c : sufijo) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Examples: "64KiB" becomes "KIB" and then "K"; "10GB" becomes "G". A lone "B", as in "512B",
  // skips the second branch because of its size check and is cleared by the third, leaving plain
  // bytes.
  if (sufijo.ends_with("IB")) {
    sufijo.resize(sufijo.size() - 2);
  } else if (sufijo.size() > 1 && sufijo.ends_with("B")) {
    sufijo.pop_back();
  } else if (sufijo == "B") {
    sufijo.clear();
  }
  int potencia = 0;
  if (sufijo == "K") {
    potencia = 1;
  } else if (sufijo == "M") {
    potencia = 2;
  } else if (sufijo == "G") {
    potencia = 3;
  } else if (sufijo == "T") {
    potencia = 4;
  } else if (!sufijo.empty()) {
    return std::nullopt;
  }
  for (int i = 0; i < potencia; ++i) {
    // Checking before each multiplication turns an overflow, such as "9000000000T", into no size
    // instead of a wrapped value.
    if (numero > std::numeric_limits<std::int64_t>::max() / 1024) return std::nullopt;
    numero *= 1024;
  }
  return numero;
}

std::int64_t maximoPorDefecto(const fs::path& directorio) {
  const auto espacio = espacioDe(directorio);
  // A file system whose size cannot be read, or reads as zero, falls back to the 10 GiB cap.
  if (!espacio || espacio->total <= 0) return 10 * kGiB;
  // Example: a 50 GiB file system gets 5 GiB, while a 500 GiB one is capped at 10 GiB.
  return std::min(10 * kGiB, espacio->total / 10);
}

LimiteCache::LimiteCache(std::string dominio, std::shared_ptr<CacheContenido> cache,
                         std::shared_ptr<Replica> replica, std::int64_t maximo)
    : dominio_(std::move(dominio)),
      cache_(std::move(cache)),
      replica_(std::move(replica)),
      maximo_(maximo) {
  usado_ = contar(cache_->directorio());
}

LimiteCache::~LimiteCache() { detener(); }

void LimiteCache::iniciar() {
  // The cache may outlive this object (a fetch that ends after the domain
  // goes): it reaches it only while it lives.
  cache_->alCambiar([debil = weak_from_this()](std::int64_t bytes) {
    const auto self = debil.lock();
    if (!self) return;
    self->usado_ += bytes;
    // Shrinks such as evictions only adjust the count; only growth wakes the thread to check the
    // budget.
    if (bytes <= 0) return;
    {
      std::lock_guard l(self->cerrojo_);
      self->pedido_ = true;
    }
    self->despertar_.notify_one();
  });
  {
    std::lock_guard l(cerrojo_);
    // This first request makes the thread trim as soon as it starts.
    pedido_ = true;
  }
  // The thread captures `this`; detener, run by the destructor, joins it before the members go
  // away.
  hilo_ = std::thread([this] { bucle(); });
}

void LimiteCache::detener() {
  {
    std::lock_guard l(cerrojo_);
    parar_ = true;
  }
  despertar_.notify_all();
  if (hilo_.joinable()) hilo_.join();
}

void LimiteCache::bucle() {
  std::unique_lock l(cerrojo_);
  while (true) {
    // The predicate covers spurious wakeups and a request posted before the thread began waiting.
    despertar_.wait(l, [&] { return parar_ || pedido_; });
    if (parar_) return;
    pedido_ = false;
    // Taking the queue and leaving it empty keeps liberar calls made during this round for the
    // next one.
    const auto liberar = std::exchange(porLiberar_, {});
    // The lock is released during eviction so that liberar and the cache listener never wait on
    // the work.
    l.unlock();
    try {
      for (const auto& id : liberar) liberarAhora(id);
      recortar();
    } catch (const plataforma::ErrorPlataforma& e) {
      registro().error("Dominio " + dominio_ +
                       ": no se pudo recortar la caché: " + e.descripcion());
    }
    l.lock();
  }
}

bool LimiteCache::sobra() const {
  if (usado_.load() > maximo_) return true;
  const auto espacio = espacioDe(cache_->directorio());
  // The twentieth: for example, 4 GB free on a 100 GB file system is less than 5% and counts as
  // too little.
  return espacio && espacio->libre * 20 < espacio->total;
}

std::int64_t LimiteCache::recortar() {
  if (!sobra()) return 0;
  // Least recently read first: those not read since the host started by
  // the access time the cache set on their last read, then the rest in the
  // order of their last use.
  struct Candidato {
    std::uint64_t uso;
    timespec acceso;
    std::string id;
  };
  std::vector<Candidato> candidatos;
  for (auto& id : replica_->conContenidoEnDisco()) {
    struct stat st {};
    // Items whose cache file is already missing are skipped.
    if (::stat(cache_->ruta(id).c_str(), &st) != 0) continue;
    candidatos.push_back({cache_->ultimoUso(id), st.st_atim, std::move(id)});
  }
  std::sort(candidatos.begin(), candidatos.end(), [](const Candidato& a, const Candidato& b) {
    if (a.uso != b.uso) return a.uso < b.uso;
    return a.acceso.tv_sec != b.acceso.tv_sec ? a.acceso.tv_sec < b.acceso.tv_sec
                                              : a.acceso.tv_nsec < b.acceso.tv_nsec;
  });
  // Down to nine tenths, so that the next fetch does not trim again.
  const std::int64_t objetivo = maximo_ - maximo_ / 10;
  // basta is checked again after each eviction, reading the live usage and free space, so trimming
  // stops as soon as both fit.
  auto basta = [&] {
    if (usado_.load() > objetivo) return false;
    const auto espacio = espacioDe(cache_->directorio());
    return !espacio || espacio->libre * 20 >= espacio->total;
  };
  std::int64_t liberado = 0;
  int documentos = 0;
  for (const auto& c : candidatos) {
    if (basta()) break;
    const auto& id = c.id;
    // desalojar returns none when nothing was evicted, for instance when retener vetoes it, and
    // the loop moves on to the next candidate.
    const auto bytes = cache_->desalojar(id, *replica_, [&] { return retener(id); });
    if (!bytes) continue;
    ++documentos;
    liberado += *bytes;
  }
  if (documentos > 0) {
    registro().defecto("Dominio " + dominio_ + ": caché recortada: " + std::to_string(documentos) +
                       " documentos, " + tamanoLegible(liberado) + " liberados (" +
                       tamanoLegible(usado_.load()) + " de " + tamanoLegible(maximo_) + ")");
  }
  return liberado;
}

bool LimiteCache::retener(const std::string& id) const {
  return replica_->pendiente(id).has_value() || replica_->sinConexion(id);
}

void LimiteCache::liberar(const std::string& id) {
  {
    std::lock_guard l(cerrojo_);
    porLiberar_.push_back(id);
    pedido_ = true;
  }
  despertar_.notify_one();
}

void LimiteCache::liberarAhora(const std::string& id) {
  std::int64_t liberado = 0;
  int documentos = 0;
  for (const auto& uno : replica_->debajo(id)) {
    const auto bytes = cache_->desalojar(uno, *replica_, [&] { return retener(uno); });
    if (!bytes) continue;
    ++documentos;
    liberado += *bytes;
  }
  // Unlike recortar, this logs even when no document was freed.
  registro().defecto("Dominio " + dominio_ + ": liberados " + std::to_string(documentos) +
                     " documentos, " + tamanoLegible(liberado));
}

}  // namespace quorvia::anfitrion
