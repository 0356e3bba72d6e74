// The content cache of one domain: the materialised contents of documents,
// one file per identifier under CACHE/quorvia/contenido/<domain>/, and the
// staging copies of what the user writes, under DATA. Directories only the
// user can enter (0700), files only the user can read (0600).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "anfitrion/Replica.h"

namespace quorvia::anfitrion {

class CacheContenido {
 public:
  // `directorio`: the cache; `preparados`: the staging copies. Creates both
  // when missing. Throws ErrorPlataforma.
  CacheContenido(std::filesystem::path directorio, std::filesystem::path preparados);

  const std::filesystem::path& directorio() const { return directorio_; }
  // Where the contents of an item are (or would be) kept.
  std::filesystem::path ruta(const std::string& id) const;

  // The contents of an identifier are replaced, and the version they hold
  // recorded in the replica, under this lock, one writer at a time: bytes
  // and the version they are labelled with always go together.
  using Bloqueo = std::unique_lock<std::mutex>;
  [[nodiscard]] Bloqueo bloquear(const std::string& id) const;

  // Takes over `archivo` (a rename, or a copy from another file system) as
  // the contents of `id` at content version `version`, replacing what was
  // there, and records that version in the replica: all under the lock of
  // `id`, the bytes on the disk for good before the replica names them.
  // Returns the size. Throws ErrorPlataforma.
  std::int64_t adoptar(const std::string& id, const std::filesystem::path& archivo,
                       const std::string& version, Replica& replica) const;
  // Makes `archivo` the contents of `id` as well, replacing what was there
  // (whose version the replica forgets first), and leaves it where it is: a
  // second name for the same file (a copy from another file system), on the
  // disk for good when this returns. The caller holds `bloqueo`, the lock of
  // `id`, and records the new version in the replica before letting it go.
  // Returns the size. Throws ErrorPlataforma.
  std::int64_t enlazar(const Bloqueo& bloqueo, const std::string& id,
                       const std::filesystem::path& archivo, Replica& replica) const;
  // Forgets the contents of `id`; nothing happens when there are none.
  void quitar(const std::string& id) const;

  // What the budget needs to know. `alCambiar` hears each change of the
  // bytes held, in bytes (set before any contents come or go).
  void alCambiar(std::function<void(std::int64_t)> oyente) { alCambiar_ = std::move(oyente); }
  // Contents the kernel holds open for reading are never evicted.
  void abierto(const std::string& id);
  void cerrado(const std::string& id);
  bool estaAbierto(const std::string& id) const;
  // The contents of `id` were just read: the least recently read go first.
  void leido(const std::string& id) const;
  // When the contents of `id` were last read or taken in since the host
  // started, as a rising count (0: not since it started; the file's access
  // time, which `leido` also sets, orders those). File times are too coarse
  // to order reads a few milliseconds apart.
  std::uint64_t ultimoUso(const std::string& id) const;
  // Evicts the contents of `id` unless they are open or `retener` (asked
  // under the lock of `id`) keeps them: the replica forgets their version
  // first. The bytes freed; none when kept or absent.
  std::optional<std::int64_t> desalojar(const std::string& id, Replica& replica,
                                        const std::function<bool()>& retener) const;

  // Staging copies: the files the user writes in the drive, until the
  // service has them (DATA/quorvia/anfitrion/preparados/<domain>/). They
  // are the user's only copy of unsent bytes, so they never live in the
  // cache folder, which users and cleaning tools empty.
  const std::filesystem::path& preparados() const { return preparados_; }
  // A new empty staging file (0600), or a copy of `origen`; its bytes and
  // its name are on the disk for good when it returns, so a pending change
  // may name it. Throws ErrorPlataforma.
  std::filesystem::path nuevoPreparado(const std::filesystem::path* origen = nullptr) const;
  // The same, a copy of what the open `desde` holds (from its start): the
  // bytes it was opened on, whatever takes their name meanwhile.
  std::filesystem::path nuevoPreparado(int desde) const;

  // CACHE/quorvia/contenido/ (CACHE = ${XDG_CACHE_HOME:-$HOME/.cache}).
  static std::filesystem::path raizDelUsuario();

 private:
  std::mutex& franja(const std::string& id) const;

  std::filesystem::path copiaDe(int desde, const std::string& nombre) const;
  void cambio(std::int64_t bytes) const {
    if (bytes != 0 && alCambiar_) alCambiar_(bytes);
  }

  std::filesystem::path directorio_;
  std::filesystem::path preparados_;
  mutable std::array<std::mutex, 64> franjas_;
  std::function<void(std::int64_t)> alCambiar_;
  void usar(const std::string& id) const;
  void olvidarUso(const std::string& id) const;

  mutable std::mutex abiertosM_;
  std::map<std::string, int> abiertos_;
  mutable std::uint64_t usos_ = 0;
  mutable std::map<std::string, std::uint64_t> ultimoUso_;
};

// Same length and same bytes.
bool mismoContenido(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace quorvia::anfitrion
