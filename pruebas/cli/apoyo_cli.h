// Support for the control command's tests: running `Quorvia Drive` as a child
// process, a drive host listening on the signal socket, and a long poll whose
// answers the test hands out one by one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "servicio_doble.h"

namespace quorvia::pruebas {

using namespace std::chrono_literals;

// Answers and faults of the service double, built without designated
// initialisers (the warnings want every member named).
inline Respuesta respuesta(int estado, std::string cuerpo = "") {
  Respuesta r;
  r.estado = estado;
  r.cuerpo = std::move(cuerpo);
  return r;
}
inline Falla fallaCon(int estado, int veces) {
  Falla f;
  f.respuesta = respuesta(estado);
  f.veces = veces;
  return f;
}
inline Falla corteDeConexion(int veces) {
  Falla f;
  f.cortarConexion = true;
  f.veces = veces;
  return f;
}

// The built command: $QUORVIA_PRUEBAS_BIN/bin/Quorvia Drive.
std::filesystem::path ejecutableDrive();

// Variables to set (a value) or remove (none) in the child only; the rest of
// the child's environment is this process's.
using VariablesHijo = std::map<std::string, std::optional<std::string>>;

struct ResultadoDrive {
  int estado = -1;  // exit status; -1 when killed by a signal
  std::string salida;
  std::string errores;
};

// One run of the command. `entrada` is written to its standard input, which is
// then closed (none: closed at once, with nothing written).
class ProcesoDrive {
 public:
  ProcesoDrive(const std::vector<std::string>& argumentos,
               const std::optional<std::string>& entrada, const VariablesHijo& variables = {},
               const std::filesystem::path& programa = ejecutableDrive());
  // Kills a child still running.
  ~ProcesoDrive();
  ProcesoDrive(const ProcesoDrive&) = delete;
  ProcesoDrive& operator=(const ProcesoDrive&) = delete;

  // The next whole output line (without "\n"); none when the output ended or
  // the time ran out.
  std::optional<std::string> linea(std::chrono::milliseconds limite = 20s);
  // Reads to the end and reaps the child; kills it after the time limit.
  ResultadoDrive terminar(std::chrono::milliseconds limite = 30s);

 private:
  // Reads what is available until `hasta` or the end of both outputs; false when time ran out.
  bool leer(std::chrono::steady_clock::time_point hasta, bool hastaElFin);

  pid_t pid_ = -1;
  int salida_ = -1;
  int errores_ = -1;
  std::string bufferSalida_;
  std::string bufferErrores_;
  std::size_t consumido_ = 0;
};

// Runs the command to its end.
ResultadoDrive ejecutarDrive(const std::vector<std::string>& argumentos,
                             const std::optional<std::string>& entrada = std::nullopt,
                             const VariablesHijo& variables = {},
                             const std::filesystem::path& programa = ejecutableDrive());

// A drive host listening on the signal socket: collects every line it receives.
class AnfitrionPrueba {
 public:
  explicit AnfitrionPrueba(const std::filesystem::path& enchufe);
  ~AnfitrionPrueba();
  AnfitrionPrueba(const AnfitrionPrueba&) = delete;
  AnfitrionPrueba& operator=(const AnfitrionPrueba&) = delete;

  std::vector<std::string> mensajes() const;
  // Blocks until at least `n` lines arrived; false after the limit.
  bool esperarMensajes(std::size_t n, std::chrono::milliseconds limite = 10s) const;

 private:
  void atender();

  int escucha_ = -1;
  int parar_[2] = {-1, -1};
  std::thread hilo_;
  mutable std::mutex cerrojo_;
  mutable std::condition_variable cambio_;
  std::vector<std::string> mensajes_;
};

// The long poll "GET /api/drive/sync/esperar" of the service double, held
// until the test hands out an answer. Programs of the double for that route
// still answer first.
class EsperaControlada {
 public:
  explicit EsperaControlada(ServicioDoble& doble);
  // Lets every held and later request go with 503.
  ~EsperaControlada();
  EsperaControlada(const EsperaControlada&) = delete;
  EsperaControlada& operator=(const EsperaControlada&) = delete;

  // The next held (or next arriving) request gets this answer.
  void responder(Respuesta respuesta);
  // Shorthand for a JSON answer with these fields.
  void responder(bool despertar, long long en, const std::optional<std::string>& motivo = {});
  // Blocks until `n` requests reached this handler; false after the limit.
  bool esperarPeticiones(std::size_t n, std::chrono::milliseconds limite = 20s) const;
  // The "desde" item of each request that reached this handler, in order.
  std::vector<std::string> desdes() const;

 private:
  struct Estado;
  std::shared_ptr<Estado> estado_;
};

}  // namespace quorvia::pruebas
