// The replica's local side: items only this host knows and the pending
// changes that carry the user's bytes to the service. Every write here is on
// the disk when it returns (`Duradera`): a pending change names the user's
// only copy of unsent bytes, and must not roll back at a power cut.
#include <chrono>
#include <map>
#include <set>

#include "anfitrion/Replica.h"
#include "anfitrion/ReplicaSql.h"

namespace quorvia::anfitrion {

using namespace sql;

namespace {

// The column order every pending-change SELECT uses; `leerPendiente` reads the columns by these
// positions (0 is id, 11 is conflicto_nombre), so the two must change together.
constexpr const char* kColumnasPendiente =
    "id, clase, preparado, padre, nombre, base_contenido, base_metadatos, creado, intentado, "
    "siguiente, conflicto_padre, conflicto_nombre";

// Builds a Pendiente from the current row of a statement selecting `kColumnasPendiente`; a NULL in
// the last three columns leaves the optional empty rather than holding an empty string.
Pendiente leerPendiente(sqlite3_stmt* s) {
  Pendiente p;
  p.id = texto(s, 0);
  p.clase = static_cast<Pendiente::Clase>(sqlite3_column_int(s, 1));
  p.preparado = texto(s, 2);
  p.padre = texto(s, 3);
  p.nombre = texto(s, 4);
  p.base.contentVersion = texto(s, 5);
  p.base.metadataVersion = texto(s, 6);
  p.creado = sqlite3_column_int64(s, 7);
  p.intentado = sqlite3_column_int(s, 8) != 0;
  if (sqlite3_column_type(s, 9) != SQLITE_NULL) p.siguiente = texto(s, 9);
  if (sqlite3_column_type(s, 10) != SQLITE_NULL) p.conflictoPadre = texto(s, 10);
  if (sqlite3_column_type(s, 11) != SQLITE_NULL) p.conflictoNombre = texto(s, 11);
  return p;
}

}  // namespace

// Inserts or replaces by id: a later call for the same id overwrites every column, including
// `intentado` and `siguiente`, with what `p` holds.
void Replica::escribirPendiente(const Pendiente& p) {
  auto* s = preparar(
      "INSERT OR REPLACE INTO pendientes(id, clase, preparado, padre, nombre, base_contenido, "
      "base_metadatos, creado, intentado, siguiente, conflicto_padre, conflicto_nombre) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
  Uso uso{s};
  enlazar(s, 1, p.id);
  sqlite3_bind_int(s, 2, static_cast<int>(p.clase));
  enlazar(s, 3, p.preparado);
  enlazar(s, 4, p.padre);
  enlazar(s, 5, p.nombre);
  enlazarBlob(s, 6, p.base.contentVersion);
  enlazarBlob(s, 7, p.base.metadataVersion);
  sqlite3_bind_int64(s, 8, p.creado);
  sqlite3_bind_int(s, 9, p.intentado ? 1 : 0);
  // The three optional columns are bound in order as ?10, ?11 and ?12; an empty optional is stored
  // as NULL so reading it back yields an empty optional again.
  const std::optional<std::string>* opcionales[] = {&p.siguiente, &p.conflictoPadre,
                                                    &p.conflictoNombre};
  for (int i = 0; i < 3; ++i) {
    if (*opcionales[i]) {
      enlazar(s, 10 + i, **opcionales[i]);
    } else {
      sqlite3_bind_null(s, 10 + i);
    }
  }
  if (sqlite3_step(s) != SQLITE_DONE) throw errorSql(db_, "pendiente " + p.id);
}

// Removing an id with no pending change is not an error: the DELETE touches no row and still ends
// with SQLITE_DONE.
void Replica::borrarPendiente(const std::string& id) {
  auto* s = preparar("DELETE FROM pendientes WHERE id = ?1");
  Uso uso{s};
  enlazar(s, 1, id);
  if (sqlite3_step(s) != SQLITE_DONE) throw errorSql(db_, "pendiente " + id);
}

// The row goes first; then, if some document was moved aside as this id, that document shows
// again, so deleting or replacing the local item uncovers the document.
void Replica::borrarFila(const std::string& id, Invalidaciones& inv) {
  {
    auto* s = preparar("DELETE FROM items WHERE id = ?1");
    Uso uso{s};
    enlazar(s, 1, id);
    if (sqlite3_step(s) != SQLITE_DONE) throw errorSql(db_, "borrar " + id);
  }
  if (const auto documento = apartadoSinCerrojo(id)) mostrarSinCerrojo(*documento, inv);
}

// Clears the aside mark and tells the kernel that the document's name in its folder now names it
// again, and that the folder's listing changed.
void Replica::mostrarSinCerrojo(const ItemReplica& documento, Invalidaciones& inv) {
  auto* s = preparar("UPDATE items SET apartado = NULL WHERE id = ?1");
  Uso uso{s};
  enlazar(s, 1, documento.id);
  if (sqlite3_step(s) != SQLITE_DONE) throw errorSql(db_, "mostrar " + documento.id);
  inv.entradas.emplace_back(documento.padre, documento.visible);
  inv.items.push_back(documento.padre);
}

// Moves the inode row of `de` to `id` inside the transaction: any inode `id` had is deleted first,
// so afterwards `id` holds only the inode of `de` and `de` holds none. When `de` never got an
// inode nothing changes.
std::optional<std::uint64_t> Replica::heredarInodo(const std::string& de, const std::string& id) {
  const auto ino = inodoSinCerrojo(de);
  if (!ino) return std::nullopt;
  auto* borrar = preparar("DELETE FROM inodos WHERE id = ?1");
  {
    Uso uso{borrar};
    enlazar(borrar, 1, id);
    if (sqlite3_step(borrar) != SQLITE_DONE) throw errorSql(db_, "inodo " + id);
  }
  auto* s = preparar("UPDATE inodos SET id = ?2 WHERE id = ?1");
  Uso uso{s};
  enlazar(s, 1, de);
  enlazar(s, 2, id);
  if (sqlite3_step(s) != SQLITE_DONE) throw errorSql(db_, "inodo " + id);
  return ino;
}

// Run only after the commit, so the in-memory inode maps never show a move that a failed
// transaction rolled back.
void Replica::recordarInodo(const std::string& de, const std::string& id, std::uint64_t ino) {
  inodos_.erase(de);
  anotarInodo(id, ino);
}

// The item is always stored as local, whatever the caller set, and its row and pending change
// commit together, so a crash never leaves one without the other.
Invalidaciones Replica::crearLocal(ItemReplica item, const Pendiente& pendiente) {
  std::lock_guard l(cerrojo_);
  Duradera d(db_);
  Invalidaciones inv;
  Transaccion t(db_);
  item.local = true;
  escribirItem(item);
  escribirPendiente(pendiente);
  // A new name in the folder can change the visible names of its siblings, so they are worked out
  // again.
  renombrarHijos(item.padre, inv);
  inv.items.push_back(item.padre);
  t.confirmar();
  return inv;
}

std::optional<Pendiente> Replica::pendienteSinCerrojo(const std::string& id) const {
  // Built once per process; its `c_str()` stays valid, which the statement cache keyed by text
  // pointer needs.
  static const std::string sql =
      std::string("SELECT ") + kColumnasPendiente + " FROM pendientes WHERE id = ?1";
  auto* s = preparar(sql.c_str());
  Uso uso{s};
  enlazar(s, 1, id);
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) throw errorSql(db_, "pendiente " + id);
  return leerPendiente(s);
}

std::optional<Pendiente> Replica::pendiente(const std::string& id) const {
  std::lock_guard l(cerrojo_);
  return pendienteSinCerrojo(id);
}

std::optional<std::string> Replica::duenioDe(const std::string& archivo) const {
  std::lock_guard l(cerrojo_);
  // Looks in both the staging column and the next-copy column; LIMIT 1 applies to the whole union,
  // so at most one owner comes back.
  auto* s = preparar(
      "SELECT id FROM pendientes WHERE preparado = ?1 UNION ALL "
      "SELECT id FROM pendientes WHERE siguiente = ?1 LIMIT 1");
  Uso uso{s};
  enlazar(s, 1, archivo);
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) throw errorSql(db_, "pendiente de " + archivo);
  return texto(s, 0);
}

std::vector<Pendiente> Replica::pendientes() const {
  std::lock_guard l(cerrojo_);
  // Oldest change first, with ties broken by id, so changes are handed out in the order they
  // began.
  static const std::string sql =
      std::string("SELECT ") + kColumnasPendiente + " FROM pendientes ORDER BY creado, id";
  auto* s = preparar(sql.c_str());
  Uso uso{s};
  std::vector<Pendiente> todos;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) todos.push_back(leerPendiente(s));
  if (rc != SQLITE_DONE) throw errorSql(db_, "pendientes");
  return todos;
}

// A single statement, so no transaction is needed; `Duradera` still makes it reach the disk before
// returning.
void Replica::guardarPendiente(const Pendiente& pendiente) {
  std::lock_guard l(cerrojo_);
  Duradera d(db_);
  escribirPendiente(pendiente);
}

void Replica::quitarPendiente(const std::string& id) {
  std::lock_guard l(cerrojo_);
  Duradera d(db_);
  borrarPendiente(id);
}

// An id with no pending change updates no row and returns without error.
void Replica::marcarIntentado(const std::string& id) {
  std::lock_guard l(cerrojo_);
  Duradera d(db_);
  auto* s = preparar("UPDATE pendientes SET intentado = 1 WHERE id = ?1");
  Uso uso{s};
  enlazar(s, 1, id);
  if (sqlite3_step(s) != SQLITE_DONE) throw errorSql(db_, "pendiente " + id);
}

// Every old path is replaced in both `preparado` and `siguiente`, all in one transaction, so a
// crash never leaves some changes naming old paths and others new ones.
void Replica::renombrarPreparados(const std::map<std::string, std::string>& mudados) {
  std::lock_guard l(cerrojo_);
  Duradera d(db_);
  Transaccion t(db_);
  auto* preparado = preparar("UPDATE pendientes SET preparado = ?2 WHERE preparado = ?1");
  auto* siguiente = preparar("UPDATE pendientes SET siguiente = ?2 WHERE siguiente = ?1");
  for (const auto& [antes, ahora] : mudados) {
    for (auto* sentencia : {preparado, siguiente}) {
      Uso uso{sentencia};
      enlazar(sentencia, 1, antes);
      enlazar(sentencia, 2, ahora);
      if (sqlite3_step(sentencia) != SQLITE_DONE) throw errorSql(db_, "copia de trabajo " + antes);
    }
  }
  t.confirmar();
}

// Throws ENOENT before any write when the item is gone. The row always takes the new place and
// name, but the pending change does so only while `intentado` is 0: once an upload started, a
// retry must send the same name.
Invalidaciones Replica::moverLocal(const std::string& id, const std::string& padre,
                                   const std::string& nombre, Pendiente::Clase clase) {
  std::lock_guard l(cerrojo_);
  Duradera d(db_);
  Invalidaciones inv;
  Transaccion t(db_);
  auto item = itemSinCerrojo(id);
  if (!item) throw plataforma::errorPosix(ENOENT, id);
  const std::string padreAntes = item->padre;
  // The old name is invalidated before the move so the kernel forgets it even when only the folder
  // changes.
  inv.entradas.emplace_back(padreAntes, item->visible);
  item->padre = padre;
  item->nombre = nombre;
  escribirItem(*item);
  {
    auto* s = preparar(
        "UPDATE pendientes SET padre = ?2, nombre = ?3, clase = ?4 WHERE id = ?1 AND intentado = 0");
    Uso uso{s};
    enlazar(s, 1, id);
    enlazar(s, 2, padre);
    enlazar(s, 3, nombre);
    sqlite3_bind_int(s, 4, static_cast<int>(clase));
    if (sqlite3_step(s) != SQLITE_DONE) throw errorSql(db_, "pendiente " + id);
  }
  renombrarHijos(padre, inv);
  // The old folder's names are only worked out again when it differs from the new one; the same
  // folder needs one pass.
  if (padreAntes != padre) renombrarHijos(padreAntes, inv);
  inv.items.push_back(padre);
  inv.items.push_back(padreAntes);
  t.confirmar();
  return inv;
}

// The pending change always goes, but the row goes only for a local item: a document of the
// service with a pending change keeps its row and only loses the change.
void Replica::quitarLocalSinCerrojo(const std::string& id, Invalidaciones& inv) {
  const auto item = itemSinCerrojo(id);
  borrarPendiente(id);
  if (item && item->local) {
    inv.entradas.emplace_back(item->padre, item->visible);
    borrarFila(id, inv);
    renombrarHijos(item->padre, inv);
    inv.items.push_back(item->padre);
  }
}

Invalidaciones Replica::borrarLocal(const std::string& id) {
  std::lock_guard l(cerrojo_);
  Duradera d(db_);
  Invalidaciones inv;
  Transaccion t(db_);
  quitarLocalSinCerrojo(id, inv);
  t.confirmar();
  return inv;
}

// Order matters: removing the local item may already show a document that was aside as it, so the
// document is read again after that before clearing its mark.
Invalidaciones Replica::sustituirContenido(const std::string& local, const Pendiente& pendiente) {
  std::lock_guard l(cerrojo_);
  Duradera d(db_);
  Invalidaciones inv;
  Transaccion t(db_);
  quitarLocalSinCerrojo(local, inv);
  if (const auto documento = itemSinCerrojo(pendiente.id); documento && documento->apartado) {
    mostrarSinCerrojo(*documento, inv);
  }
  escribirPendiente(pendiente);
  // The kernel now gives the document's name the local file's inode: that
  // inode is the document's from here on (the old one still reaches it
  // while the kernel holds it).
  const auto heredado = heredarInodo(local, pendiente.id);
  inv.items.push_back(pendiente.id);
  t.confirmar();
  // The memory of inodes follows only once the transaction is committed.
  if (heredado) recordarInodo(local, pendiente.id, *heredado);
  return inv;
}

Invalidaciones Replica::reemplazarLocal(const std::string& local, ItemReplica item,
                                        std::optional<std::uint64_t> marca) {
  std::lock_guard l(cerrojo_);
  Duradera d(db_);
  Invalidaciones inv;
  Transaccion t(db_);
  // The id is copied before `item` is moved into the call, since it is needed after the commit.
  const auto id = item.id;
  const auto heredado = reemplazarSinCerrojo(local, std::move(item), marca, inv);
  t.confirmar();
  if (heredado) recordarInodo(local, id, *heredado);
  return inv;
}

// With a mark, an item changed since keeps its row; the local row and pending change go
// regardless. `conocido` is read before the write, so it tells whether the service's item was
// already in the replica.
std::optional<std::uint64_t> Replica::reemplazarSinCerrojo(const std::string& local,
                                                           ItemReplica item,
                                                           std::optional<std::uint64_t> marca,
                                                           Invalidaciones& inv) {
  const auto antes = itemSinCerrojo(local);
  std::set<std::string> padres{item.padre};
  borrarPendiente(local);
  if (antes) {
    padres.insert(antes->padre);
    inv.entradas.emplace_back(antes->padre, antes->visible);
    borrarFila(local, inv);
  }
  const bool conocido = itemSinCerrojo(item.id).has_value();
  const bool vigente = !(marca && tocadoDesde(item.id, *marca));
  if (vigente) {
    item.local = false;
    escribirItem(item);
    tocar(item.id);
  }
  // The kernel keeps the inode it was given for the local item: the item the
  // service made takes it over, unless the item already has one of its own.
  std::optional<std::uint64_t> heredado;
  // The local inode passes over only when the item was written, a local row existed, and the
  // service's item was neither known before nor has an inode.
  if (vigente && antes && !conocido && !inodoSinCerrojo(item.id)) {
    heredado = heredarInodo(local, item.id);
  }
  // The set avoids working out one folder's names twice when old and new parent are the same.
  for (const auto& p : padres) renombrarHijos(p, inv);
  inv.items.insert(inv.items.end(), padres.begin(), padres.end());
  inv.items.push_back(item.id);
  return heredado;
}

// One transaction decides the change's fate; every branch below keys on `como`, on whether the row
// is still the one sent, and on `siguiente`.
Concluido Replica::concluir(const Conclusion& c) {
  std::lock_guard l(cerrojo_);
  Duradera d(db_);
  Concluido r;
  Transaccion t(db_);
  const auto fila = pendienteSinCerrojo(c.id);
  // Replaced or deleted meanwhile: the newer change decides, this one is over.
  r.vigente = fila && fila->preparado == c.preparado;
  // What follows: the user's later bytes, an edit from the version just made.
  std::optional<Pendiente> despues;
  // Example: a row with preparado "a" and siguiente "b" yields a follow-up with preparado "b", no
  // siguiente, not attempted, and no conflict name of its own.
  if (r.vigente && fila->siguiente) {
    despues = *fila;
    despues->preparado = *fila->siguiente;
    despues->siguiente.reset();
    despues->intentado = false;
    despues->conflictoPadre.reset();
    despues->conflictoNombre.reset();
  }
  std::optional<std::uint64_t> heredado;
  // A lost staging file with later bytes: the later bytes simply become the change, replacing the
  // row.
  if (c.como == Conclusion::Como::perdido && despues) {
    escribirPendiente(*despues);
    r.inv.items.push_back(c.id);
  } else if (c.como == Conclusion::Como::descartado || c.como == Conclusion::Como::perdido) {
    if (r.vigente) {
      // The latest bytes are what is kept; older ones they replaced go.
      if (c.como == Conclusion::Como::descartado) {
        r.sueltos.push_back(despues ? despues->preparado : fila->preparado);
      }
      quitarLocalSinCerrojo(c.id, r.inv);
      r.inv.items.push_back(c.id);
    }
  } else if (c.como == Conclusion::Como::sinCambio || !c.item) {
    if (despues) {
      escribirPendiente(*despues);
    } else if (r.vigente) {
      borrarPendiente(c.id);
    }
    r.inv.items.push_back(c.id);
  } else if (c.conflicto) {
    // The document itself did not take this version: the next attempt
    // compares the user's later bytes with the service's again.
    aplicarSinCerrojo({*c.item}, {}, c.marca, r.inv);
    if (despues) {
      escribirPendiente(*despues);
    } else if (r.vigente) {
      borrarPendiente(c.id);
    }
    r.inv.items.push_back(c.id);
  } else if (fila && fila->clase == Pendiente::Clase::nuevo && r.vigente) {
    r.local = itemSinCerrojo(c.id);
    // The drive may already show the new document elsewhere (the service
    // makes it at the top and then moves it) and the user may have saved
    // over that view: that edit is kept as it is, and these bytes are loose.
    const bool otraVista = pendienteSinCerrojo(c.item->id).has_value();
    heredado = reemplazarSinCerrojo(c.id, *c.item, c.marca, r.inv);
    if (despues && otraVista) {
      r.sueltos.push_back(despues->preparado);
    } else if (despues) {
      despues->id = c.item->id;
      despues->clase = Pendiente::Clase::contenido;
      despues->padre = c.item->padre;
      despues->nombre = c.item->nombre;
      despues->base = c.item->version;
      escribirPendiente(*despues);
    }
  } else {
    // The document takes its new version before the change goes: a reader
    // in between gets the bytes sent, never the version they replaced.
    aplicarSinCerrojo({*c.item}, {}, c.marca, r.inv);
    if (despues) {
      despues->base = c.item->version;
      escribirPendiente(*despues);
    } else if (r.vigente) {
      borrarPendiente(c.id);
    }
    r.inv.items.push_back(c.id);
  }
  // When the stored item differs from the answer, for instance because a mark kept a newer row,
  // another pass must settle it.
  if (c.item && c.como == Conclusion::Como::tomado) {
    const auto guardado = itemSinCerrojo(c.item->id);
    r.otraPasada = !guardado || guardado->version != c.item->version;
    // The bytes sent are the document's contents now (otherwise the next
    // read fetches the service's).
    if (c.enCache) marcarEnDiscoSinCerrojo(c.item->id, c.item->version.contentVersion, c.enCache);
  }
  t.confirmar();
  // `heredado` is only set in the creation branch, where `c.item` is present.
  if (heredado) recordarInodo(c.id, c.item->id, *heredado);
  return r;
}

// Throws ENOENT before writing when the document is not in the replica.
Invalidaciones Replica::apartar(const std::string& documento, ItemReplica local,
                                const Pendiente& pendiente) {
  std::lock_guard l(cerrojo_);
  Duradera d(db_);
  Invalidaciones inv;
  Transaccion t(db_);
  const auto doc = itemSinCerrojo(documento);
  if (!doc) throw plataforma::errorPosix(ENOENT, documento);
  local.local = true;
  escribirItem(local);
  escribirPendiente(pendiente);
  {
    auto* s = preparar("UPDATE items SET apartado = ?2 WHERE id = ?1");
    Uso uso{s};
    enlazar(s, 1, documento);
    enlazar(s, 2, local.id);
    if (sqlite3_step(s) != SQLITE_DONE) throw errorSql(db_, "apartar " + documento);
  }
  // The document keeps its name among its siblings (the name is still its
  // own); the kernel gave the new name the inode the document had.
  inv.entradas.emplace_back(doc->padre, doc->visible);
  renombrarHijos(local.padre, inv);
  inv.items.push_back(local.padre);
  inv.items.push_back(doc->padre);
  // Done after the document is marked aside, inside the same transaction; the memory of inodes
  // follows after the commit.
  const auto heredado = heredarInodo(documento, local.id);
  t.confirmar();
  if (heredado) recordarInodo(documento, local.id, *heredado);
  return inv;
}

// Removing the local item clears the aside mark, and its inode goes back to the document.
Invalidaciones Replica::devolverApartado(const std::string& local, const std::string& documento) {
  std::lock_guard l(cerrojo_);
  Duradera d(db_);
  Invalidaciones inv;
  Transaccion t(db_);
  if (!itemSinCerrojo(documento)) throw plataforma::errorPosix(ENOENT, documento);
  // Taking the local item away shows the document if it is still aside.
  quitarLocalSinCerrojo(local, inv);
  inv.items.push_back(documento);
  const auto heredado = heredarInodo(local, documento);
  t.confirmar();
  if (heredado) recordarInodo(local, documento, *heredado);
  return inv;
}

// A single update, so no transaction; a document not aside, or absent, yields no invalidations.
Invalidaciones Replica::mostrar(const std::string& documento) {
  std::lock_guard l(cerrojo_);
  Duradera d(db_);
  Invalidaciones inv;
  if (const auto doc = itemSinCerrojo(documento); doc && doc->apartado) {
    mostrarSinCerrojo(*doc, inv);
  }
  return inv;
}

}  // namespace quorvia::anfitrion
