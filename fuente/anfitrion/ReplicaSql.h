// What the replica's sources share to speak SQL: binding, reading columns,
// statements reset at the end of a scope, transactions.
#pragma once

#include <sqlite3.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "plataforma/error_plataforma.h"

namespace quorvia::anfitrion::sql {

inline plataforma::ErrorPlataforma errorSql(sqlite3* db, const std::string& que) {
  return plataforma::ErrorPlataforma(plataforma::kDominioPosix, EIO,
                                     "réplica: " + que + ": " + sqlite3_errmsg(db));
}

inline std::string texto(sqlite3_stmt* s, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_blob(s, i));
  return p == nullptr ? std::string() : std::string(p, sqlite3_column_bytes(s, i));
}

inline void enlazar(sqlite3_stmt* s, int i, const std::string& valor) {
  sqlite3_bind_text(s, i, valor.data(), static_cast<int>(valor.size()), SQLITE_TRANSIENT);
}
inline void enlazarBlob(sqlite3_stmt* s, int i, const std::string& valor) {
  sqlite3_bind_blob(s, i, valor.data(), static_cast<int>(valor.size()), SQLITE_TRANSIENT);
}
inline void enlazar(sqlite3_stmt* s, int i, const std::optional<std::int64_t>& valor) {
  if (valor) {
    sqlite3_bind_int64(s, i, *valor);
  } else {
    sqlite3_bind_null(s, i);
  }
}

// A prepared statement reset and cleared when the scope ends.
struct Uso {
  sqlite3_stmt* s;
  ~Uso() {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
};

// While it lives, a commit returns once the disk has it (and, the log being
// written in order, everything committed before it): for what only this
// host knows. Outside, commits do not wait for the disk.
class Duradera {
 public:
  explicit Duradera(sqlite3* db) : db_(db) {
    if (sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) != SQLITE_OK)
      throw errorSql(db_, "synchronous");
  }
  // Should this fail, later commits wait for the disk too: slower, no less safe.
  ~Duradera() { sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr); }
  Duradera(const Duradera&) = delete;
  Duradera& operator=(const Duradera&) = delete;

 private:
  sqlite3* db_;
};

// One transaction; rolled back unless committed.
class Transaccion {
 public:
  explicit Transaccion(sqlite3* db) : db_(db) {
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
      throw errorSql(db_, "BEGIN");
  }
  ~Transaccion() {
    if (!hecha_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void confirmar() {
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
      throw errorSql(db_, "COMMIT");
    hecha_ = true;
  }

 private:
  sqlite3* db_;
  bool hecha_ = false;
};

}  // namespace quorvia::anfitrion::sql
