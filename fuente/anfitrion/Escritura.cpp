#include "anfitrion/Escritura.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "anfitrion/ErroresPosix.h"
#include "anfitrion/Espera.h"
#include "anfitrion/NombresLocales.h"
#include "anfitrion/NombresSeguros.h"
#include "anfitrion/Registro.h"
#include "plataforma/cripto.h"
#include "plataforma/utf8.h"

namespace quorvia::anfitrion {

namespace p = quorvia::plataforma;
using Reloj = std::chrono::steady_clock;

namespace {

// Local identifiers cannot be mistaken for the extension's: it never starts one with this.
constexpr const char* kPrefijoLocal = "quorvia-local:";

std::int64_t ahoraNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A reservation of an item against uploads, let go when the scope ends.
class Reserva {
 public:
  Reserva(ColaLocal& cola, std::string id) : cola_(cola), id_(std::move(id)) {}
  ~Reserva() { cola_.liberar(id_); }
  Reserva(const Reserva&) = delete;
  Reserva& operator=(const Reserva&) = delete;

 private:
  ColaLocal& cola_;
  std::string id_;
};

bool permite(const ItemReplica& item, p::CapacidadesItem capacidad) {
  return (item.capacidades & capacidad) != 0;
}

// A staging copy of contents opened for writing shows the time they showed
// before (nanoseconds since 1970): opening a file to write does not change
// it, a write does.
void conservarFecha(const std::string& copia, std::int64_t fecha) {
  timespec t{static_cast<time_t>(fecha / 1000000000), static_cast<long>(fecha % 1000000000)};
  if (t.tv_nsec < 0) {
    t.tv_nsec += 1000000000;
    t.tv_sec -= 1;
  }
  const timespec ambas[2] = {t, t};
  ::utimensat(AT_FDCWD, copia.c_str(), ambas, 0);
}

std::string describir(const p::ErrorPlataforma& e) {
  return e.dominio() + " " + std::to_string(e.codigo()) + " (" + e.descripcion() + ")";
}

// The checks of a new name in a folder; 0 when it may be created there.
int puedeCrear(const std::optional<ItemReplica>& padre, const std::string& nombre) {
  if (!padre) return ENOENT;
  if (!padre->carpeta) return ENOTDIR;
  // The drive would show it cut (NombresSeguros): the user's name would not
  // find the file again.
  if (nombre.size() > kLargoMaximoNombre) return ENAMETOOLONG;
  if (!permite(*padre, p::capacidades::allowsWriting)) return EACCES;
  if (!p::esUtf8Valido(nombre)) return EILSEQ;
  return 0;
}

// A file only this host knows, new in `padre`, with its change of that kind.
std::pair<ItemReplica, Pendiente> nuevoLocal(const std::string& padre, const std::string& nombre,
                                             const std::string& preparado) {
  ItemReplica item;
  item.id = std::string(kPrefijoLocal) + p::uuidAleatorio();
  item.padre = padre;
  item.nombre = nombre;
  item.tipo = "public.data";
  item.tamano = 0;
  item.modificado = ahoraNs();
  item.capacidades = p::capacidades::allowsReading | p::capacidades::allowsWriting |
                     p::capacidades::allowsRenaming | p::capacidades::allowsReparenting;
  Pendiente pend;
  pend.id = item.id;
  pend.clase = esTemporal(nombre) ? Pendiente::Clase::temporal : Pendiente::Clase::nuevo;
  pend.preparado = preparado;
  pend.padre = padre;
  pend.nombre = nombre;
  pend.creado = item.modificado.value_or(0);
  return {std::move(item), std::move(pend)};
}

}  // namespace

Escritura::Escritura(Partes partes) : p_(std::move(partes)) {}

std::mutex& Escritura::franja(const std::string& id) {
  return franjas_[std::hash<std::string>{}(id) % franjas_.size()];
}

void Escritura::invalidar(const Invalidaciones& inv) { p_.sincronizador->invalidar(inv); }

void Escritura::quitarLocal(const std::string& id) {
  // First out of the replica, then the files: the queue never sends what is gone.
  const auto fila = p_.replica->pendiente(id);
  invalidar(p_.replica->borrarLocal(id));
  if (!fila) return;
  p_.cola->descartar(id, fila->preparado);
  if (fila->siguiente) p_.cola->descartar(id, *fila->siguiente);
}

Escritura::Resultado Escritura::crearArchivo(const std::string& padre, const std::string& nombre) {
  Resultado r;
  if ((r.error = puedeCrear(p_.replica->item(padre), nombre)) != 0) return r;
  if (p_.replica->hijo(padre, nombre)) {
    r.error = EEXIST;
    return r;
  }
  // An editor writing its save after moving the document aside: the
  // document's new contents, under its own identifier and inode.
  if (const auto apartado = p_.replica->apartadoEn(padre, nombre)) {
    invalidar(p_.replica->mostrar(apartado->id));
    return abrirParaEscribir(p_.replica->inodo(apartado->id), true);
  }
  auto [item, pend] = nuevoLocal(padre, nombre, "");
  r.id = item.id;
  bool seguido = false;
  try {
    r.ruta = p_.cache->nuevoPreparado().string();
    // Registered before the change exists, so the queue never sees it without its writer.
    p_.cola->abrirEscritura(r.ruta);
    if (const int e = resumenes_.abrir(r.ruta, true); e != 0) {
      throw p::errorPosix(e, "copia de trabajo " + r.ruta);
    }
    seguido = true;
    pend.preparado = r.ruta;
    invalidar(p_.replica->crearLocal(item, pend));
  } catch (const p::ErrorPlataforma& e) {
    registro().error("Dominio " + p_.dominio + ": no se pudo crear " + nombre + ": " +
                     e.descripcion());
    if (!r.ruta.empty()) {
      if (seguido) resumenes_.cerrar(r.ruta, -1);
      p_.cola->cerrarEscritura(r.ruta);
      ::unlink(r.ruta.c_str());
    }
    r.error = errnoDe(e);
  }
  return r;
}

int Escritura::reservar(const std::function<std::optional<ItemReplica>()>& buscar,
                        Reloj::time_point hasta, ItemReplica& item) {
  while (true) {
    auto actual = buscar();
    if (!actual) return ENOENT;
    if (p_.cola->reservar(actual->id)) {
      // An upload that ended while the reservation waited for the queue may
      // have made the item a document of the service: what is reserved is
      // the item as it stands now.
      auto ahora = buscar();
      if (ahora && ahora->id == actual->id) {
        item = std::move(*ahora);
        return 0;
      }
      p_.cola->liberar(actual->id);
      continue;
    }
    if (!p_.cola->esperarEnvio(actual->id, hasta)) return kErrnoTiempoAgotado;
  }
}

Escritura::Resultado Escritura::abrirParaEscribir(std::uint64_t inodo, bool truncar) {
  // A creation that goes up meanwhile hands the inode to the document it
  // made: the writer then opens that one.
  Resultado r;
  for (int vez = 0; vez < 3; ++vez) {
    r = abrirUnaVez(inodo, truncar);
    if (r.error != EAGAIN) return r;
  }
  r.error = kErrnoTiempoAgotado;
  return r;
}

Escritura::Resultado Escritura::abrirUnaVez(std::uint64_t inodo, bool truncar) {
  Resultado r;
  const auto id = p_.replica->idDeInodo(inodo);
  auto item = id ? p_.replica->item(*id) : std::nullopt;
  if (!item) {
    r.error = ENOENT;
    return r;
  }
  if (item->carpeta) {
    r.error = EISDIR;
    return r;
  }
  if (!permite(*item, p::capacidades::allowsWriting)) {
    r.error = EACCES;
    return r;
  }
  r.id = item->id;
  std::lock_guard l(franja(item->id));
  try {
    // The change already pending: its staging file, or the copy that
    // follows it while it is being sent.
    if (const auto archivo = p_.cola->abrirPendiente(item->id, truncar)) {
      r.ruta = *archivo;
      if (::access(r.ruta.c_str(), F_OK) == 0) {
        if (const int e = resumenes_.abrir(r.ruta, truncar); e != 0) {
          p_.cola->cerrarEscritura(r.ruta);
          throw p::errorPosix(e, "copia de trabajo " + r.ruta);
        }
        Invalidaciones inv;
        inv.items.push_back(item->id);
        invalidar(inv);
        return r;
      }
      // Removed behind the host's back: the change is dropped and this
      // writer starts from the service's version.
      p_.cola->cerrarEscritura(r.ruta);
      r.ruta.clear();
      if (!p_.cola->perdida(item->id)) {
        r.error = EIO;
        return r;
      }
    }
    // Read again: an upload may have just ended. A creation that went up
    // handed the local item's inode to the document it made.
    const auto ahora = p_.replica->idDeInodo(inodo);
    if (ahora) item = p_.replica->item(*ahora);
    if (!ahora || !item || (item->local && !item->preparado)) {
      r.error = ENOENT;
      return r;
    }
    if (item->id != r.id) {
      r.error = EAGAIN;
      return r;
    }
    if (truncar) {
      // Not needed to write, but the contents the edit replaces tell a
      // colleague's rename from a colleague's edit when it is sent: fetched
      // when they can be, and the edit goes on when they cannot.
      if (!item->enDisco || *item->enDisco != item->version.contentVersion) {
        const auto a = p_.materializador->abrir(*item);
        if (a.fd >= 0) ::close(a.fd);
      }
      r.ruta = p_.cache->nuevoPreparado().string();
    } else {
      // The document's contents, fetched when they are not on disk.
      const auto a = p_.materializador->abrir(*item);
      if (a.fd < 0) {
        r.error = a.error != 0 ? a.error : EIO;
        return r;
      }
      // Copied from the descriptor: the bytes it opened, even should the
      // cache evict or replace them meanwhile.
      try {
        r.ruta = p_.cache->nuevoPreparado(a.fd).string();
      } catch (...) {
        ::close(a.fd);
        throw;
      }
      ::close(a.fd);
      conservarFecha(r.ruta, fechaMostrada(*item));
    }
    Pendiente pend;
    pend.id = item->id;
    pend.clase = item->local ? (esTemporal(item->nombre) ? Pendiente::Clase::temporal
                                                         : Pendiente::Clase::nuevo)
                             : Pendiente::Clase::contenido;
    pend.preparado = r.ruta;
    pend.padre = item->padre;
    pend.nombre = item->nombre;
    pend.base = item->version;
    pend.creado = ahoraNs();
    p_.cola->abrirEscritura(r.ruta);
    if (const int e = resumenes_.abrir(r.ruta, truncar); e != 0) {
      p_.cola->cerrarEscritura(r.ruta);
      ::unlink(r.ruta.c_str());
      throw p::errorPosix(e, "copia de trabajo " + r.ruta);
    }
    try {
      p_.replica->guardarPendiente(pend);
    } catch (...) {
      resumenes_.cerrar(r.ruta, -1);
      p_.cola->cerrarEscritura(r.ruta);
      ::unlink(r.ruta.c_str());
      throw;
    }
    Invalidaciones inv;
    inv.items.push_back(item->id);
    invalidar(inv);
  } catch (const p::ErrorPlataforma& e) {
    registro().error("Dominio " + p_.dominio + ": no se pudo preparar la escritura de " +
                     item->nombre + ": " + e.descripcion());
    r.error = errnoDe(e);
  }
  return r;
}

void Escritura::cerrar(const std::string& preparado, int fd) {
  resumenes_.cerrar(preparado, fd);
  p_.cola->cerrarEscritura(preparado);
}

int Escritura::truncar(std::uint64_t inodo, std::int64_t tamano) {
  const auto r = abrirParaEscribir(inodo, tamano == 0);
  if (r.error != 0) return r.error;
  const int rc = resumenes_.truncar(r.ruta, -1, tamano);
  cerrar(r.ruta);
  return rc;
}

Escritura::Resultado Escritura::crearCarpeta(const std::string& padre, const std::string& nombre) {
  Resultado r;
  const auto hasta = Reloj::now() + p_.limite;
  const auto clave = std::make_pair(padre, nombre);
  auto espera = std::make_shared<Espera<Resultado>>();
  // A creation of this name already sent (one whose caller gave up at its
  // time limit may still make the folder): its answer decides, within this
  // call's own limit. Made, the name is taken; failed, this one goes on.
  while (true) {
    std::shared_ptr<Espera<Resultado>> anterior;
    {
      std::lock_guard l(carpetasEnCurso_->m);
      const auto [it, nueva] = carpetasEnCurso_->esperas.try_emplace(clave, espera);
      if (nueva) break;
      anterior = it->second;
    }
    const auto fin = anterior->esperar(hasta - Reloj::now());
    if (!fin) {
      r.error = kErrnoTiempoAgotado;
      return r;
    }
    if (fin->error == 0) {
      r.error = EEXIST;
      return r;
    }
  }
  // Answered, and forgotten, on every way out.
  auto terminar = [enCurso = carpetasEnCurso_, clave, espera](Resultado fin) {
    {
      std::lock_guard l(enCurso->m);
      if (const auto it = enCurso->esperas.find(clave);
          it != enCurso->esperas.end() && it->second == espera) {
        enCurso->esperas.erase(it);
      }
    }
    espera->cumplir(std::move(fin));
  };
  r.error = puedeCrear(p_.replica->item(padre), nombre);
  if (r.error == 0 && (p_.replica->hijo(padre, nombre) || p_.replica->apartadoEn(padre, nombre))) {
    r.error = EEXIST;
  }
  if (r.error != 0) {
    terminar(r);
    return r;
  }
  p::PlantillaItem plantilla;
  plantilla.parentItemIdentifier = padre;
  plantilla.filename = nombre;
  plantilla.contentType = p::TipoContenido::carpeta();
  p_.proveedor->createItem(
      plantilla, p::campos::filename | p::campos::parentItemIdentifier, std::nullopt, 0,
      [terminar, replica = p_.replica, sinc = std::weak_ptr<Sincronizador>(p_.sincronizador),
       dominio = p_.dominio, nombre](p::ItemCompartido item, p::CamposItem, bool,
                                     std::optional<p::ErrorPlataforma> e) {
        Resultado fin;
        if (e || !item) {
          fin.error = e ? errnoDe(*e) : EIO;
          registro().error("Dominio " + dominio + ": no se creó la carpeta " + nombre + ": " +
                           (e ? describir(*e) : std::string("sin respuesta")));
        } else {
          try {
            const auto carpeta = itemDe(*item);
            auto inv = replica->aplicarCambios({carpeta}, {});
            // A new folder is empty: nothing to ask the service.
            const auto listado = replica->aplicarListado(carpeta.id, {});
            inv.items.insert(inv.items.end(), listado.items.begin(), listado.items.end());
            fin.id = carpeta.id;
            if (const auto s = sinc.lock()) s->cambioLocal(inv);
          } catch (const p::ErrorPlataforma& error) {
            fin.error = errnoDe(error);
          }
        }
        terminar(std::move(fin));
      });
  const auto fin = espera->esperar(hasta - Reloj::now());
  if (!fin) {
    r.error = kErrnoTiempoAgotado;
    return r;
  }
  return *fin;
}

int Escritura::renombrar(const std::string& padre, const std::string& nombre,
                         const std::string& nuevoPadre, const std::string& nuevoNombre,
                         unsigned flags) {
  if ((flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) != 0) return EINVAL;
  if (nuevoNombre.size() > kLargoMaximoNombre) return ENAMETOOLONG;
  const auto origen = p_.replica->hijo(padre, nombre);
  if (!origen) return ENOENT;
  const auto destinoPadre = p_.replica->item(nuevoPadre);
  if (!destinoPadre) return ENOENT;
  if (!destinoPadre->carpeta) return ENOTDIR;
  if (!p::esUtf8Valido(nuevoNombre)) return EILSEQ;
  const auto destino = p_.replica->hijo(nuevoPadre, nuevoNombre);
  if (destino && destino->id == origen->id) return 0;
  if (destino && (flags & RENAME_NOREPLACE) != 0) return EEXIST;
  const auto hasta = Reloj::now() + p_.limite;
  if (!origen->local) return renombrarDelServicio(*origen, nuevoPadre, nuevoNombre);
  return renombrarLocal(*origen, nuevoPadre, nuevoNombre, hasta);
}

bool Escritura::enviado(const ItemReplica& local) const {
  const auto fila = p_.replica->pendiente(local.id);
  return fila && fila->intentado;
}

int Escritura::renombrarLocal(const ItemReplica& origen, const std::string& nuevoPadre,
                              const std::string& nuevoNombre, Reloj::time_point hasta) {
  // Reserved: no upload of it starts while it changes place.
  ItemReplica local;
  const auto buscar = [&] { return p_.replica->hijo(origen.padre, origen.visible); };
  if (const int rc = reservar(buscar, hasta, local); rc != 0) return rc;
  const Reserva reserva(*p_.cola, local.id);
  // Uploaded while this call waited: it is the service's now.
  if (!local.local) return renombrarDelServicio(local, nuevoPadre, nuevoNombre);
  int rc = 0;
  try {
    const auto destino = p_.replica->hijo(nuevoPadre, nuevoNombre);
    const auto destinoPadre = p_.replica->item(nuevoPadre);
    // The name of a document moved aside is still that document's.
    const auto oculto = destino ? std::nullopt : p_.replica->apartadoEn(nuevoPadre, nuevoNombre);
    // The document this file shows, when an editor moved it aside as this file.
    const auto apartado = p_.replica->apartadoComo(local.id);
    const auto propia = p_.replica->pendiente(local.id);
    const auto clase =
        esTemporal(nuevoNombre) ? Pendiente::Clase::temporal : Pendiente::Clase::nuevo;
    if (destino && destino->carpeta) {
      rc = EISDIR;
    } else if ((destino && (!destino->local || enviado(*destino))) || oculto) {
      // Saved over a document of the service, or over a new file already
      // sent (it may be on the service): that item's new contents.
      rc = guardarEncima(local, destino ? destino->id : oculto->id, nuevoPadre, nuevoNombre, hasta);
    } else if (apartado && clase != Pendiente::Clase::temporal) {
      // The editor's aside copy given a name of the user's: that is the
      // document itself changing name (and taking these bytes if they changed).
      rc = renombrarDelServicio(*apartado, nuevoPadre, nuevoNombre);
      if (rc == 0) rc = guardarEncima(local, apartado->id, nuevoPadre, nuevoNombre, hasta, true);
    } else if (clase == Pendiente::Clase::temporal && propia && propia->intentado &&
               propia->clase == Pendiente::Clase::nuevo) {
      // Its creation was already sent and may be on the service under its
      // name: an editor's name must not follow it there.
      rc = EBUSY;
    } else if (destino) {
      // Over another local file: that one is gone, as on any disk.
      quitarLocal(destino->id);
      invalidar(p_.replica->moverLocal(local.id, nuevoPadre, nuevoNombre, clase));
    } else if (!permite(*destinoPadre, p::capacidades::allowsWriting)) {
      rc = EACCES;
    } else {
      invalidar(p_.replica->moverLocal(local.id, nuevoPadre, nuevoNombre, clase));
    }
  } catch (const p::ErrorPlataforma& e) {
    registro().error("Dominio " + p_.dominio + ": no se pudo renombrar " + local.nombre + ": " +
                     e.descripcion());
    rc = errnoDe(e);
  }
  return rc;
}

int Escritura::guardarEncima(const ItemReplica& local, const std::string& documentoId,
                             const std::string& nuevoPadre, const std::string& nuevoNombre,
                             Reloj::time_point hasta, bool suCopia) {
  const auto destino = p_.replica->item(documentoId);
  if (!destino) return ENOENT;
  // The copy an editor moved aside comes back as it left: the document
  // stands as it was, with nothing to send.
  if (const auto de = p_.replica->apartadoComo(local.id); de && de->id == documentoId) {
    suCopia = true;
  }
  if (suCopia && local.preparado &&
      mismoContenido(*local.preparado, destino->preparado
                                           ? std::filesystem::path(*destino->preparado)
                                           : p_.cache->ruta(destino->id))) {
    invalidar(p_.replica->devolverApartado(local.id, documentoId));
    p_.cola->descartar(local.id, *local.preparado);
    return 0;
  }
  if (!permite(*destino, p::capacidades::allowsWriting)) return EACCES;
  // A file whose creation was already sent may be on the service: it goes
  // on being that creation, not an edit of another document.
  if (const auto propia = p_.replica->pendiente(local.id); propia && propia->intentado)
    return EBUSY;
  // An upload of it under way is waited out. A new file whose creation
  // ends meanwhile is the document it made, under its name.
  ItemReplica documento;
  const auto buscar = [&] {
    auto d = p_.replica->item(documentoId);
    if (!d) d = p_.replica->hijo(nuevoPadre, nuevoNombre);
    return d;
  };
  if (const int rc = reservar(buscar, hasta, documento); rc != 0) return rc;
  const Reserva reserva(*p_.cola, documento.id);
  if (documento.carpeta) return EISDIR;
  std::lock_guard l(franja(documento.id));
  const std::string bytes = local.preparado.value_or("");
  std::optional<std::string> sobra;
  Invalidaciones inv;
  p_.cola->sinCruzarse([&] {
    const auto anterior = p_.replica->pendiente(documento.id);
    Pendiente pend;
    if (anterior && anterior->intentado) {
      // The document's own edit is being sent as it stands: this one follows it.
      pend = *anterior;
      sobra = anterior->siguiente;
      pend.siguiente = bytes;
    } else {
      pend.id = documento.id;
      pend.clase = Pendiente::Clase::contenido;
      pend.preparado = bytes;
      pend.padre = documento.padre;
      pend.nombre = documento.nombre;
      // An edit already pending keeps the version it started from.
      pend.base = anterior ? anterior->base : documento.version;
      pend.creado = ahoraNs();
      if (anterior) sobra = anterior->preparado;
    }
    inv = p_.replica->sustituirContenido(local.id, pend);
  });
  invalidar(inv);
  if (sobra && *sobra != bytes) p_.cola->descartar(documento.id, *sobra);
  return 0;
}

int Escritura::renombrarDelServicio(const ItemReplica& origen, const std::string& nuevoPadre,
                                    const std::string& nuevoNombre) {
  // An editor's backup or temporary name never reaches the service.
  if (!origen.carpeta && esTemporal(nuevoNombre)) return apartar(origen, nuevoPadre, nuevoNombre);
  const auto destino = p_.replica->hijo(nuevoPadre, nuevoNombre);
  // Replacing one of the service's items would delete it: the service keeps
  // everything (a document moved aside keeps its name too).
  if ((destino && !destino->local) ||
      (!destino && p_.replica->apartadoEn(nuevoPadre, nuevoNombre))) {
    return EPERM;
  }
  if (destino && destino->carpeta != origen.carpeta) return origen.carpeta ? ENOTDIR : EISDIR;
  p::CamposItem campos = 0;
  if (nuevoPadre != origen.padre) campos |= p::campos::parentItemIdentifier;
  if (nuevoNombre != origen.visible) campos |= p::campos::filename;
  if (campos == 0) return 0;
  p::PlantillaItem plantilla;
  plantilla.itemIdentifier = origen.id;
  plantilla.parentItemIdentifier = nuevoPadre;
  // A move alone keeps the service's own name (the drive may show another).
  plantilla.filename = (campos & p::campos::filename) != 0 ? nuevoNombre : origen.nombre;
  if (origen.carpeta) plantilla.contentType = p::TipoContenido::carpeta();
  plantilla.documentSize = origen.tamano;
  auto espera = std::make_shared<Espera<int>>();
  p_.proveedor->modifyItem(
      plantilla, origen.version, campos, std::nullopt, 0,
      [espera, replica = p_.replica, sinc = std::weak_ptr<Sincronizador>(p_.sincronizador),
       dominio = p_.dominio, origen](p::ItemCompartido item, p::CamposItem, bool,
                                     std::optional<p::ErrorPlataforma> e) {
        int rc = 0;
        if (e || !item) {
          rc = e ? errnoDe(*e) : EIO;
          registro().error("Dominio " + dominio + ": no se renombró " + origen.nombre + ": " +
                           (e ? describir(*e) : std::string("sin respuesta")));
        } else {
          try {
            const auto nuevo = itemDe(*item);
            const auto inv = replica->aplicarCambios({nuevo}, {});
            replica->seguirFecha(nuevo.id, origen.version.contentVersion,
                                 nuevo.version.contentVersion);
            // An edit waiting on it goes where the document went; the rename
            // changed its version, not its contents.
            if (auto pend = replica->pendiente(nuevo.id)) {
              if (pend->base == origen.version) pend->base = nuevo.version;
              pend->padre = nuevo.padre;
              pend->nombre = nuevo.nombre;
              replica->guardarPendiente(*pend);
            }
            if (const auto s = sinc.lock()) s->cambioLocal(inv);
          } catch (const p::ErrorPlataforma& error) {
            rc = errnoDe(error);
          }
        }
        espera->cumplir(rc);
      });
  const auto rc = espera->esperar(p_.limite);
  if (!rc) return kErrnoTiempoAgotado;
  if (*rc == 0 && destino) quitarLocal(destino->id);
  return *rc;
}

int Escritura::apartar(const ItemReplica& documento, const std::string& nuevoPadre,
                       const std::string& nuevoNombre) {
  const auto destinoPadre = p_.replica->item(nuevoPadre);
  if (!destinoPadre) return ENOENT;
  // The document must be one its editor can write again.
  if (!permite(documento, p::capacidades::allowsWriting) ||
      !permite(*destinoPadre, p::capacidades::allowsWriting)) {
    return EACCES;
  }
  const auto destino = p_.replica->hijo(nuevoPadre, nuevoNombre);
  if (destino && destino->carpeta) return EISDIR;
  if ((destino && !destino->local) || p_.replica->apartadoEn(nuevoPadre, nuevoNombre)) return EPERM;
  std::string copia;
  if (const int rc = copiarLoQueMuestra(documento.id, copia); rc != 0) return rc;
  auto [local, pend] = nuevoLocal(nuevoPadre, nuevoNombre, copia);
  // A file renamed keeps its date.
  const std::int64_t fecha = documento.modificado.value_or(documento.visto);
  const timespec tiempos[2] = {{0, UTIME_OMIT},
                               {static_cast<time_t>(fecha / 1000000000), fecha % 1000000000}};
  if (fecha >= 0) ::utimensat(AT_FDCWD, copia.c_str(), tiempos, 0);
  struct stat st {};
  if (::stat(copia.c_str(), &st) == 0) local.tamano = st.st_size;
  local.modificado = fecha;
  try {
    if (destino) quitarLocal(destino->id);
    invalidar(p_.replica->apartar(documento.id, local, pend));
  } catch (const p::ErrorPlataforma& e) {
    registro().error("Dominio " + p_.dominio + ": no se pudo apartar " + documento.nombre + ": " +
                     e.descripcion());
    ::unlink(copia.c_str());
    return errnoDe(e);
  }
  return 0;
}

int Escritura::copiarLoQueMuestra(const std::string& id, std::string& copia) {
  for (int vez = 0;; ++vez) {
    const auto item = p_.replica->item(id);
    if (!item) return ENOENT;
    try {
      if (!item->preparado) {
        const auto a = p_.materializador->abrir(*item);
        if (a.fd < 0) return a.error != 0 ? a.error : EIO;
        try {
          copia = p_.cache->nuevoPreparado(a.fd).string();
        } catch (...) {
          ::close(a.fd);
          throw;
        }
        ::close(a.fd);
        return 0;
      }
      const std::filesystem::path origen = *item->preparado;
      copia = p_.cache->nuevoPreparado(&origen).string();
      return 0;
    } catch (const p::ErrorPlataforma& e) {
      // A staging copy the cache took meanwhile (its upload ended): the
      // item read again says where the bytes are now.
      if (errnoDe(e) != ENOENT || vez == 2) return errnoDe(e);
    }
  }
}

int Escritura::borrar(const std::string& padre, const std::string& nombre, bool carpeta) {
  auto item = p_.replica->hijo(padre, nombre);
  if (!item) return ENOENT;
  if (carpeta && !item->carpeta) return ENOTDIR;
  if (!carpeta && item->carpeta) return EISDIR;
  if (item->local) {
    // Reserved, waiting out an upload under way: a new file on its way up
    // may be on the service when it ends, and a document of the service is
    // not deleted.
    ItemReplica local;
    const auto buscar = [&] { return p_.replica->hijo(padre, nombre); };
    if (const int rc = reservar(buscar, Reloj::now() + p_.limite, local); rc != 0) {
      return rc;
    }
    const Reserva reserva(*p_.cola, local.id);
    if (local.local) {
      quitarLocal(local.id);
      return 0;
    }
    if (local.carpeta != item->carpeta) return carpeta ? ENOTDIR : EISDIR;
    item = std::move(local);
  }
  auto espera = std::make_shared<Espera<int>>();
  p_.proveedor->deleteItem(item->id, item->version, carpeta ? p::opciones::recursive : 0,
                           [espera](std::optional<p::ErrorPlataforma> e) {
                             espera->cumplir(e ? errnoDe(*e) : 0);
                           });
  const auto rc = espera->esperar(p_.limite);
  if (!rc) return kErrnoTiempoAgotado;
  if (*rc == 0) invalidar(p_.replica->aplicarCambios({}, {item->id}));
  return *rc;
}

}  // namespace quorvia::anfitrion
