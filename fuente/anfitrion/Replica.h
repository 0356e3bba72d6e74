// The replica of one domain: every item the host has seen (identifier,
// parent, name, visible name, type, size, date, versions, capabilities,
// whether its folder was listed, which content version is on disk), the
// inode of each identifier and the sync anchor. The only code of the host
// that speaks SQL: one SQLite database in WAL mode, so a restart shows the
// drive from it before any request. Safe to use from any thread.
#pragma once

#include <time.h>

#include <cstdint>
#include <filesystem>
#include <functional>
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
  // The time the user gave the current contents (nanoseconds since 1970),
  // while the service's content version is the one it was given to.
  std::optional<std::int64_t> fechaUsuario;
  // A document of the service an editor moved aside (renamed to its backup
  // or temporary name): the local file that shows its bytes under that name.
  // Meanwhile the document is not in the drive, and its name is its own: a
  // file created or saved under it is the document's new contents.
  std::optional<std::string> apartado;
};

// The time the drive shows for an item without a local change (nanoseconds
// since 1970): the one the user gave its contents, else the service's, else
// (folders) when the replica first saw it.
inline std::int64_t fechaMostrada(const ItemReplica& item) {
  return item.fechaUsuario.value_or(item.modificado.value_or(item.visto));
}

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

// How an attempt at the change of `id`, which sent the staging file
// `preparado`, ended; `Replica::concluir` writes it with what follows from
// it, in one transaction.
struct Conclusion {
  enum class Como {
    tomado,     // the service took the bytes: `item` is its answer
    sinCambio,  // nothing needed sending (opened for writing, left as it was)
    descartado, // refused: the change is undone, its latest bytes handed back
    perdido,    // its staging file is gone: bytes written since, if any, go on
  };
  Como como = Como::tomado;
  std::string id;
  std::string preparado;
  std::optional<ItemReplica> item;
  bool conflicto = false;  // `item` is a new document beside `id`, which keeps its version
  std::optional<std::uint64_t> marca;
  std::optional<std::int64_t> enCache;  // the cache holds the bytes sent (their size)
};
struct Concluido {
  Invalidaciones inv;
  // The change was still the one sent (not replaced or deleted meanwhile).
  bool vigente = false;
  // The replica kept newer news than the service's answer: a pass settles it.
  bool otraPasada = false;
  // Files of the user's no row names any more: the bytes written after the
  // ones sent when nothing can carry them, or those of a discarded change
  // (latest first).
  std::vector<std::string> sueltos;
  // A creation: the local item as it stood.
  std::optional<ItemReplica> local;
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
  // What the drive shows: documents moved aside are left out.
  std::optional<ItemReplica> hijo(const std::string& padre, const std::string& visible) const;
  // Ordered by visible name.
  std::vector<ItemReplica> hijos(const std::string& padre) const;
  // The same children one at a time, each with its inode (see `inodo`),
  // without holding them all: a folder may hold hundreds of thousands.
  // `cada` runs with the replica locked and must not call it.
  void recorrerHijos(const std::string& padre,
                     const std::function<void(const ItemReplica&, std::uint64_t)>& cada);
  // The document moved aside whose name in `padre` is `visible`.
  std::optional<ItemReplica> apartadoEn(const std::string& padre, const std::string& visible) const;
  // The document moved aside as the local item `local`.
  std::optional<ItemReplica> apartadoComo(const std::string& local) const;
  // Folders whose listing is in the replica.
  std::vector<std::string> contenedoresListados() const;
  // The items whose contents the cache holds and may evict: those with no
  // pending change, not kept offline.
  std::vector<std::string> conContenidoEnDisco() const;

  // Items the user keeps available offline: their contents, and those of
  // every document below a kept folder (arriving later too), stay on the disk.
  void fijarSinConexion(const std::string& id, bool fijado);
  // Whether `id` is kept, by itself or by a folder above it.
  bool sinConexion(const std::string& id) const;
  // The items kept by themselves, as the user chose them.
  std::vector<std::string> fijados() const;
  // Every item kept, by itself or by a folder above it, as the replica knows them.
  std::vector<ItemReplica> conservados() const;
  // `id` and every item below it.
  std::vector<std::string> debajo(const std::string& id) const;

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
  // Forgets the cached copy of `id`, whose file is about to go, without
  // waiting for the disk: a mark that comes back after a power cut names a
  // file that is not there, and an open then fetches the contents again.
  void olvidarEnDisco(const std::string& id);

  // The time the user gave the contents `version` of `id` (a time set with
  // `utimens`, or the one the user's bytes had when the service took them):
  // the drive shows it instead of the service's until the content version
  // changes.
  // A time too far from 1970 for nanoseconds in 64 bits stops at the
  // furthest they can say.
  void fijarFecha(const std::string& id, const timespec& fecha, const std::string& version);
  // The service gave `id` a new version for a new name or place (its
  // versions change with either): a time the user gave its contents at
  // `antes` goes on at `despues`.
  void seguirFecha(const std::string& id, const std::string& antes, const std::string& despues);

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
  // The change of `c.id` moves on after an attempt (see `Conclusion`):
  // unless it was replaced or deleted meanwhile, it goes, or the bytes
  // written while it was sent (`siguiente`) become the change that follows,
  // an edit of the version just made. A discarded creation takes its local
  // item with it; a discarded change keeps no bytes but its latest, which
  // the caller keeps in the recovery folder.
  Concluido concluir(const Conclusion& c);
  // The pending change whose staging file (or the copy that follows it) is `archivo`.
  std::optional<std::string> duenioDe(const std::string& archivo) const;
  // Staging files that moved (old path -> new path): the pending changes
  // naming them name the new paths, all in one transaction.
  void renombrarPreparados(const std::map<std::string, std::string>& mudados);
  // A local item takes another place or name (and kind of change); a
  // creation already attempted keeps the name it was sent with.
  // Throws ENOENT when the item is gone (a creation took it meanwhile).
  Invalidaciones moverLocal(const std::string& id, const std::string& padre,
                            const std::string& nombre, Pendiente::Clase clase);
  // A local item goes away with its pending change.
  Invalidaciones borrarLocal(const std::string& id);
  // The local item `local` becomes the edit of the service's document
  // `pendiente.id` (a temporary copy saved over the original), which shows
  // again if it was moved aside.
  Invalidaciones sustituirContenido(const std::string& local, const Pendiente& pendiente);
  // The document `documento` is moved aside as the new local item `local`
  // (with its pending change, which never leaves the host), and `local`
  // takes the document's inode, as a file renamed on a disk keeps its own.
  // Deleting or replacing `local` shows the document again.
  Invalidaciones apartar(const std::string& documento, ItemReplica local,
                         const Pendiente& pendiente);
  // The document moved aside shows again under its name.
  Invalidaciones mostrar(const std::string& documento);
  // The local item `documento` was moved aside as goes back to being that
  // document, unchanged: the item and its pending change go, and the
  // document shows (again, if it was still aside) with the item's inode.
  Invalidaciones devolverApartado(const std::string& local, const std::string& documento);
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
  // Runs `sql` with `parametro` as ?1 and hands `cada` every row.
  void porFila(const char* sql, const std::string& parametro,
               const std::function<void(sqlite3_stmt*)>& cada) const;
  std::optional<ItemReplica> leerUno(sqlite3_stmt* s) const;
  std::vector<ItemReplica> leerTodos(sqlite3_stmt* s) const;
  void escribirItem(const ItemReplica& item);
  // Writes an item the extension reported, noting the folders whose names
  // must be worked out again and what the kernel must forget.
  void escribirVisto(const ItemReplica& item, std::set<std::string>& padres, Invalidaciones& inv);
  void borrarArbol(const std::string& id, Invalidaciones& inv);
  void escribirPendiente(const Pendiente& pendiente);
  void borrarPendiente(const std::string& id);
  // Deletes the row of `id`; a document moved aside as it shows again.
  void borrarFila(const std::string& id, Invalidaciones& inv);
  std::optional<Pendiente> pendienteSinCerrojo(const std::string& id) const;
  void aplicarSinCerrojo(const std::vector<ItemReplica>& actualizados,
                         const std::vector<std::string>& borrados,
                         std::optional<std::uint64_t> marca, Invalidaciones& inv);
  // `reemplazarLocal` inside a transaction; the inode to record once committed.
  std::optional<std::uint64_t> reemplazarSinCerrojo(const std::string& local, ItemReplica item,
                                                    std::optional<std::uint64_t> marca,
                                                    Invalidaciones& inv);
  void marcarEnDiscoSinCerrojo(const std::string& id, const std::optional<std::string>& version,
                               std::optional<std::int64_t> tamano);
  // Gives `id` the inode of `de` (in the transaction under way); the inode,
  // or none when `de` had none. Once committed, `recordarInodo` brings the
  // memory of inodes in line.
  std::optional<std::uint64_t> heredarInodo(const std::string& de, const std::string& id);
  void recordarInodo(const std::string& de, const std::string& id, std::uint64_t ino);
  // `inodo` with the lock held.
  std::uint64_t inodoBloqueado(const std::string& id);
  // The inode an identifier already has, without giving it one.
  std::optional<std::uint64_t> inodoSinCerrojo(const std::string& id) const;
  void renombrarHijos(const std::string& padre, Invalidaciones& inv);
  std::optional<ItemReplica> itemSinCerrojo(const std::string& id) const;
  // The child of `padre` named `visible` that is (or is not) a document moved aside.
  std::optional<ItemReplica> porNombre(bool apartado, const std::string& padre,
                                       const std::string& visible) const;
  // A local item and its pending change go (in the transaction under way).
  void quitarLocalSinCerrojo(const std::string& id, Invalidaciones& inv);
  std::optional<ItemReplica> apartadoSinCerrojo(const std::string& local) const;
  // Clears the mark of a document moved aside, for the kernel too.
  void mostrarSinCerrojo(const ItemReplica& documento, Invalidaciones& inv);
  // Notes that `id` changed, for the answers still awaited.
  void tocar(const std::string& id);
  bool tocadoDesde(const std::string& id, std::uint64_t marca) const;

  sqlite3* db_;
  mutable std::mutex cerrojo_;
  // Inodes never change once given: the last ones looked at are kept in
  // memory, up to this many (then it starts over).
  static constexpr std::size_t kInodosEnMemoria = 16384;
  void anotarInodo(const std::string& id, std::uint64_t ino) const;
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
