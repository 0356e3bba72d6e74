#define FUSE_USE_VERSION 312
#include "anfitrion/Montaje.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <utility>
#include <vector>

#include "anfitrion/AtributosExtendidos.h"
#include "anfitrion/ErroresPosix.h"
#include "anfitrion/MemoriaLibre.h"
#include "anfitrion/Registro.h"

extern char** environ;

namespace quorvia::anfitrion {

namespace fs = std::filesystem;
namespace p = quorvia::plataforma;

namespace {

const std::string kRaiz(p::kIdContenedorRaiz);
// Names and attributes change only through the replica, which tells the
// kernel; the timeouts bound what a missed notice can leave behind.
constexpr double kVigencia = 10.0;
// Large reads from the page cache and the splice path.
constexpr blksize_t kBloque = 1 << 20;
// How long a stopping session may take before its connection is aborted.
constexpr auto kEsperaFin = std::chrono::seconds(3);

// A folder with only reading, for a root whose attributes have not arrived.
ItemReplica raizProvisional() {
  ItemReplica r;
  r.id = kRaiz;
  r.carpeta = true;
  r.tipo = "inode/directory";
  r.capacidades = p::capacidades::allowsReading;
  return r;
}

// A file the kernel holds open: the descriptor it reads (and writes)
// through, and for a writer the staging file it writes (the queue counts
// writers per staging file: a file renamed while open keeps its writer).
struct ArchivoAbierto {
  int fd = -1;
  bool escribe = false;
  std::string preparado;
  std::string leido;  // a reader of the cache's contents of this item
  // A reader of contents still arriving: each read waits for its bytes.
  std::shared_ptr<const ContenidoEnCamino> enCamino;
};

struct ListadoAbierto {
  std::string id;
  std::mutex m;
  struct Entrada {
    std::string nombre;
    fuse_ino_t ino;
    struct stat attr;
  };
  std::vector<Entrada> entradas;
};

}  // namespace

struct Operaciones {
  static Montaje& m(fuse_req_t req) { return *static_cast<Montaje*>(fuse_req_userdata(req)); }

  // Runs a handler; a failure that escapes becomes its errno.
  template <typename F>
  static void proteger(fuse_req_t req, F&& f) {
    try {
      f();
    } catch (const p::ErrorPlataforma& e) {
      registro().error("Dominio " + m(req).partes_.dominio + ": " + e.dominio() + " " +
                       std::to_string(e.codigo()) + " (" + e.descripcion() + ")");
      fuse_reply_err(req, errnoDe(e));
    } catch (const std::exception& e) {
      registro().error("Dominio " + m(req).partes_.dominio + ": " + e.what());
      fuse_reply_err(req, EIO);
    }
  }

  static std::optional<ItemReplica> itemDeInodo(Montaje& mo, fuse_ino_t ino) {
    const auto id = mo.partes_.replica->idDeInodo(ino);
    if (!id) return std::nullopt;
    auto item = mo.partes_.replica->item(*id);
    if (!item && *id == kRaiz) return raizProvisional();
    return item;
  }

  static void init(void*, fuse_conn_info* conn) {
    if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE;
    if (conn->capable & FUSE_CAP_SPLICE_MOVE) conn->want |= FUSE_CAP_SPLICE_MOVE;
    if (conn->capable & FUSE_CAP_SPLICE_READ) conn->want |= FUSE_CAP_SPLICE_READ;
    if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
    // A folder's kept listing is checked against the folder's time when it
    // is read from the start; without this the kernel never asks for the time.
    if (conn->capable & FUSE_CAP_AUTO_INVAL_DATA) conn->want |= FUSE_CAP_AUTO_INVAL_DATA;
    // Large writes: fewer trips through the kernel when a big file is copied in.
    conn->max_write = kBloque;
  }

  // The entry of the item `id` (just made or changed) for the kernel.
  static fuse_entry_param entrada(Montaje& mo, const std::string& id) {
    fuse_entry_param e{};
    const auto item = mo.partes_.replica->item(id);
    if (!item) return e;
    e.ino = mo.partes_.replica->inodo(id);
    e.attr = mo.atributosMostrados(*item, e.ino);
    e.attr_timeout = kVigencia;
    e.entry_timeout = kVigencia;
    return e;
  }

  static void lookup(fuse_req_t req, fuse_ino_t padre, const char* nombre) {
    proteger(req, [&] {
      auto& mo = m(req);
      const auto pid = mo.partes_.replica->idDeInodo(padre);
      if (!pid) return (void)fuse_reply_err(req, ENOENT);
      if (const int rc = mo.partes_.sincronizador->asegurarListado(*pid); rc != 0) {
        return (void)fuse_reply_err(req, rc);
      }
      const auto hijo = mo.partes_.replica->hijo(*pid, nombre);
      if (!hijo) return (void)fuse_reply_err(req, ENOENT);
      fuse_entry_param e{};
      e.ino = mo.partes_.replica->inodo(hijo->id);
      e.attr = mo.atributosMostrados(*hijo, e.ino);
      e.attr_timeout = kVigencia;
      e.entry_timeout = kVigencia;
      fuse_reply_entry(req, &e);
    });
  }

  static void forget(fuse_req_t req, fuse_ino_t, uint64_t) { fuse_reply_none(req); }
  static void forgetMulti(fuse_req_t req, size_t, fuse_forget_data*) { fuse_reply_none(req); }

  static void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    proteger(req, [&] {
      auto& mo = m(req);
      const auto item = itemDeInodo(mo, ino);
      if (!item) return (void)fuse_reply_err(req, ENOENT);
      const auto attr = mo.atributosMostrados(*item, ino);
      fuse_reply_attr(req, &attr, kVigencia);
    });
  }

  static void opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    proteger(req, [&] {
      auto& mo = m(req);
      // The session is ending (this is the host's own wake-up call): nothing to list.
      if (fuse_session_exited(mo.sesion_) != 0) return (void)fuse_reply_err(req, ESHUTDOWN);
      const auto item = itemDeInodo(mo, ino);
      if (!item) return (void)fuse_reply_err(req, ENOENT);
      if (!item->carpeta) return (void)fuse_reply_err(req, ENOTDIR);
      if (const int rc = mo.partes_.sincronizador->asegurarListado(item->id); rc != 0) {
        return (void)fuse_reply_err(req, rc);
      }
      // This opening shows what the replica has; a stale listing of a folder
      // no change pass covers is brought up to date for the next one.
      mo.partes_.sincronizador->refrescarSiViejo(item->id);
      auto* listado = new ListadoAbierto;
      listado->id = item->id;
      fi->fh = reinterpret_cast<std::uint64_t>(listado);
      // The kernel may keep the listing until the replica says the folder
      // changed: an invalidation of its inode, and a new time for it.
      mo.fechasCarpetas_.listada(ino);
      fi->cache_readdir = 1;
      fi->keep_cache = 1;
      {
        std::lock_guard l(mo.abiertosM_);
        mo.listados_.insert(listado);
      }
      if (fuse_reply_open(req, fi) != 0) soltarListado(mo, listado);
    });
  }

  // The whole listing is taken when a reader starts from the beginning (a
  // rewind included), so a held-open folder sees what changed meanwhile.
  static void leerDirectorio(fuse_req_t req, fuse_ino_t ino, size_t tamano, off_t desde,
                             fuse_file_info* fi, bool plus) {
    proteger(req, [&] {
      auto& mo = m(req);
      auto* listado = reinterpret_cast<ListadoAbierto*>(fi->fh);
      // Released before the reply: once the kernel has its answer, the
      // folder may be closed and the listing freed at any moment.
      std::unique_lock l(listado->m);
      if (desde == 0 || listado->entradas.empty()) {
        listado->entradas.clear();
        const auto propio = itemDeInodo(mo, ino);
        if (!propio) {
          l.unlock();
          return (void)fuse_reply_err(req, ENOENT);
        }
        listado->entradas.push_back({".", ino, mo.atributosMostrados(*propio, ino)});
        fuse_ino_t inoPadre = 1;
        std::optional<ItemReplica> padre;
        if (!propio->padre.empty()) {
          inoPadre = mo.partes_.replica->inodo(propio->padre);
          padre = mo.partes_.replica->item(propio->padre);
        }
        if (!padre) padre = propio->id == kRaiz ? *propio : raizProvisional();
        listado->entradas.push_back({"..", inoPadre, mo.atributosMostrados(*padre, inoPadre)});
        mo.partes_.replica->recorrerHijos(
            listado->id, [&](const ItemReplica& h, std::uint64_t hino) {
              listado->entradas.push_back({h.visible, hino, mo.atributosMostrados(h, hino)});
            });
      }
      std::vector<char> buf(tamano);
      size_t usado = 0;
      for (size_t i = static_cast<size_t>(desde); i < listado->entradas.size(); ++i) {
        const auto& e = listado->entradas[i];
        size_t n;
        if (plus) {
          fuse_entry_param ep{};
          ep.ino = e.ino;
          ep.attr = e.attr;
          ep.attr_timeout = kVigencia;
          ep.entry_timeout = kVigencia;
          n = fuse_add_direntry_plus(req, buf.data() + usado, tamano - usado, e.nombre.c_str(), &ep,
                                     static_cast<off_t>(i + 1));
        } else {
          n = fuse_add_direntry(req, buf.data() + usado, tamano - usado, e.nombre.c_str(), &e.attr,
                                static_cast<off_t>(i + 1));
        }
        if (n > tamano - usado) break;
        usado += n;
      }
      l.unlock();
      fuse_reply_buf(req, buf.data(), usado);
    });
  }
  static void readdir(fuse_req_t req, fuse_ino_t ino, size_t tamano, off_t desde,
                      fuse_file_info* fi) {
    leerDirectorio(req, ino, tamano, desde, fi, false);
  }
  static void readdirplus(fuse_req_t req, fuse_ino_t ino, size_t tamano, off_t desde,
                          fuse_file_info* fi) {
    leerDirectorio(req, ino, tamano, desde, fi, true);
  }
  static void soltarListado(Montaje& mo, ListadoAbierto* listado) {
    {
      std::lock_guard l(mo.abiertosM_);
      mo.listados_.erase(listado);
    }
    const bool grande = listado->entradas.size() >= kItemsTrabajoGrande;
    delete listado;
    if (grande) devolverMemoriaLibre();
  }
  static void soltarArchivo(Montaje& mo, ArchivoAbierto* a) {
    {
      std::lock_guard l(mo.abiertosM_);
      mo.abiertos_.erase(a);
    }
    // The writer is done while its descriptor still names the file it wrote.
    if (a->escribe) mo.partes_.escritura->cerrar(a->preparado, a->fd);
    ::close(a->fd);
    if (!a->leido.empty()) mo.partes_.cache->cerrado(a->leido);
    delete a;
  }
  // Hands an open file to the kernel; undone when the kernel is gone.
  static void entregarArchivo(fuse_req_t req, Montaje& mo, ArchivoAbierto* a, fuse_file_info* fi,
                              const fuse_entry_param* e = nullptr) {
    fi->fh = reinterpret_cast<std::uint64_t>(a);
    {
      std::lock_guard l(mo.abiertosM_);
      mo.abiertos_.insert(a);
    }
    const int rc = e != nullptr ? fuse_reply_create(req, e, fi) : fuse_reply_open(req, fi);
    if (rc != 0) soltarArchivo(mo, a);
  }
  static void releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    soltarListado(m(req), reinterpret_cast<ListadoAbierto*>(fi->fh));
    fuse_reply_err(req, 0);
  }

  static void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    proteger(req, [&] {
      auto& mo = m(req);
      auto item = itemDeInodo(mo, ino);
      if (!item) return (void)fuse_reply_err(req, ENOENT);
      if (item->carpeta) return (void)fuse_reply_err(req, EISDIR);
      if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC) != 0) {
        return abrirParaEscribir(req, mo, ino, fi);
      }
      if ((item->capacidades & p::capacidades::allowsReading) == 0) {
        return (void)fuse_reply_err(req, EACCES);
      }
      auto* a = new ArchivoAbierto{-1, false, {}, {}, nullptr};
      // What the user wrote and the service has not taken yet. Once the
      // service has it, the staging file moves into the cache: the item
      // read again tells where its bytes are now.
      for (int vez = 0; item && item->preparado; ++vez) {
        a->fd = ::open(item->preparado->c_str(), O_RDONLY | O_CLOEXEC);
        if (a->fd >= 0) {
          fi->keep_cache = 0;
          return entregarArchivo(req, mo, a, fi);
        }
        const int e = errno;
        if (e != ENOENT || vez == 2) {
          delete a;
          return (void)fuse_reply_err(req, e);
        }
        item = itemDeInodo(mo, ino);
      }
      if (!item) {
        delete a;
        return (void)fuse_reply_err(req, ENOENT);
      }
      // Readers of contents still arriving share the pages each of them
      // reads, so the pages the kernel kept of earlier contents go before the
      // fetch starts, not with each open: an open that dropped pages would
      // wait on the reads still waiting for their bytes.
      const auto abierto = mo.partes_.materializador->abrirMientrasLlega(
          *item, [&] { fuse_lowlevel_notify_inval_inode(mo.sesion_, ino, 0, 0); });
      if (abierto.fd < 0) {
        delete a;
        return (void)fuse_reply_err(req, abierto.error != 0 ? abierto.error : EIO);
      }
      a->fd = abierto.fd;
      a->enCamino = abierto.enCamino;
      a->leido = item->id;
      mo.partes_.cache->abierto(item->id);
      fi->keep_cache = abierto.traido ? 0 : 1;
      // The kernel sized the file from the listing; contents of another
      // size are read past its cached size until it learns the new one.
      if (!item->tamano || *item->tamano != abierto.tamano) fi->direct_io = 1;
      entregarArchivo(req, mo, a, fi);
    });
  }

  static void abrirParaEscribir(fuse_req_t req, Montaje& mo, fuse_ino_t ino, fuse_file_info* fi) {
    const auto r = mo.partes_.escritura->abrirParaEscribir(ino, (fi->flags & O_TRUNC) != 0);
    if (r.error != 0) return (void)fuse_reply_err(req, r.error);
    auto* a = abrirEscritor(req, mo, r, fi);
    if (a == nullptr) return;
    fi->keep_cache = 0;
    entregarArchivo(req, mo, a, fi);
  }

  // The staging file of a writer, opened as the kernel asked; on failure the
  // request is answered and none is returned.
  static ArchivoAbierto* abrirEscritor(fuse_req_t req, Montaje& mo, const Escritura::Resultado& r,
                                       const fuse_file_info* fi) {
    const int modo = (fi->flags & O_ACCMODE) == O_WRONLY ? O_WRONLY : O_RDWR;
    const int fd = ::open(r.ruta.c_str(), modo | (fi->flags & O_APPEND) | O_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      mo.partes_.escritura->cerrar(r.ruta);
      fuse_reply_err(req, e);
      return nullptr;
    }
    return new ArchivoAbierto{fd, true, r.ruta, {}, nullptr};
  }

  static void create(fuse_req_t req, fuse_ino_t padre, const char* nombre, mode_t,
                     fuse_file_info* fi) {
    proteger(req, [&] {
      auto& mo = m(req);
      const auto pid = mo.partes_.replica->idDeInodo(padre);
      if (!pid) return (void)fuse_reply_err(req, ENOENT);
      const auto r = mo.partes_.escritura->crearArchivo(*pid, nombre);
      if (r.error != 0) return (void)fuse_reply_err(req, r.error);
      auto* a = abrirEscritor(req, mo, r, fi);
      if (a == nullptr) return;
      const auto e = entrada(mo, r.id);
      entregarArchivo(req, mo, a, fi, &e);
    });
  }

  static void read(fuse_req_t req, fuse_ino_t, size_t tamano, off_t desde, fuse_file_info* fi) {
    const auto* a = reinterpret_cast<const ArchivoAbierto*>(fi->fh);
    if (a->enCamino) {
      // A short answer would tell the kernel the file ends here.
      const int rc = a->enCamino->esperarBytes(desde, tamano, m(req).partes_.materializador->limite());
      if (rc != 0) return (void)fuse_reply_err(req, rc);
    }
    fuse_bufvec buf = FUSE_BUFVEC_INIT(tamano);
    buf.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    buf.buf[0].fd = a->fd;
    buf.buf[0].pos = desde;
    fuse_reply_data(req, &buf, FUSE_BUF_SPLICE_MOVE);
  }

  static void writeBuf(fuse_req_t req, fuse_ino_t, fuse_bufvec* datos, off_t desde,
                       fuse_file_info* fi) {
    const auto* a = reinterpret_cast<const ArchivoAbierto*>(fi->fh);
    if (!a->escribe) return (void)fuse_reply_err(req, EBADF);
    const std::size_t largo = fuse_buf_size(datos);
    const ssize_t n = m(req).partes_.escritura->escribir(
        a->preparado, desde, [&](std::string* memoria) -> ssize_t {
          if (memoria == nullptr) {
            fuse_bufvec destino = FUSE_BUFVEC_INIT(largo);
            destino.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
            destino.buf[0].fd = a->fd;
            destino.buf[0].pos = desde;
            return fuse_buf_copy(&destino, datos, FUSE_BUF_SPLICE_NONBLOCK);
          }
          // The digest needs the bytes in hand: taken out of the kernel's
          // buffer here, and written from here.
          memoria->resize(largo);
          fuse_bufvec aqui = FUSE_BUFVEC_INIT(largo);
          aqui.buf[0].mem = memoria->data();
          const ssize_t leidos = fuse_buf_copy(&aqui, datos, FUSE_BUF_NO_SPLICE);
          if (leidos <= 0) return leidos;
          std::size_t hecho = 0;
          while (hecho < static_cast<std::size_t>(leidos)) {
            const ssize_t w = ::pwrite(a->fd, memoria->data() + hecho,
                                       static_cast<std::size_t>(leidos) - hecho,
                                       desde + static_cast<off_t>(hecho));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return hecho > 0 ? static_cast<ssize_t>(hecho) : -errno;
            if (w == 0) break;
            hecho += static_cast<std::size_t>(w);
          }
          return static_cast<ssize_t>(hecho);
        });
    if (n < 0) return (void)fuse_reply_err(req, static_cast<int>(-n));
    fuse_reply_write(req, static_cast<size_t>(n));
  }

  static void flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

  // The pending change that names a writer's staging copy was on the disk
  // before its open or create returned (the replica commits pending changes
  // with synchronous=FULL), and so was the copy's name: its bytes are what
  // is left.
  static void fsync(fuse_req_t req, fuse_ino_t, int soloDatos, fuse_file_info* fi) {
    const auto* a = reinterpret_cast<const ArchivoAbierto*>(fi->fh);
    const int rc = soloDatos != 0 ? ::fdatasync(a->fd) : ::fsync(a->fd);
    fuse_reply_err(req, rc == 0 ? 0 : errno);
  }

  static void release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    soltarArchivo(m(req), reinterpret_cast<ArchivoAbierto*>(fi->fh));
    fuse_reply_err(req, 0);
  }

  // Length and times change the local copy; the rest (modes, owners) is the
  // service's to say and stays as it is. The time of a document with no
  // local change is kept in the replica for its current contents (`rsync
  // -a` and `cp -p` find it again); an access time alone is not kept.
  static void setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int cambios,
                      fuse_file_info* fi) {
    proteger(req, [&] {
      auto& mo = m(req);
      const auto* a = fi != nullptr ? reinterpret_cast<const ArchivoAbierto*>(fi->fh) : nullptr;
      if ((cambios & FUSE_SET_ATTR_SIZE) != 0) {
        int rc = 0;
        if (a != nullptr && a->escribe) {
          rc = mo.partes_.escritura->truncarAbierto(a->preparado, a->fd, attr->st_size);
        } else {
          rc = mo.partes_.escritura->truncar(ino, attr->st_size);
        }
        if (rc != 0) return (void)fuse_reply_err(req, rc);
      }
      auto item = itemDeInodo(mo, ino);
      if (!item) return (void)fuse_reply_err(req, ENOENT);
      if ((cambios & FUSE_SET_ATTR_MTIME) != 0 && !item->preparado && !item->carpeta) {
        timespec t{};
        if ((cambios & FUSE_SET_ATTR_MTIME_NOW) != 0) {
          ::clock_gettime(CLOCK_REALTIME, &t);
        } else {
          t = attr->st_mtim;
        }
        mo.partes_.replica->fijarFecha(item->id, t, item->version.contentVersion);
        item = itemDeInodo(mo, ino);
        if (!item) return (void)fuse_reply_err(req, ENOENT);
      }
      // A copy being sent takes a new time all the same: its bytes stay as
      // they are, and the time is what the document keeps once it is taken.
      if ((cambios & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_ATIME)) != 0 && item->preparado) {
        timespec t[2];
        t[0].tv_nsec = UTIME_OMIT;
        t[1].tv_nsec = UTIME_OMIT;
        if ((cambios & FUSE_SET_ATTR_ATIME) != 0) {
          t[0] = (cambios & FUSE_SET_ATTR_ATIME_NOW) != 0 ? timespec{0, UTIME_NOW} : attr->st_atim;
        }
        if ((cambios & FUSE_SET_ATTR_MTIME) != 0) {
          t[1] = (cambios & FUSE_SET_ATTR_MTIME_NOW) != 0 ? timespec{0, UTIME_NOW} : attr->st_mtim;
        }
        ::utimensat(AT_FDCWD, item->preparado->c_str(), t, 0);
      }
      const auto st = mo.atributosMostrados(*item, ino);
      fuse_reply_attr(req, &st, kVigencia);
    });
  }

  static void mkdir(fuse_req_t req, fuse_ino_t padre, const char* nombre, mode_t) {
    proteger(req, [&] {
      auto& mo = m(req);
      const auto pid = mo.partes_.replica->idDeInodo(padre);
      if (!pid) return (void)fuse_reply_err(req, ENOENT);
      const auto r = mo.partes_.escritura->crearCarpeta(*pid, nombre);
      if (r.error != 0) return (void)fuse_reply_err(req, r.error);
      const auto e = entrada(mo, r.id);
      if (e.ino == 0) return (void)fuse_reply_err(req, EIO);
      fuse_reply_entry(req, &e);
    });
  }

  static void borrar(fuse_req_t req, fuse_ino_t padre, const char* nombre, bool carpeta) {
    proteger(req, [&] {
      auto& mo = m(req);
      const auto pid = mo.partes_.replica->idDeInodo(padre);
      if (!pid) return (void)fuse_reply_err(req, ENOENT);
      fuse_reply_err(req, mo.partes_.escritura->borrar(*pid, nombre, carpeta));
    });
  }
  static void unlink(fuse_req_t req, fuse_ino_t padre, const char* nombre) {
    borrar(req, padre, nombre, false);
  }
  static void rmdir(fuse_req_t req, fuse_ino_t padre, const char* nombre) {
    borrar(req, padre, nombre, true);
  }

  static void rename(fuse_req_t req, fuse_ino_t padre, const char* nombre, fuse_ino_t nuevoPadre,
                     const char* nuevoNombre, unsigned int flags) {
    proteger(req, [&] {
      auto& mo = m(req);
      const auto pid = mo.partes_.replica->idDeInodo(padre);
      const auto npid = mo.partes_.replica->idDeInodo(nuevoPadre);
      if (!pid || !npid) return (void)fuse_reply_err(req, ENOENT);
      fuse_reply_err(req, mo.partes_.escritura->renombrar(*pid, nombre, *npid, nuevoNombre, flags));
    });
  }

  // The drive's own attributes (status, identifier), read only.
  static void responderAtributo(fuse_req_t req, const std::string& valor, size_t tamano) {
    if (tamano == 0) return (void)fuse_reply_xattr(req, valor.size());
    if (tamano < valor.size()) return (void)fuse_reply_err(req, ERANGE);
    fuse_reply_buf(req, valor.data(), valor.size());
  }
  static void getxattr(fuse_req_t req, fuse_ino_t ino, const char* nombre, size_t tamano) {
    proteger(req, [&] {
      auto& mo = m(req);
      const auto item = itemDeInodo(mo, ino);
      if (!item) return (void)fuse_reply_err(req, ENOENT);
      std::string valor;
      const bool conservado = mo.partes_.replica->sinConexion(item->id);
      if (const int rc = atributos::leer(nombre, *item, conservado, *mo.partes_.cola, valor);
          rc != 0) {
        return (void)fuse_reply_err(req, rc);
      }
      responderAtributo(req, valor, tamano);
    });
  }
  static void listxattr(fuse_req_t req, fuse_ino_t ino, size_t tamano) {
    proteger(req, [&] {
      if (!itemDeInodo(m(req), ino)) return (void)fuse_reply_err(req, ENOENT);
      responderAtributo(req, atributos::nombres(), tamano);
    });
  }
  // Keeping offline and evicting are recorded or queued here; the work
  // happens on threads of their own.
  static void ordenar(fuse_req_t req, fuse_ino_t ino, const char* nombre,
                      const std::optional<std::string>& valor) {
    proteger(req, [&] {
      auto& mo = m(req);
      const auto orden = atributos::escribir(nombre, valor);
      if (orden.error != 0) return (void)fuse_reply_err(req, orden.error);
      const auto item = itemDeInodo(mo, ino);
      if (!item) return (void)fuse_reply_err(req, ENOENT);
      if (orden.fijar) mo.partes_.sinConexion->fijar(item->id, *orden.fijar);
      if (orden.liberar) mo.partes_.limite->liberar(item->id);
      fuse_reply_err(req, 0);
    });
  }
  static void setxattr(fuse_req_t req, fuse_ino_t ino, const char* nombre, const char* valor,
                       size_t tamano, int) {
    ordenar(req, ino, nombre, std::string(valor, tamano));
  }
  static void removexattr(fuse_req_t req, fuse_ino_t ino, const char* nombre) {
    ordenar(req, ino, nombre, std::nullopt);
  }
  // The service keeps no links: refused as on file systems without them
  // (Emacs then goes on without its ".#name" lock).
  static void symlink(fuse_req_t req, const char*, fuse_ino_t, const char*) {
    fuse_reply_err(req, EPERM);
  }

  static void statfs(fuse_req_t req, fuse_ino_t) {
    struct statvfs s {};
    if (::statvfs(m(req).partes_.directorioCache.c_str(), &s) != 0) {
      s = {};
      s.f_bsize = 4096;
      s.f_frsize = 4096;
    }
    s.f_namemax = 255;
    fuse_reply_statfs(req, &s);
  }
};

struct stat Montaje::atributos(const ItemReplica& item, std::uint64_t inodo) {
  struct stat st {};
  st.st_ino = inodo;
  const bool lee = (item.capacidades & p::capacidades::allowsReading) != 0;
  const bool escribe = (item.capacidades & p::capacidades::allowsWriting) != 0;
  if (item.carpeta) {
    st.st_mode = S_IFDIR | (lee ? 0500 : 0) | (escribe ? 0200 : 0);
    st.st_nlink = 2;
  } else {
    st.st_mode = S_IFREG | (lee ? 0400 : 0) | (escribe ? 0200 : 0);
    st.st_nlink = 1;
    st.st_size = item.tamano.value_or(0);
  }
  // A local change shows the user's bytes: their length and time.
  std::optional<timespec> fechaLocal;
  if (item.preparado) {
    struct stat local {};
    if (::stat(item.preparado->c_str(), &local) == 0) {
      st.st_size = local.st_size;
      fechaLocal = local.st_mtim;
    }
  }
  st.st_uid = ::getuid();
  st.st_gid = ::getgid();
  st.st_blksize = kBloque;
  // The size is the service's word: a negative one is none, and one near
  // the largest must not overflow the count of blocks.
  st.st_size = std::max<off_t>(st.st_size, 0);
  st.st_blocks = st.st_size / 512 + (st.st_size % 512 != 0 ? 1 : 0);
  // Items without a date (folders) show when the replica first saw them:
  // the same on every listing and across restarts, and not 1970 (until what
  // a folder lists changes while mounted).
  {
    const std::int64_t fecha = fechaMostrada(item);
    timespec t{};
    t.tv_sec = static_cast<time_t>(fecha / 1000000000);
    t.tv_nsec = static_cast<long>(fecha % 1000000000);
    if (t.tv_nsec < 0) {
      t.tv_nsec += 1000000000;
      t.tv_sec -= 1;
    }
    st.st_mtim = st.st_ctim = st.st_atim = fechaLocal.value_or(t);
  }
  return st;
}

struct stat Montaje::atributosMostrados(const ItemReplica& item, std::uint64_t inodo) const {
  struct stat st = atributos(item, inodo);
  if (item.carpeta) {
    if (const auto t = fechasCarpetas_.fecha(inodo)) st.st_mtim = st.st_ctim = st.st_atim = *t;
  }
  return st;
}

namespace {

fuse_lowlevel_ops operaciones() {
  fuse_lowlevel_ops o{};
  o.init = Operaciones::init;
  o.lookup = Operaciones::lookup;
  o.forget = Operaciones::forget;
  o.forget_multi = Operaciones::forgetMulti;
  o.getattr = Operaciones::getattr;
  o.opendir = Operaciones::opendir;
  o.readdir = Operaciones::readdir;
  o.readdirplus = Operaciones::readdirplus;
  o.releasedir = Operaciones::releasedir;
  o.open = Operaciones::open;
  o.create = Operaciones::create;
  o.read = Operaciones::read;
  o.write_buf = Operaciones::writeBuf;
  o.flush = Operaciones::flush;
  o.fsync = Operaciones::fsync;
  o.release = Operaciones::release;
  o.setattr = Operaciones::setattr;
  o.mkdir = Operaciones::mkdir;
  o.unlink = Operaciones::unlink;
  o.rmdir = Operaciones::rmdir;
  o.rename = Operaciones::rename;
  o.symlink = Operaciones::symlink;
  o.statfs = Operaciones::statfs;
  o.getxattr = Operaciones::getxattr;
  o.listxattr = Operaciones::listxattr;
  o.setxattr = Operaciones::setxattr;
  o.removexattr = Operaciones::removexattr;
  return o;
}

// Only letters and digits of the domain go into the mount's source name.
std::string nombreFuente(const std::string& dominio) {
  std::string n = "quorvia-";
  for (const char c : dominio) {
    if (std::isalnum(static_cast<unsigned char>(c))) n += c;
  }
  return n;
}

bool desmontarPerezoso(const fs::path& carpeta) {
  if (::geteuid() == 0) return ::umount2(carpeta.c_str(), MNT_DETACH) == 0;
  const char* argv[] = {"fusermount3", "-u", "-q", "-z", "--", carpeta.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "fusermount3", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    return false;
  int estado = 0;
  while (::waitpid(pid, &estado, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(estado) && WEXITSTATUS(estado) == 0;
}

}  // namespace

void limpiarMontajeMuerto(const fs::path& carpeta) {
  struct stat st {};
  if (::stat(carpeta.c_str(), &st) == 0 || errno != ENOTCONN) return;
  registro().defecto("Se desmonta el montaje abandonado en " + carpeta.string());
  desmontarPerezoso(carpeta);
}

Montaje::Montaje(Partes partes, fs::path carpeta)
    : partes_(std::move(partes)), carpeta_(std::move(carpeta)) {
  limpiarMontajeMuerto(carpeta_);
  std::error_code error;
  if (!fs::exists(carpeta_, error)) {
    fs::create_directories(carpeta_, error);
    if (error) throw p::errorPosix(error.value(), "carpeta del dominio " + carpeta_.string());
    ::chmod(carpeta_.c_str(), 0700);
  }

  const std::string opciones =
      "default_permissions,fsname=" + nombreFuente(partes_.dominio) + ",subtype=quorvia";
  std::vector<const char*> argv = {"quorvia-anfitrion", "-o", opciones.c_str()};
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), const_cast<char**>(argv.data()));
  static const fuse_lowlevel_ops ops = operaciones();
  sesion_ = fuse_session_new(&args, &ops, sizeof ops, this);
  fuse_opt_free_args(&args);
  if (sesion_ == nullptr) throw p::errorPosix(EIO, "sesión FUSE de " + carpeta_.string());
  if (fuse_session_mount(sesion_, carpeta_.c_str()) != 0) {
    fuse_session_destroy(sesion_);
    sesion_ = nullptr;
    throw p::errorPosix(EIO, "no se pudo montar " + carpeta_.string());
  }
  bucle_ = std::thread([this] {
    fuse_loop_config* cfg = fuse_loop_cfg_create();
    // Handlers may wait on the service: enough threads that waiting calls
    // never hold up the ones the replica answers at once.
    fuse_loop_cfg_set_max_threads(cfg, 64);
    fuse_loop_cfg_set_idle_threads(cfg, 4);
    fuse_session_loop_mt(sesion_, cfg);
    fuse_loop_cfg_destroy(cfg);
  });
  notificador_ = std::thread([this] { notificar(); });
  // A handle on the mount itself (O_PATH: nothing is asked of the drive), to
  // wake the session when it must end while files are still held open.
  raiz_ = ::open(carpeta_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  registro().defecto("Dominio " + partes_.dominio + " montado en " + carpeta_.string());
}

Montaje::~Montaje() { desmontar(); }

void Montaje::desmontar() {
  if (desmontado_) return;
  desmontado_ = true;
  {
    std::lock_guard l(cerrojo_);
    parar_ = true;
  }
  hayAvisos_.notify_all();
  notificador_.join();

  // Learn the connection's number while the mount is still there, to abort
  // it if open files keep a lazily detached session alive.
  struct stat st {};
  const bool conocida = ::stat(carpeta_.c_str(), &st) == 0 && major(st.st_dev) == 0;
  fuse_session_exit(sesion_);
  fuse_session_unmount(sesion_);
  // The session's threads wait for the kernel's next request, and a mount a
  // program still holds open (detached, not gone) sends none: one request
  // through our own handle lets them see that the session is over.
  if (raiz_ >= 0) {
    const int despertador = ::openat(raiz_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (despertador >= 0) ::close(despertador);
    ::close(raiz_);
  }
  auto fin = std::async(std::launch::async, [this] { bucle_.join(); });
  if (fin.wait_for(kEsperaFin) != std::future_status::ready && conocida) {
    std::ofstream abortar("/sys/fs/fuse/connections/" + std::to_string(minor(st.st_dev)) +
                          "/abort");
    abortar << "1" << std::flush;
  }
  fin.wait();
  fuse_session_destroy(sesion_);
  for (void* l : listados_) delete static_cast<ListadoAbierto*>(l);
  for (void* a : abiertos_) {
    auto* archivo = static_cast<ArchivoAbierto*>(a);
    ::close(archivo->fd);
    if (archivo->escribe) partes_.escritura->cerrar(archivo->preparado);
    delete archivo;
  }
  registro().defecto("Dominio " + partes_.dominio + " desmontado de " + carpeta_.string());
}

void Montaje::invalidar(const Invalidaciones& inv) {
  if (inv.vacias()) return;
  {
    std::lock_guard l(cerrojo_);
    if (parar_) return;
    avisos_.push_back(inv);
  }
  hayAvisos_.notify_one();
}

void Montaje::notificar() {
  while (true) {
    Invalidaciones inv;
    {
      std::unique_lock l(cerrojo_);
      hayAvisos_.wait(l, [&] { return parar_ || !avisos_.empty(); });
      if (parar_) return;
      inv = std::move(avisos_.front());
      avisos_.pop_front();
    }
    try {
      // Each inode looked up once. The new times go first: once told, the
      // kernel may ask for them at once.
      std::vector<std::pair<fuse_ino_t, const std::string*>> entradas;
      for (const auto& [padre, nombre] : inv.entradas) {
        if (padre.empty()) continue;
        const fuse_ino_t ino = partes_.replica->inodo(padre);
        fechasCarpetas_.cambiada(ino);
        if (!nombre.empty()) entradas.emplace_back(ino, &nombre);
      }
      std::vector<fuse_ino_t> items;
      items.reserve(inv.items.size());
      for (const auto& id : inv.items) {
        items.push_back(partes_.replica->inodo(id));
        fechasCarpetas_.cambiada(items.back());
      }
      for (const auto& [ino, nombre] : entradas) {
        fuse_lowlevel_notify_inval_entry(sesion_, ino, nombre->c_str(), nombre->size());
      }
      for (const fuse_ino_t ino : items) fuse_lowlevel_notify_inval_inode(sesion_, ino, 0, 0);
    } catch (const p::ErrorPlataforma& e) {
      registro().error("Dominio " + partes_.dominio + ": " + e.descripcion());
    }
  }
}

}  // namespace quorvia::anfitrion
