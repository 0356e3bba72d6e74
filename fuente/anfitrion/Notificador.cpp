/*
 * Collects notification events into one queue per kind under a mutex: anotar counts each event,
 * keeps the first three and wakes the thread. bucle calls despachar, which takes each queue past
 * its due time (vence), writes a Spanish summary with redactar, empties the queue and records when
 * it went out. It then sends the results outside the lock in due-time order. The thread then waits
 * on the condition variable until the next due time or a new event, noticed through the cambios_
 * counter.
 */
#include "anfitrion/Notificador.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "anfitrion/Registro.h"

namespace quorvia::anfitrion {

namespace {

using Instante = plataforma::Reloj::Instante;

// Events of a kind a summary names; the rest it counts.
constexpr std::size_t kNombrados = 3;

std::string entreComillas(const std::string& texto) { return "«" + texto + "»"; }

// Names may hold control characters (a file the service refused for one):
// they show as the replacement character, not as a bell or a line break.
std::string legible(std::string texto) {
  // Each byte below 0x20, and DEL, becomes U+FFFD (its three UTF-8 bytes); bytes from 0x80 pass
  // unchanged, so multibyte characters stay whole.
  std::string r;
  for (const char c : texto) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      r += "\xEF\xBF\xBD";
    } else {
      r += c;
    }
  }
  return r;
}

std::string nombreDe(const std::string& ruta) {
  const auto barra = ruta.rfind('/');
  return barra == std::string::npos ? ruta : ruta.substr(barra + 1);
}

std::string duracion(std::chrono::seconds s) {
  const auto n = s.count();
  // Whole minutes, rounded down: 150 seconds reads "2 minutos", 90 reads "1 minuto", 1 reads "1
  // segundo".
  if (n >= 120) return std::to_string(n / 60) + " minutos";
  if (n >= 60) return "1 minuto";
  return std::to_string(n) + (n == 1 ? " segundo" : " segundos");
}

// "«a», «b», «c» y 97 más"
std::string lista(const std::vector<std::string>& nombres, std::size_t total) {
  std::string texto;
  for (std::size_t i = 0; i < nombres.size(); ++i) {
    // " y " joins only the last two names, and only when every event is named; with more events
    // than names every join is a comma and the count follows.
    if (i > 0) texto += (i + 1 == nombres.size() && total == nombres.size()) ? " y " : ", ";
    texto += nombres[i];
  }
  if (total > nombres.size()) texto += " y " + std::to_string(total - nombres.size()) + " más";
  return texto;
}

}  // namespace

Notificador::Notificador(std::shared_ptr<CanalAvisos> canal, plataforma::Reloj& reloj,
                         OpcionesAvisos opciones)
    : canal_(std::move(canal)), reloj_(reloj), opciones_(opciones) {}

Notificador::~Notificador() {
  {
    // parar_ is set under the lock, so bucle's wait predicate cannot miss it and the join returns.
    std::lock_guard l(cerrojo_);
    parar_ = true;
  }
  cambio_.notify_all();
  if (hilo_.joinable()) hilo_.join();
}

void Notificador::iniciar() {
  std::lock_guard l(cerrojo_);
  if (hilo_.joinable() || parar_) return;
  hilo_ = std::thread([this] { bucle(); });
}

void Notificador::conflicto(const std::string& original, const std::string& copia) {
  anotar(kConflicto, {original, copia, {}});
}

void Notificador::rechazado(const std::string& ruta, const std::string& motivo,
                            const std::string& guardado) {
  anotar(kRechazo, {ruta, motivo, guardado});
}

void Notificador::guardado(const std::string& nombre, const std::string& guardado) {
  anotar(kGuardado, {nombre, {}, guardado});
}

void Notificador::sesionCaducada() { anotar(kSesion, {}); }

void Notificador::sinServicio(std::chrono::seconds desde) {
  anotar(kSinServicio, {duracion(desde), {}, {}});
}

void Notificador::servicioDeNuevo() {
  {
    std::lock_guard l(cerrojo_);
    // An outage the person never heard of needs no news of its end.
    auto& caida = colas_[kSinServicio];
    // An outage notice still being gathered and never sent cancels out with its end: the queue is
    // emptied and no return notice is queued. Once the outage notice was sent, cuantos is 0 and
    // the return notice follows.
    if (caida.cuantos > 0) {
      caida.cuantos = 0;
      caida.primeros.clear();
      return;
    }
  }
  anotar(kDeNuevo, {});
}

void Notificador::anotar(Clase clase, Evento evento) {
  {
    std::lock_guard l(cerrojo_);
    auto& c = colas_[clase];
    const auto ahora = reloj_.ahora();
    // desde moves only on the first event of a batch, while ultimo moves on every event; vence
    // uses both.
    if (c.cuantos == 0) c.desde = ahora;
    c.ultimo = ahora;
    ++c.cuantos;
    if (c.primeros.size() < kNombrados) c.primeros.push_back(std::move(evento));
    ++cambios_;
  }
  cambio_.notify_all();
}

Instante Notificador::vence(const Cola& c) const {
  // Refusals of a folder copied in arrive as fast as the service answers,
  // which can be slower than the window: each event holds the others back.
  Instante v = std::min(c.ultimo + opciones_.ventana, c.desde + opciones_.reunir);
  // With the defaults, events at 0 s and 3 s are due at min(8 s, 60 s) = 8 s; had this kind last
  // gone out at 2 s, the interval pushes it to 62 s.
  if (c.ultimoEnvio) v = std::max(v, *c.ultimoEnvio + opciones_.intervalo);
  return v;
}

Notificacion Notificador::redactar(Clase clase, const Cola& c) {
  // primeros is never empty here: redactar runs only on a queue whose cuantos is above zero, and
  // the first event of a batch is always kept.
  const auto& primero = c.primeros.front();
  const bool uno = c.cuantos == 1;
  switch (clase) {
    case kConflicto: {
      if (uno) {
        return {"Conflicto de edición en " + entreComillas(primero.a),
                entreComillas(primero.a) +
                    " cambió en el servicio mientras lo editaba. La versión del servicio "
                    "conserva el nombre; la suya se subió como " +
                    entreComillas(primero.b) + "."};
      }
      std::vector<std::string> nombres;
      for (const auto& e : c.primeros) nombres.push_back(entreComillas(e.a));
      return {std::to_string(c.cuantos) + " conflictos de edición",
              lista(nombres, c.cuantos) +
                  " cambiaron en el servicio mientras los editaba. Las versiones del servicio "
                  "conservan el nombre; las suyas se subieron junto a ellas como copias "
                  "«(conflicto local …)»."};
    }
    case kRechazo: {
      // For several refusals only the folder of the first event's saved copy is named; an empty c
      // means that first copy was not saved.
      const std::string donde = primero.c.empty()
                                    ? std::string()
                                    : std::filesystem::path(primero.c).parent_path().string();
      if (uno) {
        return {"No se pudo subir " + entreComillas(nombreDe(primero.a)),
                "El servicio rechazó " + primero.a + ": " + primero.b + ". " +
                    (primero.c.empty()
                         ? "No se pudo guardar en la carpeta de recuperación; el registro "
                           "(journalctl --user -u quorvia-anfitrion) dice dónde quedó."
                         : "Se guardó en " + primero.c + ".")};
      }
      std::vector<std::string> nombres;
      for (const auto& e : c.primeros) nombres.push_back(entreComillas(nombreDe(e.a)));
      return {std::to_string(c.cuantos) + " archivos no se pudieron subir",
              "El servicio rechazó " + lista(nombres, c.cuantos) + ". " +
                  (donde.empty() ? "Se guardaron en la carpeta de recuperación."
                                 : "Se guardaron en la carpeta de recuperación " + donde + ".")};
    }
    case kGuardado: {
      if (uno) {
        const std::string de = primero.a.empty() ? "" : " de " + entreComillas(primero.a);
        return {"Cambios guardados en la carpeta de recuperación",
                "Unos cambios" + de + " no se subirán desde la unidad; se guardaron en " +
                    primero.c + "."};
      }
      const std::string donde = std::filesystem::path(primero.c).parent_path().string();
      return {std::to_string(c.cuantos) + " cambios guardados en la carpeta de recuperación",
              "Unos cambios que no se subirán desde la unidad se guardaron en la carpeta de "
              "recuperación " +
                  donde + "."};
    }
    case kSesion:
      return {"La sesión de Quorvia Drive ya no es válida",
              "La sesión caducó o fue revocada y la unidad no se sincroniza. Vuelva a "
              "conectarse con: quorvia-anfitrion conectar"};
    case kSinServicio:
      return {"Quorvia Drive no llega al servicio",
              "El servicio no responde desde hace más de " + primero.a +
                  " y hay cambios esperando para subir; se enviarán cuando responda."};
    // kDeNuevo, and kClases, which never has a queue, fall through to the return after the switch.
    case kDeNuevo:
    case kClases:
      break;
  }
  return {"Quorvia Drive vuelve a llegar al servicio",
          "El servicio responde de nuevo; los cambios que esperaban se están subiendo."};
}

std::optional<Instante> Notificador::despachar() {
  std::vector<std::pair<Instante, Notificacion>> listas;
  std::optional<Instante> proximo;
  {
    std::lock_guard l(cerrojo_);
    const auto ahora = reloj_.ahora();
    for (std::size_t i = 0; i < kClases; ++i) {
      auto& c = colas_[i];
      if (c.cuantos == 0) continue;
      const auto v = vence(c);
      // A queue not yet due sets the earliest wake-up; a due one is written, emptied and stamped
      // with ultimoEnvio, so the next batch of its kind waits at least intervalo.
      if (v > ahora) {
        proximo = proximo ? std::min(*proximo, v) : v;
        continue;
      }
      auto n = redactar(static_cast<Clase>(i), c);
      // legible runs on title and body, so control characters in names never reach the channel.
      listas.emplace_back(v, Notificacion{legible(n.resumen), legible(n.cuerpo)});
      c.cuantos = 0;
      c.primeros.clear();
      c.ultimoEnvio = ahora;
    }
  }
  // Sending happens after the lock is released, so a slow channel never holds up anotar; batches
  // go out in due-time order, ties keeping kind order.
  std::stable_sort(listas.begin(), listas.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  for (const auto& [_, n] : listas) {
    registro().defecto("Aviso al escritorio: " + n.resumen + ". " + n.cuerpo);
    canal_->enviar(n);
  }
  return proximo;
}

void Notificador::bucle() {
  std::unique_lock l(cerrojo_);
  while (!parar_) {
    // visto records cambios_ before despachar runs unlocked; an event added meanwhile makes the
    // predicate true at once, so the loop passes again without sleeping.
    const auto visto = cambios_;
    l.unlock();
    const auto proximo = despachar();
    l.lock();
    const auto nada = [&] { return parar_ || cambios_ != visto; };
    // With nothing due, wait only for a new event or a stop; otherwise wait at most until the next
    // queue is due.
    if (!proximo) {
      cambio_.wait(l, nada);
    } else {
      // The clock says how long until the next one is due; the wait itself
      // is for new events too.
      cambio_.wait_for(l, *proximo - reloj_.ahora(), nada);
    }
  }
}

}  // namespace quorvia::anfitrion
