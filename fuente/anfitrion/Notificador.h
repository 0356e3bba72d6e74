// Turns the host's events into desktop notifications in words a person
// reads, and keeps them few: events of one kind that come together (a
// burst of refusals, a folder of conflicts) are gathered until they pause
// and go as one summary, and two notifications of one kind are at least a
// minute apart. Sending happens on a thread of its own through a channel
// (the desktop's notification service), so no caller ever waits for it.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "anfitrion/Avisos.h"
#include "plataforma/reloj.h"

namespace quorvia::anfitrion {

struct Notificacion {
  std::string resumen;  // the notification's title
  std::string cuerpo;
  bool operator==(const Notificacion&) const = default;
};

// Where notifications go. Called on the notifier's own thread only; it may
// block (within its own time limit) and must not throw.
class CanalAvisos {
 public:
  virtual ~CanalAvisos() = default;
  virtual void enviar(const Notificacion& n) = 0;
};

struct OpcionesAvisos {
  // Events of one kind are gathered until none came for this long (longer
  // than an upload's first waits between attempts, so the refusals of a
  // folder copied in come together)...
  std::chrono::milliseconds ventana{5000};
  // ...or this long after the first, for a stream that never pauses.
  std::chrono::milliseconds reunir{60'000};
  // The least time between two notifications of one kind.
  std::chrono::milliseconds intervalo{60'000};
};

class Notificador final : public Avisos {
 public:
  Notificador(std::shared_ptr<CanalAvisos> canal, plataforma::Reloj& reloj,
              OpcionesAvisos opciones = {});
  // Stops the thread; what was still being gathered is only in the journal.
  ~Notificador() override;
  Notificador(const Notificador&) = delete;
  Notificador& operator=(const Notificador&) = delete;

  // Starts the thread that sends each notification when it is due.
  void iniciar();

  void conflicto(const std::string& original, const std::string& copia) override;
  void rechazado(const std::string& ruta, const std::string& motivo,
                 const std::string& guardado) override;
  void guardado(const std::string& nombre, const std::string& guardado) override;
  void sesionCaducada() override;
  void sinServicio(std::chrono::seconds desde) override;
  void servicioDeNuevo() override;

  // Sends, on the calling thread, every notification due by the clock now;
  // when the next one is due (none: nothing waits). The thread runs this;
  // tests that never start it call it themselves.
  std::optional<plataforma::Reloj::Instante> despachar();

 private:
  enum Clase : std::size_t {
    kConflicto,
    kRechazo,
    kGuardado,
    kSesion,
    kSinServicio,
    kDeNuevo,
    kClases
  };
  // One event, kept only as the first few of a kind: a summary names some
  // and counts the rest.
  struct Evento {
    std::string a;
    std::string b;
    std::string c;
  };
  struct Cola {
    std::size_t cuantos = 0;
    std::vector<Evento> primeros;
    plataforma::Reloj::Instante desde{};   // the first event gathered
    plataforma::Reloj::Instante ultimo{};  // the latest
    std::optional<plataforma::Reloj::Instante> ultimoEnvio;
  };

  void anotar(Clase clase, Evento evento);
  plataforma::Reloj::Instante vence(const Cola& c) const;
  static Notificacion redactar(Clase clase, const Cola& c);
  void bucle();

  const std::shared_ptr<CanalAvisos> canal_;
  plataforma::Reloj& reloj_;
  const OpcionesAvisos opciones_;

  std::mutex cerrojo_;
  std::condition_variable cambio_;
  std::uint64_t cambios_ = 0;  // grows with every event: the thread looks again
  std::array<Cola, kClases> colas_;
  bool parar_ = false;
  std::thread hilo_;
};

}  // namespace quorvia::anfitrion
