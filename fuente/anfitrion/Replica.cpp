/*
 * Keeps the host's SQLite replica of the service's items: item rows in `items`, inode numbers in
 * `inodos`, the sync anchor in `estado`, staged local changes in `pendientes`, and offline pins in
 * `sin_conexion`. `abrir` creates the database or upgrades it in place. The public reads and
 * writes take `cerrojo_`, and helpers named SinCerrojo or Bloqueado expect their caller to hold it
 * already. Listings and change batches are applied in one transaction each: they recompute the
 * visible names of every folder they touched through `renombrarHijos` and return what the kernel
 * must invalidate. A request started with `empezarConsulta` gets a mark, and ids touched locally
 * after that mark are skipped when its answer arrives.
 */
#include "anfitrion/Replica.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "anfitrion/NombresSeguros.h"
#include "anfitrion/ReplicaSql.h"
#include "plataforma/error_plataforma.h"

namespace quorvia::anfitrion {

namespace fs = std::filesystem;
using namespace sql;

namespace {

// Every statement uses IF NOT EXISTS, so it runs on each open without harm to a replica that
// already exists. `visible` starts out empty and is filled in by `renombrarHijos`.
constexpr const char* kEsquema = R"(
CREATE TABLE IF NOT EXISTS items(
  id TEXT PRIMARY KEY,
  padre TEXT NOT NULL,
  nombre TEXT NOT NULL,
  visible TEXT NOT NULL DEFAULT '',
  carpeta INTEGER NOT NULL,
  tipo TEXT NOT NULL,
  tamano INTEGER,
  modificado INTEGER,
  version_contenido BLOB NOT NULL,
  version_metadatos BLOB NOT NULL,
  capacidades INTEGER NOT NULL,
  listado INTEGER NOT NULL DEFAULT 0,
  en_disco BLOB,
  visto INTEGER NOT NULL DEFAULT 0,
  local INTEGER NOT NULL DEFAULT 0,
  fecha_usuario INTEGER,
  fecha_version BLOB,
  apartado TEXT
);
CREATE INDEX IF NOT EXISTS items_por_nombre ON items(padre, visible);
CREATE TABLE IF NOT EXISTS inodos(ino INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT UNIQUE NOT NULL);
CREATE TABLE IF NOT EXISTS estado(clave TEXT PRIMARY KEY, valor BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS pendientes(
  id TEXT PRIMARY KEY,
  clase INTEGER NOT NULL,
  preparado TEXT NOT NULL,
  padre TEXT NOT NULL,
  nombre TEXT NOT NULL,
  base_contenido BLOB NOT NULL DEFAULT '',
  base_metadatos BLOB NOT NULL DEFAULT '',
  creado INTEGER NOT NULL,
  intentado INTEGER NOT NULL DEFAULT 0,
  siguiente TEXT,
  conflicto_padre TEXT,
  conflicto_nombre TEXT
);
CREATE INDEX IF NOT EXISTS pendientes_por_preparado ON pendientes(preparado);
CREATE INDEX IF NOT EXISTS pendientes_por_siguiente ON pendientes(siguiente);
CREATE TABLE IF NOT EXISTS sin_conexion(id TEXT PRIMARY KEY);
)";

// The items below the seed rows (`semilla`: a SELECT of ids), the seeds
// among them: a folder's whole tree as the replica knows it.
std::string debajoDe(const char* semilla) {
  // UNION, not UNION ALL, drops repeated ids, so the recursion ends even if parent links loop. A
  // row whose padre is itself is not followed.
  return std::string("WITH RECURSIVE debajo(id) AS (") + semilla +
         " UNION SELECT items.id FROM items JOIN debajo ON items.padre = debajo.id "
         "WHERE items.id <> items.padre) ";
}

// Every item with the staging copy of its pending local change, if any.
constexpr const char* kColumnas =
    "items.id, items.padre, items.nombre, visible, carpeta, tipo, tamano, modificado, "
    "version_contenido, version_metadatos, capacidades, listado, en_disco, visto, local, "
    "coalesce(pendientes.siguiente, pendientes.preparado), "
    "coalesce(pendientes.intentado AND pendientes.siguiente IS NULL, 0), "
    "CASE WHEN fecha_version = version_contenido THEN fecha_usuario END, items.apartado "
    "FROM items LEFT JOIN pendientes ON pendientes.id = items.id";

// Columns later versions added, for replicas made before them.
constexpr std::array<std::pair<const char*, const char*>, 4> kColumnasNuevas = {{
    {"local", "ALTER TABLE items ADD COLUMN local INTEGER NOT NULL DEFAULT 0"},
    {"fecha_usuario", "ALTER TABLE items ADD COLUMN fecha_usuario INTEGER"},
    {"fecha_version", "ALTER TABLE items ADD COLUMN fecha_version BLOB"},
    {"apartado", "ALTER TABLE items ADD COLUMN apartado TEXT"},
}};

// The root's id as a string, compared against ids throughout. The root always maps to inode 1.
const std::string kRaiz(plataforma::kIdContenedorRaiz);

}  // namespace

std::shared_ptr<Replica> Replica::abrir(const fs::path& archivo) {
  std::error_code error;
  fs::create_directories(archivo.parent_path(), error);
  if (error) throw plataforma::errorPosix(error.value(), "directorio de la réplica");
  ::chmod(archivo.parent_path().c_str(), 0700);
  // Owner-only permissions apply while SQLite creates the database and its side files. The old
  // umask is restored on every exit path, including the throws.
  const mode_t antes = ::umask(077);
  sqlite3* db = nullptr;
  // No SQLite mutex is used, because callers serialize access through `cerrojo_` instead.
  const int rc =
      sqlite3_open_v2(archivo.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    ::umask(antes);
    // When the open fails before any handle exists, no handle message is available, so the code's
    // own text is used.
    const std::string motivo = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    throw plataforma::ErrorPlataforma(plataforma::kDominioPosix, EIO,
                                      "réplica " + archivo.string() + ": " + motivo);
  }
  std::shared_ptr<Replica> r(new Replica(db));
  // If any setup step throws, `r` goes out of scope and its destructor closes `db`.
  try {
    r->ejecutar("PRAGMA journal_mode=WAL");
    // What the service can tell again (listings, changes, inodes, the
    // anchor) is committed without waiting for the disk; what only this host
    // knows is committed under `Duradera` (synchronous=FULL).
    r->ejecutar("PRAGMA synchronous=NORMAL");
    r->ejecutar("PRAGMA foreign_keys=OFF");
    // When another connection holds the lock, SQLite waits up to 5 seconds before failing with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(db, 5000);
    r->ejecutar(kEsquema);
    // The probe SELECT fails to prepare only when the column is missing, and only then is the
    // ALTER run. A current replica is left untouched, and an older one gains each missing column
    // in turn.
    for (const auto& [columna, alta] : kColumnasNuevas) {
      sqlite3_stmt* prueba = nullptr;
      const std::string sql = std::string("SELECT ") + columna + " FROM items LIMIT 0";
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &prueba, nullptr) != SQLITE_OK) {
        r->ejecutar(alta);
      }
      sqlite3_finalize(prueba);
    }
    // This index is created after the loop, because `apartado` exists only once the ALTER has run
    // on older replicas. It is partial, so it holds set-aside rows only.
    r->ejecutar(
        "CREATE INDEX IF NOT EXISTS items_apartados ON items(apartado) WHERE apartado IS NOT NULL");
  } catch (...) {
    ::umask(antes);
    throw;
  }
  ::umask(antes);
  ::chmod(archivo.c_str(), 0600);
  return r;
}

Replica::Replica(sqlite3* db) : db_(db) {}

// Cached statements must be finalized before the connection is closed, or SQLite refuses to close
// it.
Replica::~Replica() {
  for (auto& [_, s] : sentencias_) sqlite3_finalize(s);
  sqlite3_close(db_);
}

// `sqlite3_exec` runs several statements separated by semicolons, which `kEsquema` needs. Any
// failure becomes an EIO platform error.
void Replica::ejecutar(const char* sql) const {
  char* mensaje = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &mensaje) != SQLITE_OK) {
    const std::string motivo = mensaje != nullptr ? mensaje : "?";
    sqlite3_free(mensaje);
    throw plataforma::ErrorPlataforma(plataforma::kDominioPosix, EIO, "réplica: " + motivo);
  }
}

// Every caller of the same SQL gets the same statement object, so uses of it must not overlap.
// They are kept apart by `cerrojo_`.
sqlite3_stmt* Replica::preparar(const char* sql) const {
  auto it = sentencias_.find(sql);
  if (it != sentencias_.end()) return it->second;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
    throw errorSql(db_, sql);
  }
  sentencias_.emplace(sql, s);
  return s;
}

// Hands each row to `cada` without building an `ItemReplica`. Any end other than SQLITE_DONE
// throws, even after some rows were delivered.
void Replica::porFila(const char* sql, const std::string& parametro,
                      const std::function<void(sqlite3_stmt*)>& cada) const {
  auto* s = preparar(sql);
  Uso uso{s};
  enlazar(s, 1, parametro);
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) cada(s);
  if (rc != SQLITE_DONE) throw errorSql(db_, sql);
}

// Reads one row, and the column indexes must match the order in `kColumnas`. Column 16 is true
// when the pending change was attempted and no newer staged copy waits. Column 17 is null unless
// the user's date was recorded for the current content version.
std::optional<ItemReplica> Replica::leerUno(sqlite3_stmt* s) const {
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) throw errorSql(db_, "lectura");
  ItemReplica i;
  i.id = texto(s, 0);
  i.padre = texto(s, 1);
  i.nombre = texto(s, 2);
  i.visible = texto(s, 3);
  i.carpeta = sqlite3_column_int(s, 4) != 0;
  i.tipo = texto(s, 5);
  if (sqlite3_column_type(s, 6) != SQLITE_NULL) i.tamano = sqlite3_column_int64(s, 6);
  if (sqlite3_column_type(s, 7) != SQLITE_NULL) i.modificado = sqlite3_column_int64(s, 7);
  i.version.contentVersion = texto(s, 8);
  i.version.metadataVersion = texto(s, 9);
  i.capacidades = static_cast<plataforma::CapacidadesItem>(sqlite3_column_int64(s, 10));
  i.listado = sqlite3_column_int(s, 11) != 0;
  if (sqlite3_column_type(s, 12) != SQLITE_NULL) i.enDisco = texto(s, 12);
  i.visto = sqlite3_column_int64(s, 13);
  i.local = sqlite3_column_int(s, 14) != 0;
  if (sqlite3_column_type(s, 15) != SQLITE_NULL) i.preparado = texto(s, 15);
  i.congelado = sqlite3_column_int(s, 16) != 0;
  if (sqlite3_column_type(s, 17) != SQLITE_NULL) i.fechaUsuario = sqlite3_column_int64(s, 17);
  if (sqlite3_column_type(s, 18) != SQLITE_NULL) i.apartado = texto(s, 18);
  return i;
}

std::vector<ItemReplica> Replica::leerTodos(sqlite3_stmt* s) const {
  std::vector<ItemReplica> todos;
  while (auto i = leerUno(s)) todos.push_back(std::move(*i));
  return todos;
}

std::optional<ItemReplica> Replica::itemSinCerrojo(const std::string& id) const {
  static const std::string sql = std::string("SELECT ") + kColumnas + " WHERE items.id = ?1";
  auto* s = preparar(sql.c_str());
  Uso uso{s};
  enlazar(s, 1, id);
  return leerUno(s);
}

std::optional<ItemReplica> Replica::item(const std::string& id) const {
  std::lock_guard l(cerrojo_);
  return itemSinCerrojo(id);
}

// The third parameter keeps shown and set-aside rows apart, so both kinds may share a `(padre,
// visible)` without colliding.
std::optional<ItemReplica> Replica::porNombre(bool apartado, const std::string& padre,
                                              const std::string& visible) const {
  static const std::string sql = std::string("SELECT ") + kColumnas +
                                 " WHERE items.padre = ?1 AND visible = ?2 AND "
                                 "(apartado IS NOT NULL) = ?3";
  std::lock_guard l(cerrojo_);
  auto* s = preparar(sql.c_str());
  Uso uso{s};
  enlazar(s, 1, padre);
  enlazar(s, 2, visible);
  sqlite3_bind_int(s, 3, apartado ? 1 : 0);
  return leerUno(s);
}

std::optional<ItemReplica> Replica::hijo(const std::string& padre,
                                         const std::string& visible) const {
  return porNombre(false, padre, visible);
}

std::optional<ItemReplica> Replica::apartadoEn(const std::string& padre,
                                               const std::string& visible) const {
  return porNombre(true, padre, visible);
}

// Looks up the row set aside under the local name `local` that is stored in `apartado`.
std::optional<ItemReplica> Replica::apartadoSinCerrojo(const std::string& local) const {
  static const std::string sql = std::string("SELECT ") + kColumnas + " WHERE apartado = ?1";
  auto* s = preparar(sql.c_str());
  Uso uso{s};
  enlazar(s, 1, local);
  return leerUno(s);
}

std::optional<ItemReplica> Replica::apartadoComo(const std::string& local) const {
  std::lock_guard l(cerrojo_);
  return apartadoSinCerrojo(local);
}

namespace {

// What the drive shows of a folder, ordered by visible name.
const std::string& sqlHijos() {
  // Excludes the folder's own row and any set-aside rows. `hijos` and `recorrerHijos` share this
  // one string, and so one cached statement.
  static const std::string sql =
      std::string("SELECT ") + kColumnas +
      " WHERE items.padre = ?1 AND items.id <> ?1 AND apartado IS NULL ORDER BY visible";
  return sql;
}

}  // namespace

std::vector<ItemReplica> Replica::hijos(const std::string& padre) const {
  std::lock_guard l(cerrojo_);
  auto* s = preparar(sqlHijos().c_str());
  Uso uso{s};
  enlazar(s, 1, padre);
  return leerTodos(s);
}

// Nothing is collected into a vector. Each child's inode is fetched, or assigned, while its row is
// read, all under one hold of the lock.
void Replica::recorrerHijos(
    const std::string& padre,
    const std::function<void(const ItemReplica&, std::uint64_t)>& cada) {
  std::lock_guard l(cerrojo_);
  auto* s = preparar(sqlHijos().c_str());
  Uso uso{s};
  enlazar(s, 1, padre);
  while (const auto h = leerUno(s)) cada(*h, inodoBloqueado(h->id));
}

std::vector<std::string> Replica::contenedoresListados() const {
  std::lock_guard l(cerrojo_);
  auto* s = preparar("SELECT id FROM items WHERE listado = 1 ORDER BY id");
  Uso uso{s};
  std::vector<std::string> ids;
  while (sqlite3_step(s) == SQLITE_ROW) ids.push_back(texto(s, 0));
  return ids;
}

// Returns items whose downloaded content no pending change needs and that lie outside every pinned
// tree.
std::vector<std::string> Replica::conContenidoEnDisco() const {
  static const std::string sql =
      debajoDe("SELECT id FROM sin_conexion") +
      "SELECT id FROM items WHERE en_disco IS NOT NULL AND id NOT IN (SELECT id FROM pendientes) "
      "AND id NOT IN (SELECT id FROM debajo)";
  std::lock_guard l(cerrojo_);
  auto* s = preparar(sql.c_str());
  Uso uso{s};
  std::vector<std::string> ids;
  while (sqlite3_step(s) == SQLITE_ROW) ids.push_back(texto(s, 0));
  return ids;
}

// The write waits for the disk through `Duradera`. Pinning twice is harmless thanks to INSERT OR
// IGNORE, and unpinning an id that was never pinned deletes nothing.
void Replica::fijarSinConexion(const std::string& id, bool fijado) {
  std::lock_guard l(cerrojo_);
  Duradera d(db_);
  auto* s = preparar(fijado ? "INSERT OR IGNORE INTO sin_conexion(id) VALUES(?1)"
                            : "DELETE FROM sin_conexion WHERE id = ?1");
  Uso uso{s};
  enlazar(s, 1, id);
  if (sqlite3_step(s) != SQLITE_DONE) throw errorSql(db_, "sin conexión " + id);
}

// Walks up from `id` through its parents, including `id` itself. For example, if folder A is
// pinned, any file two levels below A answers true.
bool Replica::sinConexion(const std::string& id) const {
  std::lock_guard l(cerrojo_);
  auto* s = preparar(
      "WITH RECURSIVE arriba(id) AS (SELECT ?1 UNION SELECT items.padre FROM items "
      "JOIN arriba ON items.id = arriba.id WHERE items.padre <> items.id) "
      "SELECT 1 FROM arriba JOIN sin_conexion ON sin_conexion.id = arriba.id LIMIT 1");
  Uso uso{s};
  enlazar(s, 1, id);
  return sqlite3_step(s) == SQLITE_ROW;
}

// The join leaves out pins whose item is no longer in the replica.
std::vector<std::string> Replica::fijados() const {
  std::lock_guard l(cerrojo_);
  auto* s = preparar(
      "SELECT sin_conexion.id FROM sin_conexion JOIN items ON items.id = sin_conexion.id "
      "ORDER BY sin_conexion.id");
  Uso uso{s};
  std::vector<std::string> ids;
  while (sqlite3_step(s) == SQLITE_ROW) ids.push_back(texto(s, 0));
  return ids;
}

// Returns every item in a pinned tree, the pinned roots included.
std::vector<ItemReplica> Replica::conservados() const {
  static const std::string sql = debajoDe("SELECT id FROM sin_conexion") + "SELECT " +
                                 kColumnas + " WHERE items.id IN (SELECT id FROM debajo)";
  std::lock_guard l(cerrojo_);
  auto* s = preparar(sql.c_str());
  Uso uso{s};
  return leerTodos(s);
}

// The result includes `id` itself, followed by everything the replica knows below it.
std::vector<std::string> Replica::debajo(const std::string& id) const {
  static const std::string sql = debajoDe("SELECT ?1") + "SELECT id FROM debajo";
  std::lock_guard l(cerrojo_);
  auto* s = preparar(sql.c_str());
  Uso uso{s};
  enlazar(s, 1, id);
  std::vector<std::string> ids;
  while (sqlite3_step(s) == SQLITE_ROW) ids.push_back(texto(s, 0));
  return ids;
}

std::uint64_t Replica::inodo(const std::string& id) {
  if (id == kRaiz) return 1;
  std::lock_guard l(cerrojo_);
  return inodoBloqueado(id);
}

// Each inode is its `inodos` rowid plus one, so 1 stays free for the root: the first id inserted
// gets rowid 1, which is inode 2. AUTOINCREMENT never reuses a rowid, so an inode never names two
// ids.
std::uint64_t Replica::inodoBloqueado(const std::string& id) {
  if (id == kRaiz) return 1;
  if (const auto it = inodos_.find(id); it != inodos_.end()) return it->second;
  std::uint64_t ino = 0;
  {
    auto* s = preparar("SELECT ino FROM inodos WHERE id = ?1");
    Uso uso{s};
    enlazar(s, 1, id);
    if (sqlite3_step(s) == SQLITE_ROW)
      ino = static_cast<std::uint64_t>(sqlite3_column_int64(s, 0)) + 1;
  }
  if (ino == 0) {
    auto* s = preparar("INSERT INTO inodos(id) VALUES(?1)");
    Uso uso{s};
    enlazar(s, 1, id);
    if (sqlite3_step(s) != SQLITE_DONE) throw errorSql(db_, "inodo");
    ino = static_cast<std::uint64_t>(sqlite3_last_insert_rowid(db_)) + 1;
  }
  anotarInodo(id, ino);
  return ino;
}

// Both maps are cleared together when either one reaches the limit, so they stay mirrors of each
// other. Later lookups then go back to SQL.
void Replica::anotarInodo(const std::string& id, std::uint64_t ino) const {
  // A memory, not a store: the replica has every inode, and a drive of
  // hundreds of thousands of items would otherwise keep them all twice.
  if (inodos_.size() >= kInodosEnMemoria || ids_.size() >= kInodosEnMemoria) {
    inodos_.clear();
    ids_.clear();
  }
  inodos_[id] = ino;
  ids_[ino] = id;
}

// Never assigns an inode and does not fill the memory. An id with no inode yet gives none.
std::optional<std::uint64_t> Replica::inodoSinCerrojo(const std::string& id) const {
  if (id == kRaiz) return 1;
  if (const auto it = inodos_.find(id); it != inodos_.end()) return it->second;
  auto* s = preparar("SELECT ino FROM inodos WHERE id = ?1");
  Uso uso{s};
  enlazar(s, 1, id);
  if (sqlite3_step(s) != SQLITE_ROW) return std::nullopt;
  return static_cast<std::uint64_t>(sqlite3_column_int64(s, 0)) + 1;
}

// Reverses the plus-one offset: inode 2 looks up rowid 1. The answer is remembered for later
// lookups.
std::optional<std::string> Replica::idDeInodo(std::uint64_t inodo) const {
  if (inodo == 1) return kRaiz;
  std::lock_guard l(cerrojo_);
  if (const auto it = ids_.find(inodo); it != ids_.end()) return it->second;
  auto* s = preparar("SELECT id FROM inodos WHERE ino = ?1");
  Uso uso{s};
  sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(inodo - 1));
  if (sqlite3_step(s) != SQLITE_ROW) return std::nullopt;
  std::string id = texto(s, 0);
  anotarInodo(id, inodo);
  return id;
}

// An upsert. On conflict, `visto`, `visible`, `listado`, `en_disco`, the date columns and
// `apartado` keep their stored values, so `visto` is only ever set on the first insert.
void Replica::escribirItem(const ItemReplica& i) {
  auto* s = preparar(
      "INSERT INTO items(id, padre, nombre, carpeta, tipo, tamano, modificado, version_contenido, "
      "version_metadatos, capacidades, visto, local) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
      "ON CONFLICT(id) DO UPDATE SET padre = excluded.padre, nombre = excluded.nombre, "
      "carpeta = excluded.carpeta, tipo = excluded.tipo, tamano = excluded.tamano, "
      "modificado = excluded.modificado, version_contenido = excluded.version_contenido, "
      "version_metadatos = excluded.version_metadatos, capacidades = excluded.capacidades, "
      "local = excluded.local");
  Uso uso{s};
  enlazar(s, 1, i.id);
  enlazar(s, 2, i.padre);
  enlazar(s, 3, i.nombre);
  sqlite3_bind_int(s, 4, i.carpeta ? 1 : 0);
  enlazar(s, 5, i.tipo);
  enlazar(s, 6, i.tamano);
  enlazar(s, 7, i.modificado);
  enlazarBlob(s, 8, i.version.contentVersion);
  enlazarBlob(s, 9, i.version.metadataVersion);
  sqlite3_bind_int64(s, 10, i.capacidades);
  // Kept from the first time: items without a date of their own show this one.
  sqlite3_bind_int64(s, 11,
                     std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count());
  sqlite3_bind_int(s, 12, i.local ? 1 : 0);
  if (sqlite3_step(s) != SQLITE_DONE) throw errorSql(db_, "guardar " + i.id);
}

// Only the root's old entry is queued for invalidation, since its descendants' entries live under
// folders that are deleted too. `ids` includes `id` itself.
void Replica::borrarArbol(const std::string& id, Invalidaciones& inv) {
  const auto raiz = itemSinCerrojo(id);
  if (!raiz) return;
  inv.entradas.emplace_back(raiz->padre, raiz->visible);
  std::vector<std::string> ids;
  {
    auto* s = preparar(
        "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION SELECT items.id FROM items JOIN sub "
        "ON items.padre = sub.id) SELECT id FROM sub");
    Uso uso{s};
    enlazar(s, 1, id);
    while (sqlite3_step(s) == SQLITE_ROW) ids.push_back(texto(s, 0));
  }
  for (const auto& borrado : ids) {
    borrarFila(borrado, inv);
    inv.items.push_back(borrado);
    inv.borrados.push_back(borrado);
  }
}

// `nombresVisibles` returns names aligned by index with `hermanos`, and only rows whose name
// changed are written. An empty old name means the row was never shown, so there is no entry to
// drop.
void Replica::renombrarHijos(const std::string& padre, Invalidaciones& inv) {
  // A folder may hold hundreds of thousands of items and this runs on every
  // change in it: only the columns the names depend on are read.
  std::vector<Hermano> hermanos;
  std::vector<std::string> actuales;
  porFila(
      "SELECT id, nombre, local, visible FROM items WHERE padre = ?1 AND id <> ?1 "
      "ORDER BY visible",
      padre, [&](sqlite3_stmt* s) {
        hermanos.push_back({texto(s, 0), texto(s, 1), sqlite3_column_int(s, 2) != 0});
        actuales.push_back(texto(s, 3));
      });
  const auto visibles = nombresVisibles(hermanos);
  auto* s = preparar("UPDATE items SET visible = ?2 WHERE id = ?1");
  bool cambio = false;
  for (std::size_t i = 0; i < hermanos.size(); ++i) {
    if (actuales[i] == visibles[i]) continue;
    cambio = true;
    if (!actuales[i].empty()) inv.entradas.emplace_back(padre, actuales[i]);
    Uso uso{s};
    enlazar(s, 1, hermanos[i].identificador);
    enlazar(s, 2, visibles[i]);
    if (sqlite3_step(s) != SQLITE_DONE) throw errorSql(db_, "nombre visible");
  }
  if (cambio) inv.items.push_back(padre);
}

void Replica::escribirVisto(const ItemReplica& i, std::set<std::string>& padres,
                            Invalidaciones& inv) {
  // `antes` is read before `escribirItem` overwrites the row, so the old folder and name can still
  // be compared.
  const auto antes = itemSinCerrojo(i.id);
  if (antes) {
    if (antes->padre != i.padre) {
      padres.insert(antes->padre);
      inv.entradas.emplace_back(antes->padre, antes->visible);
    }
    if (antes->version != i.version || antes->nombre != i.nombre) inv.items.push_back(i.id);
    // A document an editor moved aside that the service moves or renames
    // meanwhile is no longer under the name the editor will save to: shown
    // where it is now, it is not hidden behind the editor's copy for good.
    // A save under the old name is then a new document beside it.
    if (antes->apartado && (antes->padre != i.padre || antes->nombre != i.nombre)) {
      mostrarSinCerrojo(*antes, inv);
    }
  }
  // Only a new name in the folder changes what it lists (and the names
  // shown beside it); an edit of its contents or times does not.
  if (!antes || antes->padre != i.padre || antes->nombre != i.nombre) {
    padres.insert(i.padre);
  }
  escribirItem(i);
}

// The current `paso_` serves as the mark, so only a later `tocar` can count as newer than it.
std::uint64_t Replica::empezarConsulta() {
  std::lock_guard l(cerrojo_);
  consultas_.insert(paso_);
  return paso_;
}

// For example, with marks {5, 9} still open, an id touched at step 4 is forgotten and one touched
// at step 7 is kept.
void Replica::terminarConsulta(std::uint64_t marca) {
  std::lock_guard l(cerrojo_);
  if (const auto it = consultas_.find(marca); it != consultas_.end()) consultas_.erase(it);
  if (consultas_.empty()) {
    tocados_.clear();
    return;
  }
  // What no answer still awaited can be older than is forgotten.
  const auto masAntigua = *consultas_.begin();
  std::erase_if(tocados_, [&](const auto& t) { return t.second <= masAntigua; });
}

// Touches are recorded only while some request is outstanding. Each touch advances `paso_` past
// every mark already given out, so with mark 5 taken, the next touch is step 6 and counts as
// newer.
void Replica::tocar(const std::string& id) {
  if (!consultas_.empty()) tocados_[id] = ++paso_;
}

bool Replica::tocadoDesde(const std::string& id, std::uint64_t marca) const {
  const auto it = tocados_.find(id);
  return it != tocados_.end() && it->second > marca;
}

// `marca` comes from `empezarConsulta`, taken before the listing was requested. Ids touched since
// then keep their local state instead of what the listing says.
Invalidaciones Replica::aplicarListado(const std::string& contenedor,
                                       std::vector<ItemReplica> items,
                                       std::optional<std::uint64_t> marca) {
  std::lock_guard l(cerrojo_);
  const auto nuevo = [&](const std::string& id) { return marca && tocadoDesde(id, *marca); };
  // The folder itself went away meanwhile: its listing has nowhere to go.
  if (nuevo(contenedor) && !itemSinCerrojo(contenedor)) return {};
  Invalidaciones inv;
  Transaccion t(db_);
  std::set<std::string> padres{contenedor};
  // Views into `items`, which outlives them.
  std::unordered_set<std::string_view> listados;
  listados.reserve(items.size());
  for (const auto& i : items) {
    listados.insert(i.id);
    if (!nuevo(i.id)) escribirVisto(i, padres, inv);
  }
  // Local items are not the service's to list. Only identifiers are read:
  // the folder may be a very large one.
  std::vector<std::string> idos;
  // Rows of the folder that the listing no longer names, and that were not touched meanwhile, are
  // deleted together with their subtrees.
  porFila("SELECT id FROM items WHERE padre = ?1 AND id <> ?1 AND local = 0", contenedor,
          [&](sqlite3_stmt* s) {
            std::string id = texto(s, 0);
            if (!listados.contains(id) && !nuevo(id)) idos.push_back(std::move(id));
          });
  for (const auto& id : idos) borrarArbol(id, inv);
  if (!itemSinCerrojo(contenedor)) {
    // A folder listed before its own attributes arrived: a plain readable folder.
    ItemReplica stub;
    stub.id = contenedor;
    // The root has no parent. Any other folder sits under the root until its own attributes arrive
    // through `escribirVisto`.
    stub.padre = contenedor == kRaiz ? std::string() : kRaiz;
    stub.nombre = contenedor;
    stub.carpeta = true;
    stub.tipo = "inode/directory";
    stub.capacidades = plataforma::capacidades::allowsReading;
    escribirItem(stub);
  }
  {
    // Sets the flag that `contenedoresListados` reads back.
    auto* s = preparar("UPDATE items SET listado = 1 WHERE id = ?1");
    Uso uso{s};
    enlazar(s, 1, contenedor);
    if (sqlite3_step(s) != SQLITE_DONE) throw errorSql(db_, "listado " + contenedor);
  }
  // Visible names are recomputed once per affected folder, after all the rows have been written,
  // so suffixes are chosen against the final set of names.
  for (const auto& p : padres) renombrarHijos(p, inv);
  // The kernel keeps folder listings: every folder touched lists afresh.
  inv.items.insert(inv.items.end(), padres.begin(), padres.end());
  t.confirmar();
  return inv;
}

Invalidaciones Replica::aplicarCambios(std::vector<ItemReplica> actualizados,
                                       const std::vector<std::string>& borrados,
                                       std::optional<std::uint64_t> marca) {
  std::lock_guard l(cerrojo_);
  Invalidaciones inv;
  Transaccion t(db_);
  aplicarSinCerrojo(actualizados, borrados, marca, inv);
  t.confirmar();
  return inv;
}

// Deletions run before updates, so an item both deleted and updated ends up present. Touching the
// deleted ids stops an older listing from bringing them back.
void Replica::aplicarSinCerrojo(const std::vector<ItemReplica>& actualizados,
                                const std::vector<std::string>& borrados,
                                std::optional<std::uint64_t> marca, Invalidaciones& inv) {
  std::set<std::string> padres;
  for (const auto& id : borrados) {
    if (id == kRaiz) continue;
    const auto antes = itemSinCerrojo(id);
    if (!antes) continue;
    padres.insert(antes->padre);
    borrarArbol(id, inv);
  }
  for (const auto& id : inv.borrados) tocar(id);
  for (const auto& i : actualizados) {
    if (marca && tocadoDesde(i.id, *marca)) continue;
    escribirVisto(i, padres, inv);
    tocar(i.id);
  }
  for (const auto& p : padres) renombrarHijos(p, inv);
  inv.items.insert(inv.items.end(), padres.begin(), padres.end());
}

// A local write. Touching the item keeps a listing already in flight from overwriting it. The item
// is invalidated only when it is new or its version or capabilities changed.
Invalidaciones Replica::guardar(ItemReplica item) {
  std::lock_guard l(cerrojo_);
  Invalidaciones inv;
  Transaccion t(db_);
  const auto antes = itemSinCerrojo(item.id);
  escribirItem(item);
  tocar(item.id);
  if (!antes || antes->version != item.version || antes->capacidades != item.capacidades)
    inv.items.push_back(item.id);
  if (!item.padre.empty() && item.id != kRaiz) renombrarHijos(item.padre, inv);
  t.confirmar();
  return inv;
}

void Replica::marcarEnDisco(const std::string& id, std::optional<std::string> version,
                            std::optional<std::int64_t> tamano) {
  std::lock_guard l(cerrojo_);
  // The cache replaces contents after their old mark is gone for good, and
  // names new ones only once they are on the disk: the marks wait too.
  Duradera d(db_);
  marcarEnDiscoSinCerrojo(id, version, tamano);
}

// A null version clears the mark. The size is updated only when the marked version equals the
// item's current content version, and an absent size keeps the old one.
void Replica::marcarEnDiscoSinCerrojo(const std::string& id,
                                      const std::optional<std::string>& version,
                                      std::optional<std::int64_t> tamano) {
  auto* s = preparar(
      "UPDATE items SET en_disco = ?2, tamano = CASE WHEN version_contenido = ?2 "
      "THEN coalesce(?3, tamano) ELSE tamano END WHERE id = ?1");
  Uso uso{s};
  enlazar(s, 1, id);
  if (version) {
    enlazarBlob(s, 2, *version);
  } else {
    sqlite3_bind_null(s, 2);
  }
  enlazar(s, 3, tamano);
  if (sqlite3_step(s) != SQLITE_DONE) throw errorSql(db_, "contenido " + id);
}

void Replica::olvidarEnDisco(const std::string& id) {
  std::lock_guard l(cerrojo_);
  marcarEnDiscoSinCerrojo(id, std::nullopt, std::nullopt);
}

// The clamp keeps seconds times 1e9 plus the nanoseconds within int64. `kTope` works out to
// 9223372035 seconds. The date is tied to `version`, so the item shows it only while its content
// version matches.
void Replica::fijarFecha(const std::string& id, const timespec& fecha, const std::string& version) {
  constexpr std::int64_t kMil = 1000000000;
  constexpr std::int64_t kTope = std::numeric_limits<std::int64_t>::max() / kMil - 1;
  const std::int64_t segundos = std::clamp<std::int64_t>(fecha.tv_sec, -kTope, kTope);
  std::lock_guard l(cerrojo_);
  Duradera d(db_);
  auto* s = preparar("UPDATE items SET fecha_usuario = ?2, fecha_version = ?3 WHERE id = ?1");
  Uso uso{s};
  enlazar(s, 1, id);
  sqlite3_bind_int64(s, 2, segundos * kMil + fecha.tv_nsec);
  enlazarBlob(s, 3, version);
  if (sqlite3_step(s) != SQLITE_DONE) throw errorSql(db_, "fecha " + id);
}

// Moves the date to `despues` only if it still belongs to `antes`. Otherwise no row changes, and
// no error is raised.
void Replica::seguirFecha(const std::string& id, const std::string& antes,
                          const std::string& despues) {
  std::lock_guard l(cerrojo_);
  Duradera d(db_);
  auto* s = preparar("UPDATE items SET fecha_version = ?3 WHERE id = ?1 AND fecha_version = ?2");
  Uso uso{s};
  enlazar(s, 1, id);
  enlazarBlob(s, 2, antes);
  enlazarBlob(s, 3, despues);
  if (sqlite3_step(s) != SQLITE_DONE) throw errorSql(db_, "fecha " + id);
}

std::optional<std::string> Replica::ancla() const {
  std::lock_guard l(cerrojo_);
  auto* s = preparar("SELECT valor FROM estado WHERE clave = 'ancla'");
  Uso uso{s};
  if (sqlite3_step(s) != SQLITE_ROW) return std::nullopt;
  return texto(s, 0);
}

// The upsert keeps a single row under the key 'ancla'.
void Replica::guardarAncla(const std::string& ancla) {
  std::lock_guard l(cerrojo_);
  auto* s = preparar(
      "INSERT INTO estado(clave, valor) VALUES('ancla', ?1) "
      "ON CONFLICT(clave) DO UPDATE SET valor = excluded.valor");
  Uso uso{s};
  enlazarBlob(s, 1, ancla);
  if (sqlite3_step(s) != SQLITE_DONE) throw errorSql(db_, "ancla");
}

}  // namespace quorvia::anfitrion
