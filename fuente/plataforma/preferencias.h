// A user-defaults suite: one JSON object per file with typed values. Every read
// reads the file afresh (another process may have written it); every write
// replaces the whole file atomically under an advisory lock, so two processes
// never lose each other's keys. The file is written with mode 0600; the lock is
// taken with flock on "<file>.lock", which stays beside it. A file that is not
// a JSON object reads as empty; the next write keeps its bytes in
// "<file>.corrupto" (the latest such copy) and then replaces it, and a file
// that exists but cannot be read is never replaced.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvia::plataforma {

using DiccionarioEnteros = std::map<std::string, std::int64_t>;
using ValorPreferencia =
    std::variant<std::string, std::int64_t, bool, std::vector<std::string>, DiccionarioEnteros>;

class Preferencias {
 public:
  explicit Preferencias(std::filesystem::path archivo);

  // The App Group's shared suite, and a suite of the user's own by name.
  static Preferencias grupo();
  static Preferencias suite(std::string_view nombre);

  const std::filesystem::path& archivo() const { return archivo_; }

  // Typed reads: absent when the key is missing, the file is missing or not a
  // JSON object, or the stored value has another type. A dictionary is read
  // back whole or not at all (one value that is not an integer makes it
  // absent). A file that is there but cannot be read now (EMFILE, EIO,
  // EACCES) throws ErrorPlataforma (POSIX domain): the key may well be there,
  // and a caller that took it for missing would drop what it stands for.
  std::optional<std::string> texto(std::string_view clave) const;
  std::optional<std::int64_t> entero(std::string_view clave) const;
  std::optional<bool> booleano(std::string_view clave) const;
  std::optional<std::vector<std::string>> textos(std::string_view clave) const;
  std::optional<DiccionarioEnteros> enteros(std::string_view clave) const;
  bool contiene(std::string_view clave) const;

  // Writes go to disk at once; false when the file could not be written.
  bool poner(std::string_view clave, const ValorPreferencia& valor);
  bool quitar(std::string_view clave);

  // Every write is already durable; kept for callers that ask for a flush.
  bool synchronize() const { return true; }

 private:
  std::filesystem::path archivo_;
};

}  // namespace quorvia::plataforma
