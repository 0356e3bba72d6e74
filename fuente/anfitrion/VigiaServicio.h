// Follows, for one domain, whether the change passes reach the service, and
// tells the person when it matters: the session expired or was revoked
// (once, until a pass gets through again), the service unanswered for a
// while with changes waiting to go up (once per outage), and its answering
// again after that.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "anfitrion/Avisos.h"
#include "anfitrion/Sincronizador.h"
#include "plataforma/reloj.h"

namespace quorvia::anfitrion {

class VigiaServicio {
 public:
  VigiaServicio(std::shared_ptr<Avisos> avisos, plataforma::Reloj& reloj,
                std::chrono::seconds umbral);

  // A change pass ended; `cambiosEsperando`: local changes wait to go up.
  void pasada(FinPasada fin, bool cambiosEsperando);

 private:
  const std::shared_ptr<Avisos> avisos_;
  plataforma::Reloj& reloj_;
  const std::chrono::seconds umbral_;

  std::mutex cerrojo_;
  std::optional<plataforma::Reloj::Instante> sinRespuestaDesde_;
  bool avisadaCaida_ = false;
  bool avisadaSesion_ = false;
};

}  // namespace quorvia::anfitrion
