// The contents of one fetch while they reach the disk: the file the extension
// is writing, how many of its bytes are there, and how the fetch ended. An
// open of the document waits for its first bytes rather than for the whole
// file, and each read for the bytes it asks for; a fetch that fails fails the
// reads still waiting. Shared by the fetch and every reader of it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

namespace quorvia::anfitrion {

class ContenidoEnCamino {
 public:
  ContenidoEnCamino() = default;
  ~ContenidoEnCamino();
  ContenidoEnCamino(const ContenidoEnCamino&) = delete;
  ContenidoEnCamino& operator=(const ContenidoEnCamino&) = delete;

  // What the fetch reports as its file fills (on the downloading thread): the
  // first report opens the file, which may be moved once the call returns.
  void crecio(const std::filesystem::path& archivo, std::int64_t bytes,
              std::int64_t total) noexcept;
  // The fetch's end: 0 once its file is in the cache whole, or the errno.
  void terminar(int rc);
  // Waits for the fetch's end up to `limite`: none when the time ran out.
  std::optional<int> esperarFin(std::chrono::steady_clock::duration limite) const;

  struct Inicio {
    int fd = -1;             // a descriptor of the file under way, the caller's to close
    std::int64_t total = -1;  // the size announced, -1 when none
    std::optional<int> fin;  // the end, when the fetch ended before a first byte was read here
  };
  // Waits for the first bytes or the end of the fetch, up to `limite`;
  // none when the time ran out.
  std::optional<Inicio> esperarInicio(std::chrono::steady_clock::duration limite) const;
  // Waits until the `tamano` bytes from `desde` (cut at the announced size)
  // are there or the fetch ended, up to `limite`. 0: they can be read; EIO:
  // the fetch failed without them; kErrnoTiempoAgotado: the time ran out.
  int esperarBytes(std::int64_t desde, std::size_t tamano,
                   std::chrono::steady_clock::duration limite) const;

 private:
  // Whether the bytes up to `hasta` are there (with `m_` held).
  bool presentes(std::int64_t hasta) const;

  mutable std::mutex m_;
  mutable std::condition_variable cambio_;
  int fd_ = -1;
  std::filesystem::path archivo_;
  std::int64_t bytes_ = 0;
  std::int64_t total_ = -1;
  std::optional<int> fin_;
};

}  // namespace quorvia::anfitrion
