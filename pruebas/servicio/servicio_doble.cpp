/*
 * Runs an HTTPS test double of the service on 127.0.0.1. The constructor generates TLS material,
 * writes the CA to a temporary file, binds the server, registers the built-in routes over one
 * shared `Firma` and starts the accept loop on its own thread. Each request goes through
 * `Estado::atender`: it is recorded, checked for authorization, held while its route is retained,
 * then answered by a programmed `Falla`, the first handler that answers, or 404. The public
 * methods lock the mutex `m` and notify `cambio`, the condition variable that held requests,
 * paused bodies and waiting tests block on.
 */
#include "servicio_doble.h"

#include <openssl/evp.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "certificados.h"
#include "firma.h"
#include "lectura_solicitud.h"
#include "rutas.h"
#include "servidor_tls.h"

namespace quorvia::pruebas {
namespace {

// Enough for every held request, every idle keep-alive connection of the
// clients under test and still some to answer: a pool that runs dry would make
// a held request starve the one meant to release it.
constexpr int kHilos = 64;

std::string base64(std::string_view datos) {
  // EVP_EncodeBlock writes 4 characters per 3-byte group plus a NUL. For 5 bytes that is
  // 4*((5+2)/3)+1 = 9. It returns 8, and the resize drops the terminator.
  std::string salida(4 * ((datos.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(salida.data()),
                                reinterpret_cast<const unsigned char*>(datos.data()),
                                static_cast<int>(datos.size()));
  salida.resize(static_cast<std::size_t>(n));
  return salida;
}

std::filesystem::path escribirTemporal(const std::string& contenido) {
  std::string plantilla =
      (std::filesystem::temp_directory_path() / "quorvia-ca-XXXXXX.pem").string();
  // The 4 keeps the ".pem" suffix while the six X's are replaced. The file is returned for the
  // caller to remove.
  const int fd = ::mkstemps(plantilla.data(), 4);
  if (fd < 0) throw std::runtime_error("servicio doble: no se pudo crear el archivo de la CA");
  const char* p = contenido.data();
  std::size_t quedan = contenido.size();
  while (quedan > 0) {
    const ssize_t n = ::write(fd, p, quedan);
    // An error and a write of zero bytes both abort. The file is closed and removed before
    // throwing, so no partial file is left behind.
    if (n <= 0) {
      ::close(fd);
      std::filesystem::remove(plantilla);
      throw std::runtime_error("servicio doble: no se pudo escribir el archivo de la CA");
    }
    p += n;
    quedan -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  return plantilla;
}

// What httplib adds to its own header map: not sent by the client.
bool esCabeceraInterna(const std::string& nombre) {
  return nombre == "REMOTE_ADDR" || nombre == "REMOTE_PORT" || nombre == "LOCAL_ADDR" ||
         nombre == "LOCAL_PORT";
}

// `r.tipo` is only used when no header already sets Content-Type, compared case-insensitively, and
// the body is non-empty.
void escribirRespuesta(const Respuesta& r, httplib::Response& res) {
  res.status = r.estado;
  bool conTipo = false;
  for (const auto& [nombre, valor] : r.cabeceras) {
    res.set_header(nombre, valor);
    conTipo = conTipo || strcasecmp(nombre.c_str(), "Content-Type") == 0;
  }
  res.body = r.cuerpo;
  if (!conTipo && !r.cuerpo.empty() && !r.tipo.empty()) res.set_header("Content-Type", r.tipo);
}

}  // namespace

// Everything the server threads reach. The fields from `m` down are guarded by `m`.
struct ServicioDoble::Estado {
  using Ruta = std::pair<std::string, std::string>;  // method, decoded path
  struct Programa {
    Falla falla;
    // `tomarPrograma` decrements this and pops the entry at 0. With -1 the entry stays first in
    // its queue until forgotten.
    int quedan;  // answers left; -1 = every one
  };

  Opciones opciones;
  Firma firma;  // outlives the server, whose handlers reach it
  std::string autorizacion;  // the exact "Authorization" value that passes
  MaterialTls tls;
  std::filesystem::path archivoCA;
  std::unique_ptr<ServidorTls> servidor;
  std::thread hilo;
  std::uint16_t puerto = 0;

  mutable std::mutex m;
  mutable std::condition_variable cambio;  // any change below
  std::map<Ruta, std::deque<Programa>> programas;
  std::map<Ruta, std::deque<Programa>> patrones;  // method, pattern of the path
  std::set<Ruta> retenidas;
  std::set<Ruta> retenidasPatron;  // method, pattern of the path
  // `agregarManejador` inserts before the last `integrados` entries, so handlers added by tests
  // run before the built-in ones.
  std::vector<Manejador> manejadores;  // the tests' first, then the firm's `integrados`
  std::size_t integrados = 0;
  std::vector<Ruta> exentas;  // method + path prefix
  std::vector<SolicitudGrabada> grabadas;
  int enVuelo = 0;
  int maximoEnVuelo = 0;
  // Keyed by the exact route only; patterns are not consulted for pauses.
  std::map<Ruta, std::size_t> pausas;  // route -> body bytes sent before the pause
  std::uint64_t liberaciones = 0;      // calls of `liberar`: what a paused answer waits for
  std::uint64_t cortes = 0;            // calls of `cortar`: the other end of a pause
  bool deteniendo = false;

  void atender(const httplib::Request& req, httplib::Response& res);
  SolicitudGrabada grabar(const httplib::Request& req) const;
  void pausarSiToca(const Ruta& ruta, httplib::Response& res);
  bool autorizada(const SolicitudGrabada& s) const;
  std::optional<Falla> tomarPrograma(const SolicitudGrabada& s);
  bool retenida(const Ruta& ruta) const;  // with `m` held
};

// Prefers the raw bytes our TLS connection read, which keep the headers in the order and casing
// they were sent. httplib's parsed request is only used when that is unavailable. The body and
// client port always come from httplib.
SolicitudGrabada ServicioDoble::Estado::grabar(const httplib::Request& req) const {
  std::optional<SolicitudGrabada> s;
  if (const auto* conexion = ServidorTls::conexionActual()) {
    const std::string_view leido = conexion->leido();
    const auto fin = leido.find("\r\n\r\n");
    // `fin + 2` keeps the last header's CRLF and drops the empty line that ends the head.
    if (fin != std::string_view::npos) s = leerCabeza(leido.substr(0, fin + 2));
  }
  if (!s) {
    // Not through our connection loop: httplib's view (headers sorted by name).
    s.emplace();
    s->metodo = req.method;
    const auto interrogacion = req.target.find('?');
    s->rutaCodificada = req.target.substr(0, interrogacion);
    s->ruta = decodificarPorciento(s->rutaCodificada, false);
    if (interrogacion != std::string::npos) {
      s->consulta = leerConsulta(std::string_view(req.target).substr(interrogacion + 1));
    }
    for (const auto& [nombre, valor] : req.headers) {
      if (!esCabeceraInterna(nombre)) s->cabeceras.emplace_back(nombre, valor);
    }
    const std::string host = req.get_header_value("Host");
    // Strips the port, so "docs.localhost:4433" becomes "docs.localhost". A missing Host gives an
    // empty string.
    s->anfitrion = host.substr(0, host.find(':'));
  }
  s->cuerpo = req.body;
  s->puertoCliente = req.remote_port;
  return std::move(*s);
}

// The one place that decides whether a request may pass.
bool ServicioDoble::Estado::autorizada(const SolicitudGrabada& s) const {
  {
    // Exemptions are read under the lock because tests may add them while requests are served.
    // `autorizacion` is set once in the constructor and compared outside it.
    std::lock_guard l(m);
    for (const auto& [metodo, prefijo] : exentas) {
      if (s.metodo == metodo && s.ruta.starts_with(prefijo)) return true;
    }
  }
  return s.cabecera("Authorization") == autorizacion;
}

// An exact (method, path) queue wins. After that, pattern queues are tried in the map's sorted
// order and the first one that matches is used. Only the front `Falla` of a queue is served, so
// with veces 2 it is served twice and the next one becomes visible.
std::optional<Falla> ServicioDoble::Estado::tomarPrograma(const SolicitudGrabada& s) {
  std::lock_guard l(m);
  auto tomar = [](std::deque<Programa>& cola) {
    Programa& primero = cola.front();
    Falla falla = primero.falla;
    if (primero.quedan > 0 && --primero.quedan == 0) cola.pop_front();
    return falla;
  };
  if (const auto it = programas.find({s.metodo, s.ruta});
      it != programas.end() && !it->second.empty()) {
    return tomar(it->second);
  }
  for (auto& [ruta, cola] : patrones) {
    if (ruta.first == s.metodo && !cola.empty() && rutas::casar(s.ruta, ruta.second)) {
      return tomar(cola);
    }
  }
  return std::nullopt;
}

// Callers hold `m`; it is evaluated inside `atender`'s wait predicate.
bool ServicioDoble::Estado::retenida(const Ruta& ruta) const {
  if (retenidas.contains(ruta)) return true;
  return std::any_of(retenidasPatron.begin(), retenidasPatron.end(), [&](const Ruta& patron) {
    return patron.first == ruta.first && rutas::casar(ruta.second, patron.second);
  });
}

// The request is recorded and counted in flight before authorization, so rejected requests appear
// in `solicitudes()` too. `Salida` undoes the count on every return path and wakes
// `esperarEnVuelo`.
void ServicioDoble::Estado::atender(const httplib::Request& req, httplib::Response& res) {
  SolicitudGrabada s = grabar(req);
  const Ruta ruta{s.metodo, s.ruta};
  {
    std::lock_guard l(m);
    grabadas.push_back(s);
    maximoEnVuelo = std::max(maximoEnVuelo, ++enVuelo);
  }
  cambio.notify_all();
  struct Salida {
    Estado& e;
    ~Salida() {
      {
        std::lock_guard l(e.m);
        --e.enVuelo;
      }
      e.cambio.notify_all();
    }
  } salida{*this};

  // Rejected here, before the hold and the programs, so an unauthorized request never consumes a
  // programmed `Falla`.
  if (!autorizada(s)) {
    res.status = 401;
    res.set_header("WWW-Authenticate", "Basic realm=\"Quorvia\"");
    return;
  }
  {
    std::unique_lock l(m);
    // `liberar` and the destructor both clear the retained sets and notify, which ends this wait.
    cambio.wait(l, [&] { return deteniendo || !retenida(ruta); });
  }
  if (auto falla = tomarPrograma(s)) {
    if (falla->demora.count() > 0) {
      std::unique_lock l(m);
      // Waits for the whole `demora` unless shutdown starts first.
      cambio.wait_for(l, falla->demora, [&] { return deteniendo; });
    }
    if (falla->cortarConexion) {
      // No response is written; the client sees the connection drop.
      if (auto* conexion = ServidorTls::conexionActual()) conexion->cortar();
      return;
    }
    // With `seguir` set, the `Falla` only adds its delay and the request goes on to the handlers.
    if (!falla->seguir) {
      escribirRespuesta(falla->respuesta, res);
      pausarSiToca(ruta, res);
      return;
    }
  }
  std::vector<Manejador> copia;
  {
    std::lock_guard l(m);
    // The handlers are copied so they run without `m` held, while tests may still add handlers
    // concurrently.
    copia = manejadores;
  }
  for (const auto& manejador : copia) {
    if (auto respuesta = manejador(s)) {
      escribirRespuesta(*respuesta, res);
      pausarSiToca(ruta, res);
      return;
    }
  }
  res.status = 404;
}

// For a paused route, the body is served through a content provider. It sends the first `pausa`
// bytes, then blocks until `liberar` sends the rest or `cortar` or shutdown closes the connection
// short. The counters are snapshotted here, so only calls made after the response was built count.
// With pausa 10 and a 30-byte body, the call at offset 0 writes 10 bytes and the call at offset 10
// waits.
void ServicioDoble::Estado::pausarSiToca(const Ruta& ruta, httplib::Response& res) {
  std::size_t pausa = 0;
  std::uint64_t desde = 0;
  std::uint64_t cortesDesde = 0;
  {
    std::lock_guard l(m);
    const auto it = pausas.find(ruta);
    if (it == pausas.end()) return;
    pausa = it->second;
    desde = liberaciones;
    cortesDesde = cortes;
  }
  auto cuerpo = std::make_shared<const std::string>(std::move(res.body));
  res.body.clear();
  const std::string tipo = res.get_header_value("Content-Type");
  res.headers.erase("Content-Type");  // the provider's call sets it again
  // The cap keeps the first write inside the body when the pause is larger than it.
  const std::size_t corte = std::min(pausa, cuerpo->size());
  res.set_content_provider(
      cuerpo->size(), tipo,
      [this, cuerpo, corte, desde, cortesDesde](std::size_t offset, std::size_t,
                                                httplib::DataSink& sink) {
        if (offset < corte) return sink.write(cuerpo->data() + offset, corte - offset);
        {
          std::unique_lock l(m);
          cambio.wait(l, [&] {
            return deteniendo || liberaciones != desde || cortes != cortesDesde;
          });
          // A provider that gives up closes the connection short of the length announced.
          if (deteniendo || liberaciones == desde) return false;
        }
        return sink.write(cuerpo->data() + offset, cuerpo->size() - offset);
      });
}

ServicioDoble::ServicioDoble() : ServicioDoble(Opciones{}) {}

// Order matters: the credentials, the TLS material and the CA file are prepared before the server
// that uses them. A throw from a constructor skips the destructor, so the catch removes the CA
// file itself.
ServicioDoble::ServicioDoble(Opciones opciones) : estado_(std::make_unique<Estado>()) {
  Estado& e = *estado_;
  e.opciones = std::move(opciones);
  e.autorizacion = "Basic " + base64(e.opciones.correo + ":" + e.opciones.clave);
  e.tls = generarMaterialTls(e.opciones.subdominios);
  e.archivoCA = escribirTemporal(e.tls.caPem);
  try {
    e.servidor =
        std::make_unique<ServidorTls>(e.tls.servidor.get(), e.tls.claveServidor.get(), kHilos);
    if (!e.servidor->is_valid()) throw std::runtime_error("servicio doble: contexto TLS no valido");
    // httplib's default also sets SO_REUSEPORT, which would let a second double
    // share a port asked for by number; a port in use must be an error.
    e.servidor->set_socket_options([](int sock) {
      const int si = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &si, sizeof si);
    });
    // A connection carries at most 100 requests, and an idle one is closed after 5 seconds.
    e.servidor->set_keep_alive_max_count(100);
    e.servidor->set_keep_alive_timeout(5);
    // Every method and every path reaches the same handler; routing is ours.
    const std::string todo = "[\\s\\S]*";
    auto h = [&e](const httplib::Request& req, httplib::Response& res) { e.atender(req, res); };
    e.servidor->Get(todo, h).Post(todo, h).Put(todo, h).Patch(todo, h).Delete(todo, h).Options(todo,
                                                                                               h);

    if (e.opciones.puerto == 0) {
      const int p = e.servidor->bind_to_any_port("127.0.0.1");
      if (p <= 0) throw std::runtime_error("servicio doble: no se pudo abrir un puerto");
      e.puerto = static_cast<std::uint16_t>(p);
    } else {
      if (!e.servidor->bind_to_port("127.0.0.1", e.opciones.puerto)) {
        throw std::runtime_error("servicio doble: el puerto " + std::to_string(e.opciones.puerto) +
                                 " no esta libre");
      }
      e.puerto = e.opciones.puerto;
    }
  } catch (...) {
    std::error_code ec;
    std::filesystem::remove(e.archivoCA, ec);
    throw;
  }
  // Appends and counts each built-in handler. The registration order below gives the read routes
  // precedence over transfer, and transfer over change routes.
  auto integrar = [&e](Manejador m) {
    std::lock_guard l(e.m);
    e.manejadores.push_back(std::move(m));
    ++e.integrados;
  };
  registrarRutasLectura(integrar, e.firma);
  registrarRutasTransferencia(integrar, e.firma, e.puerto);
  registrarRutasCambios(integrar, e.firma);
  // The storage PUT must carry no Authorization header, since `almacenar` rejects one.
  e.exentas.emplace_back("PUT", "/almacen/");

  // The socket already listens (connections queue in the kernel); wait for the
  // accept loop too, since stop() does nothing before it runs.
  e.hilo = std::thread([&e] { e.servidor->listen_after_bind(); });
  while (!e.servidor->is_running()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// Setting `deteniendo` and clearing the retentions under the lock wakes held requests, delays and
// paused bodies before the server is stopped and joined. The CA file is removed with an error code
// so the destructor never throws.
ServicioDoble::~ServicioDoble() {
  Estado& e = *estado_;
  {
    std::lock_guard l(e.m);
    e.deteniendo = true;
    e.retenidas.clear();
    e.retenidasPatron.clear();
  }
  e.cambio.notify_all();
  e.firma.detener();
  e.servidor->stop();
  e.hilo.join();
  e.servidor.reset();
  std::error_code ec;
  std::filesystem::remove(e.archivoCA, ec);
}

std::uint16_t ServicioDoble::puerto() const { return estado_->puerto; }

std::string ServicioDoble::dominioBase() const {
  return "localhost:" + std::to_string(estado_->puerto);
}

std::string ServicioDoble::urlBase(std::string_view subdominio) const {
  std::string url = "https://";
  if (!subdominio.empty()) url.append(subdominio).append(".");
  return url + dominioBase();
}

const std::filesystem::path& ServicioDoble::archivoCA() const { return estado_->archivoCA; }

void ServicioDoble::programar(std::string metodo, std::string ruta, Falla falla) {
  // Only -1, meaning every time, or a positive count is accepted.
  if (falla.veces == 0 || falla.veces < -1) {
    throw std::invalid_argument("servicio doble: 'veces' debe ser -1 o mayor que 0");
  }
  // `veces` is read before `falla` is moved into the queue. Several programs for one route are
  // served one after another.
  const int veces = falla.veces;
  std::lock_guard l(estado_->m);
  estado_->programas[{std::move(metodo), std::move(ruta)}].push_back({std::move(falla), veces});
}

void ServicioDoble::responder(std::string metodo, std::string ruta, Respuesta respuesta) {
  // The other fields of the `Falla` keep their defaults.
  programar(std::move(metodo), std::move(ruta), Falla{.respuesta = std::move(respuesta)});
}

void ServicioDoble::programarPatron(std::string metodo, std::string patron, Falla falla) {
  if (falla.veces == 0 || falla.veces < -1) {
    throw std::invalid_argument("servicio doble: 'veces' debe ser -1 o mayor que 0");
  }
  const int veces = falla.veces;
  std::lock_guard l(estado_->m);
  estado_->patrones[{std::move(metodo), std::move(patron)}].push_back({std::move(falla), veces});
}

// Pauses, retentions and exemptions are left untouched.
void ServicioDoble::olvidarProgramas() {
  std::lock_guard l(estado_->m);
  estado_->programas.clear();
  estado_->patrones.clear();
}

void ServicioDoble::agregarManejador(Manejador manejador) {
  std::lock_guard l(estado_->m);
  auto& lista = estado_->manejadores;
  // With one test handler and three built-ins, the list is [t1, b1, b2, b3] and the new one goes
  // at index 1. Test handlers thus run in the order they were added.
  lista.insert(lista.end() - static_cast<std::ptrdiff_t>(estado_->integrados), std::move(manejador));
}

Firma& ServicioDoble::firma() { return estado_->firma; }
const Firma& ServicioDoble::firma() const { return estado_->firma; }

void ServicioDoble::eximirDeAutorizacion(std::string metodo, std::string prefijo) {
  std::lock_guard l(estado_->m);
  estado_->exentas.emplace_back(std::move(metodo), std::move(prefijo));
}

// A later call for the same route replaces the byte count. With 0 bytes, nothing is sent before
// the wait.
void ServicioDoble::pausarCuerpo(std::string metodo, std::string ruta, std::size_t bytes) {
  std::lock_guard l(estado_->m);
  estado_->pausas[{std::move(metodo), std::move(ruta)}] = bytes;
}

void ServicioDoble::olvidarPausas() {
  std::lock_guard l(estado_->m);
  estado_->pausas.clear();
}

// Affects only requests that have not yet passed the hold in `atender`.
void ServicioDoble::retener(std::string metodo, std::string ruta) {
  std::lock_guard l(estado_->m);
  estado_->retenidas.emplace(std::move(metodo), std::move(ruta));
}

void ServicioDoble::retenerPatron(std::string metodo, std::string patron) {
  std::lock_guard l(estado_->m);
  estado_->retenidasPatron.emplace(std::move(metodo), std::move(patron));
}

// Releases every retained route at once. It also lets every paused body currently waiting send its
// remainder.
void ServicioDoble::liberar() {
  {
    std::lock_guard l(estado_->m);
    estado_->retenidas.clear();
    estado_->retenidasPatron.clear();
    ++estado_->liberaciones;
  }
  estado_->cambio.notify_all();
}

// Makes every paused body waiting since before this call, and not released, close its connection
// short.
void ServicioDoble::cortar() {
  {
    std::lock_guard l(estado_->m);
    ++estado_->cortes;
  }
  estado_->cambio.notify_all();
}

std::vector<SolicitudGrabada> ServicioDoble::solicitudes() const {
  std::lock_guard l(estado_->m);
  return estado_->grabadas;
}

void ServicioDoble::olvidarSolicitudes() {
  std::lock_guard l(estado_->m);
  estado_->grabadas.clear();
}

int ServicioDoble::enVuelo() const {
  std::lock_guard l(estado_->m);
  return estado_->enVuelo;
}

int ServicioDoble::maximoEnVuelo() const {
  std::lock_guard l(estado_->m);
  return estado_->maximoEnVuelo;
}

// True once `enVuelo` equals `n` exactly within `limite`; the predicate is rechecked on each
// notification.
bool ServicioDoble::esperarEnVuelo(int n, std::chrono::milliseconds limite) const {
  std::unique_lock l(estado_->m);
  return estado_->cambio.wait_for(l, limite, [&] { return estado_->enVuelo == n; });
}

// Counts every recorded request, unauthorized ones included, and passes once there are at least
// `n`.
bool ServicioDoble::esperarSolicitudes(std::size_t n, std::chrono::milliseconds limite) const {
  std::unique_lock l(estado_->m);
  return estado_->cambio.wait_for(l, limite, [&] { return estado_->grabadas.size() >= n; });
}

}  // namespace quorvia::pruebas
