// The pacing gate every request to the service passes: at most four requests
// in flight, and an HTTP 429 closes it for the whole process until the
// advertised time has passed, the pause growing while 429s come in a row.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "plataforma/http.h"
#include "plataforma/reloj.h"

namespace quorvia {

class Compuerta429 {
 public:
  using Instante = plataforma::Reloj::Instante;
  using Marca = plataforma::Reloj::Marca;

  static constexpr int kPlazas = 4;
  static constexpr double kPausaSinCabecera = 5;
  static constexpr double kPausaMaxima = 300;
  static constexpr int kExponenteMaximo = 10;
  static constexpr int kIntentos = 3;

  struct Contadores {
    std::int64_t consecutivos = 0;
    std::int64_t total429 = 0;
    double esperaAcumulada = 0;
  };

  // `estirar` gives r in [0, 0.25) for the random stretch of each pause.
  Compuerta429(plataforma::Reloj& reloj, std::function<double()> estirar);
  explicit Compuerta429(plataforma::Reloj& reloj);

  // The process's gate, on the real clock.
  static Compuerta429& compartida();

  // Returns when the caller may send; the caller then owns one place.
  void entrar();
  // Gives the place back; wakes the first waiter.
  void salir();
  // Records a 429 answer and returns the pause in seconds.
  double registrar429(const std::optional<std::string>& retryAfter);
  // "Retry-After" text to seconds: a decimal number (negative gives 0) or an
  // HTTP date (seconds from `ahora`, 0 when past); none otherwise.
  static std::optional<double> segundos(const std::optional<std::string>& texto, Instante ahora);

  // The bookkeeping of one answer, each in one step: a 429 (register, give the
  // place back, read the counters) and any other status (reset, give back).
  std::pair<double, Contadores> registrar429YSalir(const std::optional<std::string>& retryAfter);
  void reiniciarYSalir();

  // The end of the pause on the reloj's steady clock.
  Marca pausaHasta() const;
  Contadores contadores() const;
  int enVuelo() const;
  // Requests waiting to pass, for the pause or for a place.
  std::size_t enCola() const;
  plataforma::Reloj& reloj() const { return reloj_; }

 private:
  struct Esperando {
    std::condition_variable despertar;
    bool despierto = false;
  };

  double registrar429Bloqueado(const std::optional<std::string>& retryAfter);
  void salirBloqueado();
  void avisarPrimero();

  plataforma::Reloj& reloj_;
  std::function<double()> estirar_;
  mutable std::mutex cerrojo_;
  int enVuelo_ = 0;
  std::deque<std::shared_ptr<Esperando>> cola_;
  Marca pausaHasta_ = Marca::min();
  Contadores contadores_;
};

// The gated send: passes the gate, runs the transport, retries a 429 up to
// three attempts in all, and returns the payload with the HTTP response.
// Statuses other than 429 are judged by the caller.
template <typename Carga>
std::pair<Carga, plataforma::RespuestaHttp> enviar(
    Compuerta429& compuerta, const plataforma::SolicitudHttp& solicitud,
    const std::function<plataforma::ResultadoHttp<Carga>()>& transporte);

// The error-level line written for every 429.
std::string lineaRegistro429(const plataforma::SolicitudHttp& solicitud,
                             const std::optional<std::string>& retryAfter, double pausa,
                             const Compuerta429::Contadores& contadores, int intento);
void registrar429EnLog(const std::string& linea);

}  // namespace quorvia

#include "Compartido/ApiError.h"

namespace quorvia {

template <typename Carga>
std::pair<Carga, plataforma::RespuestaHttp> enviar(
    Compuerta429& compuerta, const plataforma::SolicitudHttp& solicitud,
    const std::function<plataforma::ResultadoHttp<Carga>()>& transporte) {
  for (int intento = 1;; ++intento) {
    compuerta.entrar();
    std::optional<plataforma::ResultadoHttp<Carga>> resultado;
    try {
      resultado.emplace(transporte());
    } catch (...) {
      compuerta.salir();
      throw;
    }
    if (!resultado->respuesta) {
      compuerta.salir();
      throw ApiError::respuestaInvalida();
    }
    if (resultado->respuesta->estado == 429) {
      const auto retryAfter = resultado->respuesta->cabecera("Retry-After");
      const auto [pausa, contadores] = compuerta.registrar429YSalir(retryAfter);
      registrar429EnLog(lineaRegistro429(solicitud, retryAfter, pausa, contadores, intento));
      if (intento < Compuerta429::kIntentos) continue;
      throw ApiError::limitado(pausa);
    }
    compuerta.reiniciarYSalir();
    return {std::move(resultado->carga), std::move(*resultado->respuesta)};
  }
}

}  // namespace quorvia
