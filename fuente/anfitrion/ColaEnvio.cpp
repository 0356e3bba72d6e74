// The steps of one attempt at a pending change: a new document goes up with
// `createItem`; new contents are compared with the service's version first
// and go up with `modifyItem`, or beside the document as a conflict. Each
// path ends in `terminar`, which moves the change on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "anfitrion/ColaLocal.h"
#include "anfitrion/NombresLocales.h"
#include "anfitrion/Registro.h"
#include "plataforma/error_plataforma.h"

namespace quorvia::anfitrion {

namespace fs = std::filesystem;
namespace p = quorvia::plataforma;

namespace {

std::string describir(const p::ErrorPlataforma& e) {
  return e.descripcion().empty() ? e.dominio() + " " + std::to_string(e.codigo())
                                 : e.descripcion() + " (" + e.dominio() + " " +
                                       std::to_string(e.codigo()) + ")";
}

// What the extension will refuse again however often it is asked: the
// drive's own refusal, an item the service no longer has, a name taken.
bool esRechazo(const p::ErrorPlataforma& e) {
  if (e.dominio() == p::kDominioCocoa) return e.codigo() == p::codigo_cocoa::noSoportado;
  if (e.dominio() == p::kDominioFileProvider) {
    return e.codigo() == p::codigo_file_provider::elementoInexistente ||
           e.codigo() == p::codigo_file_provider::colisionNombre;
  }
  return false;
}

// The service refused what it was sent (read-only, too large, invalid): it
// may change its mind, but asking the same again is unlikely to help. The
// storage refusing a transfer (a checksum that did not match, a link that
// expired) is about that transfer, not the document: a new one may pass.
bool esRechazoDelServicio(const p::ErrorPlataforma& e) {
  static constexpr std::string_view kRechazoDelAlmacen = "El almacenamiento rechazó el archivo";
  return e.dominio() == p::kDominioFileProvider &&
         e.codigo() == p::codigo_file_provider::noSePuedeSincronizar &&
         !e.descripcion().starts_with(kRechazoDelAlmacen);
}

}  // namespace

void ColaLocal::enviar(const Pendiente& pend) {
  try {
    if (pend.clase == Pendiente::Clase::nuevo) {
      if (!replica_->item(pend.id)) {
        terminar(pend, {Fin::rechazado, "la carpeta donde estaba ya no está en el servicio"});
        return;
      }
      crearDocumento(pend, pend.padre, pend.nombre, false);
      return;
    }
    // A conflict already decided goes up as it was decided.
    if (pend.conflictoPadre && pend.conflictoNombre) {
      crearDocumento(pend, *pend.conflictoPadre, *pend.conflictoNombre, true);
      return;
    }
    // Opened for writing and left as it was: nothing to send. A time the
    // user set meanwhile (`touch`) stays the document's.
    if (const auto item = replica_->item(pend.id);
        item && item->enDisco && *item->enDisco == pend.base.contentVersion &&
        mismoContenido(cache_->ruta(pend.id), pend.preparado)) {
      if (struct stat st {}; ::stat(pend.preparado.c_str(), &st) == 0) {
        replica_->fijarFecha(pend.id, st.st_mtim, pend.base.contentVersion);
      }
      terminar(pend, {Fin::hecho});
      return;
    }
    // Before new contents go up: has the service's changed since the edit began?
    proveedor_->item(pend.id, [debil = weak_from_this(), pend](p::ItemCompartido item,
                                                               std::optional<p::ErrorPlataforma> e) {
      const auto self = debil.lock();
      if (!self) return;
      if (e || !item) return self->fallo(pend, e, false);
      const auto actual = itemDe(*item);
      if (actual.version.contentVersion == pend.base.contentVersion) {
        self->enviarContenido(pend, actual);
      } else {
        self->compararConServicio(pend, actual);
      }
    });
  } catch (const p::ErrorPlataforma& e) {
    terminar(pend, {Fin::reintentar, describir(e)});
  } catch (const std::exception& e) {
    terminar(pend, {Fin::reintentar, e.what()});
  }
}

std::optional<p::PlantillaItem> ColaLocal::plantillaDe(const Pendiente& pend,
                                                       const std::string& padre,
                                                       const std::string& nombre,
                                                       bool conflicto) {
  struct stat st {};
  if (::stat(pend.preparado.c_str(), &st) != 0) {
    const int e = errno;
    // Removed behind the host's back: no bytes of the user's are left to send.
    terminar(pend, {e == ENOENT ? Fin::perdido : Fin::reintentar,
                    std::string("copia de trabajo: ") + std::strerror(e), nullptr, conflicto});
    return std::nullopt;
  }
  p::PlantillaItem plantilla;
  plantilla.itemIdentifier = pend.id;
  plantilla.parentItemIdentifier = padre;
  plantilla.filename = nombre;
  plantilla.documentSize = st.st_size;
  plantilla.contentModificationDate =
      p::Reloj::Instante(std::chrono::seconds(st.st_mtim.tv_sec) +
                         std::chrono::duration_cast<p::Reloj::Instante::duration>(
                             std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return plantilla;
}

p::ProveedorReplicado::ManejadorCambio ColaLocal::alTerminar(const Pendiente& pend,
                                                            bool conflicto) {
  return [debil = weak_from_this(), pend, conflicto](p::ItemCompartido item, p::CamposItem, bool,
                                                     std::optional<p::ErrorPlataforma> e) {
    const auto self = debil.lock();
    if (!self) return;
    if (e || !item) return self->fallo(pend, e, conflicto);
    self->terminar(pend, {Fin::hecho, "", item, conflicto});
  };
}

void ColaLocal::fallo(const Pendiente& pend, const std::optional<p::ErrorPlataforma>& error,
                      bool conflicto) {
  Final f{Fin::reintentar, error ? describir(*error) : "sin respuesta", nullptr, conflicto};
  if (error && esRechazo(*error)) f.fin = Fin::rechazado;
  f.rechazoDelServicio = error && esRechazoDelServicio(*error);
  terminar(pend, f);
}

void ColaLocal::crearDocumento(const Pendiente& pend, const std::string& padre,
                               const std::string& nombre, bool conflicto) {
  auto plantilla = plantillaDe(pend, padre, nombre, conflicto);
  if (!plantilla) return;
  if (const auto punto = nombre.rfind('.'); punto != std::string::npos && punto > 0) {
    plantilla->contentType = p::TipoContenido::paraExtension(nombre.substr(punto + 1));
  }
  seguirProgreso(pend.id, proveedor_->createItem(*plantilla,
                                                 p::campos::contents | p::campos::filename |
                                                     p::campos::parentItemIdentifier,
                                                 fs::path(pend.preparado), 0,
                                                 alTerminar(pend, conflicto)));
}

void ColaLocal::enviarContenido(const Pendiente& pend, const ItemReplica& actual) {
  const auto plantilla = plantillaDe(pend, actual.padre, actual.nombre, false);
  if (!plantilla) return;
  seguirProgreso(pend.id, proveedor_->modifyItem(*plantilla, actual.version, p::campos::contents,
                                                 fs::path(pend.preparado), 0,
                                                 alTerminar(pend, false)));
}

void ColaLocal::anotar(const Pendiente& pend, const std::function<void(Pendiente&)>& cambiar) {
  std::lock_guard l(cerrojo_);
  if (auto fila = replica_->pendiente(pend.id); fila && fila->preparado == pend.preparado) {
    cambiar(*fila);
    replica_->guardarPendiente(*fila);
  }
}

// The service's version moved on since the edit began. It is a conflict
// only when its contents differ both from the user's (an edit of this host
// that reached the service before the host could note it, a host killed
// mid-upload, is already there) and from those the edit started from (a
// rename or move changes the version, not the contents).
void ColaLocal::compararConServicio(const Pendiente& pend, const ItemReplica& actual) {
  proveedor_->fetchContents(
      pend.id, std::nullopt,
      [debil = weak_from_this(), pend, actual](std::optional<fs::path> archivo,
                                               p::ItemCompartido item,
                                               std::optional<p::ErrorPlataforma> e) {
        const auto self = debil.lock();
        if (!self) {
          if (archivo) ::unlink(archivo->c_str());
          return;
        }
        if (e || !archivo || !item) {
          if (archivo) ::unlink(archivo->c_str());
          return self->fallo(pend, e, false);
        }
        const bool igual = mismoContenido(*archivo, pend.preparado);
        // The cache still holds the contents the edit started from when its
        // version is the edit's base: equal to the service's, only the name,
        // place or dates moved on (a colleague's rename), not the contents.
        const auto guardado = self->replica_->item(pend.id);
        const bool sinCambiosDeContenido =
            !igual && guardado && guardado->enDisco &&
            *guardado->enDisco == pend.base.contentVersion &&
            mismoContenido(*archivo, self->cache_->ruta(pend.id));
        try {
          // What was fetched is the service's current contents: the cache keeps it.
          self->cache_->adoptar(pend.id, *archivo, itemDe(*item).version.contentVersion,
                                *self->replica_);
        } catch (const p::ErrorPlataforma&) {
          ::unlink(archivo->c_str());
        }
        if (igual) {
          self->terminar(pend, {Fin::hecho, "", item, false});
          return;
        }
        try {
          if (sinCambiosDeContenido) {
            // The edit now starts from the service's version: a later attempt
            // (this one may fail too) compares with it, not with the old one.
            Pendiente desde = pend;
            desde.base = actual.version;
            self->anotar(pend, [&](Pendiente& fila) {
              if (fila.base == pend.base) fila.base = actual.version;
            });
            self->enviarContenido(desde, actual);
            return;
          }
          struct stat st {};
          const std::time_t cuando =
              ::stat(pend.preparado.c_str(), &st) == 0 ? st.st_mtim.tv_sec : std::time(nullptr);
          Pendiente copia = pend;
          copia.conflictoPadre = actual.padre;
          copia.conflictoNombre = nombreConflicto(actual.nombre, cuando);
          self->anotar(pend, [&](Pendiente& fila) {
            fila.conflictoPadre = copia.conflictoPadre;
            fila.conflictoNombre = copia.conflictoNombre;
          });
          self->crearDocumento(copia, *copia.conflictoPadre, *copia.conflictoNombre, true);
        } catch (const p::ErrorPlataforma& error) {
          self->terminar(pend, {Fin::reintentar, error.descripcion()});
        }
      },
      nullptr);
}

void ColaLocal::seguirProgreso(const std::string& id, std::shared_ptr<p::Progreso> progreso) {
  std::lock_guard l(cerrojo_);
  const auto it = seguimiento_.find(id);
  // A handler that already ran has ended the upload.
  if (it != seguimiento_.end() && it->second.enVuelo) it->second.progreso = std::move(progreso);
}

void ColaLocal::seguirNombre(const ItemReplica& local, const ItemReplica& creado) {
  p::PlantillaItem plantilla;
  plantilla.itemIdentifier = creado.id;
  plantilla.parentItemIdentifier = local.padre;
  plantilla.filename = local.nombre;
  plantilla.documentSize = creado.tamano;
  p::CamposItem campos = 0;
  if (local.padre != creado.padre) campos |= p::campos::parentItemIdentifier;
  if (local.nombre != creado.nombre) campos |= p::campos::filename;
  proveedor_->modifyItem(
      plantilla, creado.version, campos, std::nullopt, 0,
      [debil = weak_from_this(), local, creado](p::ItemCompartido item, p::CamposItem, bool,
                                                std::optional<p::ErrorPlataforma> e) {
        const auto self = debil.lock();
        if (!self) return;
        if (e || !item) {
          const std::string texto = e ? describir(*e) : "sin respuesta";
          registro().error("Dominio " + self->dominio_ + ": " + creado.nombre +
                           " se subió, pero no se le dio el nombre " + local.nombre + ": " +
                           texto);
          if (const auto s = self->sincronizador_.lock()) {
            s->anotarError("No se renombró " + creado.nombre + " a " + local.nombre + ": " + texto);
          }
          return;
        }
        try {
          const auto nuevo = itemDe(*item);
          const auto inv = self->replica_->aplicarCambios({nuevo}, {});
          self->replica_->seguirFecha(nuevo.id, creado.version.contentVersion,
                                      nuevo.version.contentVersion);
          // An edit waiting on it started from the version before the rename.
          {
            std::lock_guard l(self->cerrojo_);
            if (auto pend = self->replica_->pendiente(nuevo.id);
                pend && pend->base == creado.version) {
              pend->base = nuevo.version;
              self->replica_->guardarPendiente(*pend);
            }
          }
          if (const auto s = self->sincronizador_.lock()) s->cambioLocal(inv);
        } catch (const p::ErrorPlataforma& error) {
          registro().error("Dominio " + self->dominio_ + ": " + error.descripcion());
        }
      });
}

}  // namespace quorvia::anfitrion
