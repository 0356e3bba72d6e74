// The replica of one domain: every item the host has seen (identifier,
// parent, name, visible name, type, size, date, versions, capabilities,
// whether its folder was listed, which content version is on disk), the
// inode of each identifier and the sync anchor. The only code of the host
// that speaks SQL: one SQLite database in WAL mode, so a restart shows the
// drive from it before any request. Safe to use from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "plataforma/item_proveedor.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvia::anfitrion {

struct ItemReplica {
  std::string id;
  std::string padre;
  std::string nombre;   // as the service names it
  std::string visible;  // the name the drive shows (NombresSeguros)
  bool carpeta = false;
  std::string tipo;
  std::optional<std::int64_t> tamano;
  std::optional<std::int64_t> modificado;  // nanoseconds since 1970
  std::int64_t visto = 0;  // when the replica first stored it (nanoseconds since 1970)
  plataforma::VersionItem version;
  plataforma::CapacidadesItem capacidades = 0;
  bool listado = false;                // a folder whose every page was listed
  std::optional<std::string> enDisco;  // the content version of the cached copy
  // Only this host knows it: a file written in the drive and not uploaded
  // yet, or an editor's temporary that never is.
  bool local = false;
  // The staging copy holding the user's latest bytes, while a local change is pending.
  std::optional<std::string> preparado;
  // That copy is being (or was) sent and must stay as it is: a change of it
  // goes to a copy of its own.
  bool congelado = false;
};

// A local change the service has not taken yet, with the staging file that
// holds the user's bytes. Kept in the replica before the call that made it
// returns, so it outlives the host.
struct Pendiente {
  enum class Clase {
    nuevo = 1,      // a new document, to create
    contenido = 2,  // new contents of a document of the service
    temporal = 3,   // an editor's temporary: stays local, never sent
  };
  std::string id;  // the item (a local one for `nuevo` and `temporal`)
  Clase clase = Clase::nuevo;
  std::string preparado;
  std::string padre;   // where the item is, and its name: what a creation
  std::string nombre;  // sends, and what a recovered file is called
  plataforma::VersionItem base;  // `contenido`: the service's version the edit started from
  std::int64_t creado = 0;       // when the change began (nanoseconds since 1970)
  // Once an upload of it was started, the staging file and the name it went
  // with stay as they were until the service has taken them: an attempt
  // whose answer was lost is sent again the same, and the service knows it
  // (its key is made of them). What the user writes meanwhile goes to
  // `siguiente`, sent after.
  bool intentado = false;
  std::optional<std::string> siguiente;
  // `contenido` found in conflict: the folder and name of the new document
  // the user's bytes go up as. Decided once, so every attempt is the same
  // upload even if the document is renamed meanwhile.
  std::optional<std::string> conflictoPadre;
  std::optional<std::string> conflictoNombre;
};

// What a write changed, for the kernel's caches: names that went away or now
// name another item, and items whose attributes or contents changed.
struct Invalidaciones {
  std::vector<std::pair<std::string, std::string>> entradas;  // (folder, visible name)
  std::vector<std::string> items;
  // Items no longer in the replica (their cached contents can go).
  std::vector<std::string> borrados;
  bool vacias() const { return entradas.empty() && items.empty(); }
};

class Replica {
 public:
  // Opens (creating when missing) the database; its directory is made 0700
  // and the files 0600. Throws ErrorPlataforma.
  static std::shared_ptr<Replica> abrir(const std::filesystem::path& archivo);
  ~Replica();
  Replica(const Replica&) = delete;
  Replica& operator=(const Replica&) = delete;

  std::optional<ItemReplica> item(const std::string& id) const;
  std::optional<ItemReplica> hijo(const std::string& padre, const std::string& visible) const;
  // Ordered by visible name.
  std::vector<ItemReplica> hijos(const std::string& padre) const;
  // Folders whose listing is in the replica.
  std::vector<std::string> contenedoresListados() const;

  // The inode of an identifier: the root container is 1; any other gets a
  // number the first time it is asked and keeps it for good.
  std::uint64_t inodo(const std::string& id);
  std::optional<std::string> idDeInodo(std::uint64_t inodo) const;

  // What the service said can arrive after newer news: a listing or a fetch
  // asked before a change pass, a rename or a creation the service took, and
  // answered after them. Such an answer carries the mark `empezarConsulta`
  // gave before it was asked, and leaves the items changed since as they
  // stand. The mark goes back with `terminarConsulta` once the answer is in,
  // applied or not. Without a mark nothing is newer than the answer.
  std::uint64_t empezarConsulta();
  void terminarConsulta(std::uint64_t marca);

  // A complete listing of `contenedor`: its items are stored, children it no
  // longer has are removed with everything under them, the folder is marked
  // listed and its visible names are computed afresh.
  Invalidaciones aplicarListado(const std::string& contenedor, std::vector<ItemReplica> items,
                                std::optional<std::uint64_t> marca = std::nullopt);
  // Updated items (stored wherever their parent says) and deleted identifiers
  // (removed with everything under them, mark or not).
  Invalidaciones aplicarCambios(std::vector<ItemReplica> actualizados,
                                const std::vector<std::string>& borrados,
                                std::optional<std::uint64_t> marca = std::nullopt);
  // Stores one item as it stands (the root container's own attributes).
  Invalidaciones guardar(ItemReplica item);
  // The cached copy of an item's contents: its content version, or none.
  // A known size replaces the stored one when the item is at that version (a
  // newer one that came meanwhile keeps its own).
  void marcarEnDisco(const std::string& id, std::optional<std::string> version,
                     std::optional<std::int64_t> tamano = std::nullopt);

  // Local changes. A new local item comes with its pending change, in one
  // transaction; so does every step below.
  Invalidaciones crearLocal(ItemReplica item, const Pendiente& pendiente);
  std::optional<Pendiente> pendiente(const std::string& id) const;
  std::vector<Pendiente> pendientes() const;
  // Inserts or replaces the pending change of `pendiente.id`.
  void guardarPendiente(const Pendiente& pendiente);
  void quitarPendiente(const std::string& id);
  // An upload of the change of `id` starts: its file and name are kept as they are.
  void marcarIntentado(const std::string& id);
  // Staging files that moved (old path -> new path): the pending changes
  // naming them name the new paths, all in one transaction.
  void renombrarPreparados(const std::map<std::string, std::string>& mudados);
  // A local item takes another place or name (and kind of change); a
  // creation already attempted keeps the name it was sent with.
  Invalidaciones moverLocal(const std::string& id, const std::string& padre,
                            const std::string& nombre, Pendiente::Clase clase);
  // A local item goes away with its pending change.
  Invalidaciones borrarLocal(const std::string& id);
  // The local item `local` becomes the edit of the service's document
  // `pendiente.id` (a temporary copy saved over the original).
  Invalidaciones sustituirContenido(const std::string& local, const Pendiente& pendiente);
  // The service took the local item `local`: from now on it is `item`, under
  // the same inode when the item has none yet. With a mark, an item that
  // changed since stays as it stands (the local one goes all the same).
  Invalidaciones reemplazarLocal(const std::string& local, ItemReplica item,
                                 std::optional<std::uint64_t> marca = std::nullopt);

  std::optional<std::string> ancla() const;
  void guardarAncla(const std::string& ancla);

 private:
  explicit Replica(sqlite3* db);
  void ejecutar(const char* sql) const;
  sqlite3_stmt* preparar(const char* sql) const;
  std::optional<ItemReplica> leerUno(sqlite3_stmt* s) const;
  std::vector<ItemReplica> leerTodos(sqlite3_stmt* s) const;
  void escribirItem(const ItemReplica& item);
  // Writes an item the extension reported, noting the folders whose names
  // must be worked out again and what the kernel must forget.
  void escribirVisto(const ItemReplica& item, std::set<std::string>& padres, Invalidaciones& inv);
  void borrarArbol(const std::string& id, Invalidaciones& inv);
  void escribirPendiente(const Pendiente& pendiente);
  void borrarPendiente(const std::string& id);
  void borrarFila(const std::string& id);
  // Gives `id` the inode of the local item `local` (in the transaction under
  // way); the inode, or none when the local item had none. Once committed,
  // `recordarInodo` brings the memory of inodes in line.
  std::optional<std::uint64_t> heredarInodo(const std::string& local, const std::string& id);
  void recordarInodo(const std::string& local, const std::string& id, std::uint64_t ino);
  // The inode an identifier already has, without giving it one.
  std::optional<std::uint64_t> inodoSinCerrojo(const std::string& id) const;
  void renombrarHijos(const std::string& padre, Invalidaciones& inv);
  std::vector<ItemReplica> hijosSinCerrojo(const std::string& padre) const;
  std::optional<ItemReplica> itemSinCerrojo(const std::string& id) const;
  // Notes that `id` changed, for the answers still awaited.
  void tocar(const std::string& id);
  bool tocadoDesde(const std::string& id, std::uint64_t marca) const;

  sqlite3* db_;
  mutable std::mutex cerrojo_;
  // Inodes never change once given: kept in memory after the first look.
  mutable std::unordered_map<std::string, std::uint64_t> inodos_;
  mutable std::unordered_map<std::uint64_t, std::string> ids_;
  // Each change made while an answer is awaited gets the next step; the
  // items changed since the oldest mark still out, with their last step.
  std::uint64_t paso_ = 0;
  std::multiset<std::uint64_t> consultas_;
  std::unordered_map<std::string, std::uint64_t> tocados_;
  // Prepared statements by their text (each a string that lives as long as the program).
  mutable std::map<const char*, sqlite3_stmt*> sentencias_;
};

}  // namespace quorvia::anfitrion
