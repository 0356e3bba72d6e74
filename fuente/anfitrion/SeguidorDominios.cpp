/*
 * Keeps the mounted domains in step with the registry. iniciar runs one review on the caller's
 * thread, then vigilar runs on its own thread and reviews again on inotify events for the
 * registry's directory, on each timeout, until detener writes to the stop pipe. revisar, one at a
 * time under revision_, unmounts what is gone or moved and mounts what is new. montados_ is only
 * touched under cerrojo_, while mounts are built and destroyed outside that lock, so senal and
 * estados never wait on them.
 */
#include "anfitrion/SeguidorDominios.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "anfitrion/Registro.h"

namespace quorvia::anfitrion {

namespace fs = std::filesystem;
namespace p = quorvia::plataforma;

SeguidorDominios::SeguidorDominios(p::UbicacionesGestor ubicaciones, Fabrica fabrica,
                                   std::chrono::steady_clock::duration repaso)
    : ubicaciones_(std::move(ubicaciones)), fabrica_(std::move(fabrica)), repaso_(repaso) {
  if (::pipe2(parar_, O_CLOEXEC) != 0) throw p::errorPosix(errno, "seguidor de dominios");
}

SeguidorDominios::~SeguidorDominios() {
  detener();
  ::close(parar_[0]);
  ::close(parar_[1]);
}

void SeguidorDominios::iniciar() {
  // Reviewing before the thread starts means the enabled domains are mounted when iniciar returns.
  revisar();
  hilo_ = std::thread([this] { vigilar(); });
}

void SeguidorDominios::detener() {
  if (hilo_.joinable()) {
    const char uno = 1;
    (void)!::write(parar_[1], &uno, 1);
    hilo_.join();
  }
  // Waits out any review still running, so none can mount a domain after the map is emptied.
  std::lock_guard r(revision_);
  std::map<std::string, std::unique_ptr<DominioMontado>> todos;
  {
    std::lock_guard l(cerrojo_);
    // Swapped out under cerrojo_ and destroyed after the lock is released; a second call finds the
    // map already empty.
    todos.swap(montados_);
  }
  todos.clear();
}

void SeguidorDominios::senal(const Senal& s) {
  std::lock_guard l(cerrojo_);
  const auto it = montados_.find(s.dominio);
  if (it == montados_.end()) return;
  // Any other kind is taken as signalErrorResolved, the only other kind leerSenal lets through.
  if (s.senal == "signalEnumerator") {
    it->second->sincronizador().senal(s.identificador);
  } else {
    it->second->errorResuelto();
  }
}

std::vector<EstadoDominio> SeguidorDominios::estados() const {
  std::vector<EstadoDominio> lista;
  std::lock_guard l(cerrojo_);
  for (const auto& [id, montado] : montados_) lista.push_back(montado->estado());
  return lista;
}

void SeguidorDominios::revisar() {
  std::lock_guard r(revision_);
  // What the registry wants: enabled domains at their folders.
  std::map<std::string, std::pair<p::DominioArchivos, fs::path>> deseados;
  // Holds disabled domains too, which tells a disabled domain apart from one removed from the
  // registry.
  std::set<std::string> registrados;
  try {
    for (const auto& d : p::GestorArchivos::getDomains(ubicaciones_)) {
      registrados.insert(d.identifier);
      if (!d.userEnabled) continue;
      const auto gestor = p::GestorArchivos::para(d, ubicaciones_);
      if (!gestor) continue;
      deseados.emplace(d.identifier,
                       std::make_pair(d, gestor->getUserVisibleURL(p::kIdContenedorRaiz)));
    }
  } catch (const p::ErrorPlataforma& e) {
    // An unreadable registry changes nothing: what is mounted stays.
    registro().error("No se pudo leer el registro de dominios: " + e.descripcion());
    return;
  }

  std::vector<std::unique_ptr<DominioMontado>> quitar;
  {
    std::lock_guard l(cerrojo_);
    for (auto it = montados_.begin(); it != montados_.end();) {
      const auto d = deseados.find(it->first);
      // A moved domain is removed here and mounted again at its new folder by the loop below,
      // since its identifier is then missing from montados_.
      if (d == deseados.end() || d->second.second != it->second->carpeta()) {
        quitar.push_back(std::move(it->second));
        it = montados_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& m : quitar) {
    // Disabled or moved to another folder, it comes back with its changes;
    // removed from the registry, it does not.
    if (registrados.count(m->dominio().identifier) == 0) {
      registro().defecto("Dominio " + m->dominio().identifier + " retirado del registro");
      m->retirado();
    } else {
      registro().defecto("Dominio " + m->dominio().identifier + " desactivado o trasladado");
    }
    m.reset();
  }
  for (const auto& [id, deseado] : deseados) {
    {
      std::lock_guard l(cerrojo_);
      if (montados_.count(id) != 0) continue;
    }
    try {
      // Built without cerrojo_ held; on failure it stays out of montados_, so the next review
      // tries it again.
      auto montado = fabrica_(deseado.first, deseado.second);
      std::lock_guard l(cerrojo_);
      montados_.emplace(id, std::move(montado));
    } catch (const std::exception& e) {
      registro().error("No se pudo montar el dominio " + id + " en " + deseado.second.string() +
                       ": " + e.what());
    }
  }
}

void SeguidorDominios::vigilar() {
  const fs::path directorio = ubicaciones_.registro.parent_path();
  std::error_code error;
  // If the directory cannot be made or watched, the periodic reviews still run.
  fs::create_directories(directorio, error);
  const int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in >= 0) {
    ::inotify_add_watch(in, directorio.c_str(),
                        IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_CREATE);
  }
  // The default 30 seconds gives 30000 ms; a poll that times out returns 0 and falls through to
  // revisar.
  const int repasoMs =
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(repaso_).count());
  while (true) {
    pollfd fds[2] = {{parar_[0], POLLIN, 0}, {in, POLLIN, 0}};
    const int n = ::poll(fds, in >= 0 ? 2 : 1, repasoMs);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0 && fds[0].revents != 0) break;
    if (n > 0 && in >= 0 && (fds[1].revents & POLLIN) != 0) {
      alignas(inotify_event) char buf[4096];
      bool registroTocado = false;
      ssize_t leidos;
      // The descriptor is nonblocking, so this drains every queued event and stops when none is
      // left.
      while ((leidos = ::read(in, buf, sizeof buf)) > 0) {
        // Each record is an inotify_event followed by ev->len bytes of name, so the next starts
        // sizeof(inotify_event) + len bytes on.
        for (char* q = buf; q < buf + leidos;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(q);
          if (ev->len > 0 && ubicaciones_.registro.filename() == ev->name) registroTocado = true;
          q += sizeof(inotify_event) + ev->len;
        }
      }
      if (!registroTocado) continue;
    }
    revisar();
  }
  if (in >= 0) ::close(in);
}

}  // namespace quorvia::anfitrion
