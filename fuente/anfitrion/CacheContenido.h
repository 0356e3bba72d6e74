// The content cache of one domain: the materialised contents of documents,
// one file per identifier under CACHE/quorvia/contenido/<domain>/, in a
// directory only the user can enter (0700) with files only the user can read
// (0600). Fetched files are moved in (a rename when they come from the same
// file system, a copy otherwise).
#pragma once

#include <filesystem>
#include <string>

namespace quorvia::anfitrion {

class CacheContenido {
 public:
  // Creates the directory when missing. Throws ErrorPlataforma.
  explicit CacheContenido(std::filesystem::path directorio);

  const std::filesystem::path& directorio() const { return directorio_; }
  // Where the contents of an item are (or would be) kept.
  std::filesystem::path ruta(const std::string& id) const;
  // Takes over `archivo` as the contents of `id`, replacing what was there;
  // returns its size. Throws ErrorPlataforma.
  std::int64_t adoptar(const std::string& id, const std::filesystem::path& archivo) const;
  // Makes `archivo` the contents of `id` as well, replacing what was there,
  // and leaves it where it is: a second name for the same file (a copy
  // across file systems). Returns its size. Throws ErrorPlataforma.
  std::int64_t enlazar(const std::string& id, const std::filesystem::path& archivo) const;
  // Forgets the contents of `id`; nothing happens when there are none.
  void quitar(const std::string& id) const;

  // Staging copies: the files the user writes in the drive, until the
  // service has them. They live beside the cache (CACHE/quorvia/preparados/
  // <domain>/), on the same file system, so taking one into the cache is a
  // rename.
  const std::filesystem::path& preparados() const { return preparados_; }
  // A new empty staging file (0600), or a copy of `origen`. Throws ErrorPlataforma.
  std::filesystem::path nuevoPreparado(const std::filesystem::path* origen = nullptr) const;

  // CACHE/quorvia/contenido/ (CACHE = ${XDG_CACHE_HOME:-$HOME/.cache}).
  static std::filesystem::path raizDelUsuario();

 private:
  std::filesystem::path directorio_;
  std::filesystem::path preparados_;
};

// Same length and same bytes.
bool mismoContenido(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace quorvia::anfitrion
