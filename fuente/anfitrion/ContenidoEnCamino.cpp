/*
 * Shares the progress of one fetch between the downloading thread and its readers. One mutex and
 * condition variable guard the descriptor, path, byte count, announced size and end. crecio and
 * terminar update these and wake every waiter; esperarInicio, esperarBytes and esperarFin block
 * until their condition holds or the time runs out. Once terminar has run, later reports and ends
 * are ignored.
 */
#include "anfitrion/ContenidoEnCamino.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "anfitrion/ErroresPosix.h"

namespace quorvia::anfitrion {

ContenidoEnCamino::~ContenidoEnCamino() {
  if (fd_ >= 0) ::close(fd_);
}

void ContenidoEnCamino::crecio(const std::filesystem::path& archivo, std::int64_t bytes,
                               std::int64_t total) noexcept {
  {
    std::lock_guard l(m_);
    // Reports after the end are dropped, so a closed descriptor is never reopened.
    if (fin_) return;
    if (fd_ < 0) {
      // Opened now, while the extension still writes under this name: the
      // descriptor follows the file wherever it is moved.
      fd_ = ::open(archivo.c_str(), O_RDONLY | O_CLOEXEC);
      // If the open fails, this report is dropped and the next one tries again.
      if (fd_ < 0) return;
      try {
        archivo_ = archivo;
      } catch (...) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    } else if (archivo != archivo_) {
      return;  // not the file this fetch started showing
    }
    // Taking the maximum keeps a late, smaller report from shrinking the count.
    bytes_ = std::max(bytes_, bytes);
    total_ = total;
  }
  cambio_.notify_all();
}

void ContenidoEnCamino::terminar(int rc) {
  {
    std::lock_guard l(m_);
    if (fin_) return;
    fin_ = rc;
    // Those who read already keep their own descriptors; later opens read
    // the cache.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  cambio_.notify_all();
}

std::optional<int> ContenidoEnCamino::esperarFin(std::chrono::steady_clock::duration limite) const {
  std::unique_lock l(m_);
  cambio_.wait_for(l, limite, [&] { return fin_.has_value(); });
  return fin_;
}

std::optional<ContenidoEnCamino::Inicio> ContenidoEnCamino::esperarInicio(
    std::chrono::steady_clock::duration limite) const {
  std::unique_lock l(m_);
  // Ready once the fetch ended, or once the file is open with at least one byte.
  if (!cambio_.wait_for(l, limite, [&] { return fin_ || (fd_ >= 0 && bytes_ > 0); })) {
    return std::nullopt;
  }
  Inicio inicio;
  if (fin_) {
    inicio.fin = fin_;
    return inicio;
  }
  // The caller gets its own copy, which stays valid after terminar closes fd_.
  inicio.fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (inicio.fd < 0) {
    inicio.fin = errno;
    return inicio;
  }
  inicio.total = total_;
  return inicio;
}

bool ContenidoEnCamino::presentes(std::int64_t hasta) const {
  // Example: total 1000, desde 900, tamano 4096. hasta is 4996, cut to 1000, so the bytes are
  // present once bytes_ reaches 1000.
  if (total_ >= 0) hasta = std::min(hasta, total_);
  return bytes_ >= hasta;
}

int ContenidoEnCamino::esperarBytes(std::int64_t desde, std::size_t tamano,
                                    std::chrono::steady_clock::duration limite) const {
  const std::int64_t hasta = desde + static_cast<std::int64_t>(tamano);
  std::unique_lock l(m_);
  cambio_.wait_for(l, limite, [&] { return fin_ || presentes(hasta); });
  if (presentes(hasta)) return 0;
  // A successful end means the whole file is in the cache, so the read may go on. A failed end
  // gives EIO.
  if (fin_) return *fin_ == 0 ? 0 : EIO;
  return kErrnoTiempoAgotado;
}

}  // namespace quorvia::anfitrion
