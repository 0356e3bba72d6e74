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

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <vector>

#include "anfitrion/ErroresPosix.h"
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
    if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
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
      e.attr = Montaje::atributos(*hijo, e.ino);
      e.attr_timeout = kVigencia;
      e.entry_timeout = kVigencia;
      fuse_reply_entry(req, &e);
    });
  }

  static void forget(fuse_req_t req, fuse_ino_t, uint64_t) { fuse_reply_none(req); }
  static void forgetMulti(fuse_req_t req, size_t, fuse_forget_data*) { fuse_reply_none(req); }

  static void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    proteger(req, [&] {
      const auto item = itemDeInodo(m(req), ino);
      if (!item) return (void)fuse_reply_err(req, ENOENT);
      const auto attr = Montaje::atributos(*item, ino);
      fuse_reply_attr(req, &attr, kVigencia);
    });
  }

  static void opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    proteger(req, [&] {
      auto& mo = m(req);
      const auto item = itemDeInodo(mo, ino);
      if (!item) return (void)fuse_reply_err(req, ENOENT);
      if (!item->carpeta) return (void)fuse_reply_err(req, ENOTDIR);
      if (const int rc = mo.partes_.sincronizador->asegurarListado(item->id); rc != 0) {
        return (void)fuse_reply_err(req, rc);
      }
      auto* listado = new ListadoAbierto;
      listado->id = item->id;
      fi->fh = reinterpret_cast<std::uint64_t>(listado);
      // The kernel may keep the listing until the replica says the folder
      // changed (an invalidation of its inode).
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
        listado->entradas.push_back({".", ino, Montaje::atributos(*propio, ino)});
        fuse_ino_t inoPadre = 1;
        std::optional<ItemReplica> padre;
        if (!propio->padre.empty()) {
          inoPadre = mo.partes_.replica->inodo(propio->padre);
          padre = mo.partes_.replica->item(propio->padre);
        }
        if (!padre) padre = propio->id == kRaiz ? *propio : raizProvisional();
        listado->entradas.push_back({"..", inoPadre, Montaje::atributos(*padre, inoPadre)});
        for (const auto& h : mo.partes_.replica->hijos(listado->id)) {
          const auto hino = mo.partes_.replica->inodo(h.id);
          listado->entradas.push_back({h.visible, hino, Montaje::atributos(h, hino)});
        }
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
    delete listado;
  }
  static void soltarDescriptor(Montaje& mo, int fd) {
    {
      std::lock_guard l(mo.abiertosM_);
      mo.descriptores_.erase(fd);
    }
    ::close(fd);
  }
  static void releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    soltarListado(m(req), reinterpret_cast<ListadoAbierto*>(fi->fh));
    fuse_reply_err(req, 0);
  }

  static void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    proteger(req, [&] {
      auto& mo = m(req);
      const auto item = itemDeInodo(mo, ino);
      if (!item) return (void)fuse_reply_err(req, ENOENT);
      if (item->carpeta) return (void)fuse_reply_err(req, EISDIR);
      if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC) != 0) {
        // Writing reaches the service only through the write side, which
        // this drive does not offer: no write is taken that could be lost.
        return (void)fuse_reply_err(
            req, (item->capacidades & p::capacidades::allowsWriting) != 0 ? EROFS : EACCES);
      }
      if ((item->capacidades & p::capacidades::allowsReading) == 0) {
        return (void)fuse_reply_err(req, EACCES);
      }
      const auto a = mo.partes_.materializador->abrir(*item);
      if (a.fd < 0) return (void)fuse_reply_err(req, a.error != 0 ? a.error : EIO);
      fi->fh = static_cast<std::uint64_t>(a.fd);
      {
        std::lock_guard l(mo.abiertosM_);
        mo.descriptores_.insert(a.fd);
      }
      fi->keep_cache = a.traido ? 0 : 1;
      // The kernel sized the file from the listing; contents of another
      // size are read past its cached size until it learns the new one.
      if (!item->tamano || *item->tamano != a.tamano) fi->direct_io = 1;
      if (fuse_reply_open(req, fi) != 0) soltarDescriptor(mo, a.fd);
    });
  }

  static void read(fuse_req_t req, fuse_ino_t, size_t tamano, off_t desde, fuse_file_info* fi) {
    fuse_bufvec buf = FUSE_BUFVEC_INIT(tamano);
    buf.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    buf.buf[0].fd = static_cast<int>(fi->fh);
    buf.buf[0].pos = desde;
    fuse_reply_data(req, &buf, FUSE_BUF_SPLICE_MOVE);
  }

  static void release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    soltarDescriptor(m(req), static_cast<int>(fi->fh));
    fuse_reply_err(req, 0);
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
  st.st_uid = ::getuid();
  st.st_gid = ::getgid();
  st.st_blksize = kBloque;
  st.st_blocks = (st.st_size + 511) / 512;
  // Items without a date (folders) show when the replica first saw them:
  // the same on every listing and across restarts, and not 1970.
  {
    const std::int64_t fecha = item.modificado.value_or(item.visto);
    timespec t{};
    t.tv_sec = static_cast<time_t>(fecha / 1000000000);
    t.tv_nsec = static_cast<long>(fecha % 1000000000);
    if (t.tv_nsec < 0) {
      t.tv_nsec += 1000000000;
      t.tv_sec -= 1;
    }
    st.st_mtim = st.st_ctim = st.st_atim = t;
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
  o.read = Operaciones::read;
  o.release = Operaciones::release;
  o.statfs = Operaciones::statfs;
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
  registro().defecto("Dominio " + partes_.dominio + " montado en " + carpeta_.string());
}

Montaje::~Montaje() {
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
  auto fin = std::async(std::launch::async, [this] { bucle_.join(); });
  if (fin.wait_for(kEsperaFin) != std::future_status::ready && conocida) {
    std::ofstream abortar("/sys/fs/fuse/connections/" + std::to_string(minor(st.st_dev)) +
                          "/abort");
    abortar << "1" << std::flush;
  }
  fin.wait();
  fuse_session_destroy(sesion_);
  for (void* l : listados_) delete static_cast<ListadoAbierto*>(l);
  for (const int fd : descriptores_) ::close(fd);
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
      for (const auto& [padre, nombre] : inv.entradas) {
        if (padre.empty() || nombre.empty()) continue;
        const auto ino = partes_.replica->inodo(padre);
        fuse_lowlevel_notify_inval_entry(sesion_, ino, nombre.c_str(), nombre.size());
      }
      for (const auto& id : inv.items) {
        fuse_lowlevel_notify_inval_inode(sesion_, partes_.replica->inodo(id), 0, 0);
      }
    } catch (const p::ErrorPlataforma& e) {
      registro().error("Dominio " + partes_.dominio + ": " + e.descripcion());
    }
  }
}

}  // namespace quorvia::anfitrion
