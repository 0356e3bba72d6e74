// The content cache of one domain: the materialised contents of documents,
// one file per identifier under CACHE/quorvia/contenido/<domain>/, and the
// staging copies of what the user writes, under DATA. Directories only the
// user can enter (0700), files only the user can read (0600).
#pragma once

#include <array>
#include <filesystem>
#include <mutex>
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

  // Staging copies: the files the user writes in the drive, until the
  // service has them (DATA/quorvia/anfitrion/preparados/<domain>/). They
  // are the user's only copy of unsent bytes, so they never live in the
  // cache folder, which users and cleaning tools empty.
  const std::filesystem::path& preparados() const { return preparados_; }
  // A new empty staging file (0600), or a copy of `origen`; its bytes and
  // its name are on the disk for good when it returns, so a pending change
  // may name it. Throws ErrorPlataforma.
  std::filesystem::path nuevoPreparado(const std::filesystem::path* origen = nullptr) const;

  // CACHE/quorvia/contenido/ (CACHE = ${XDG_CACHE_HOME:-$HOME/.cache}).
  static std::filesystem::path raizDelUsuario();

 private:
  std::mutex& franja(const std::string& id) const;

  std::filesystem::path directorio_;
  std::filesystem::path preparados_;
  mutable std::array<std::mutex, 64> franjas_;
};

// Same length and same bytes.
bool mismoContenido(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace quorvia::anfitrion
