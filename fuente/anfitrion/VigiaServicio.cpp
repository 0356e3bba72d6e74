/*
 * Turns the end of each change pass into at most one desktop notice. The flags and the first
 * unanswered instant are updated under the mutex. The chosen notice is sent only after the lock is
 * released, so the notifier is never called while the lock is held. The flags keep each notice to
 * once per outage or per lost session.
 */
#include "anfitrion/VigiaServicio.h"

#include <utility>

namespace quorvia::anfitrion {

VigiaServicio::VigiaServicio(std::shared_ptr<Avisos> avisos, plataforma::Reloj& reloj,
                             std::chrono::seconds umbral)
    : avisos_(std::move(avisos)), reloj_(reloj), umbral_(umbral) {}

void VigiaServicio::pasada(FinPasada fin, bool cambiosEsperando) {
  // The choice is only recorded while locked and acted on after the block closes.
  enum class Decir { nada, sesion, caida, vuelta } decir = Decir::nada;
  std::chrono::seconds desde{0};
  {
    std::lock_guard l(cerrojo_);
    const auto ahora = reloj_.ahora();
    switch (fin) {
      case FinPasada::alcanzado:
        avisadaSesion_ = false;
        sinRespuestaDesde_.reset();
        if (avisadaCaida_) decir = Decir::vuelta;
        avisadaCaida_ = false;
        break;
      case FinPasada::sinSesion:
        // The service answers: not an outage, and no news of one ending
        // while the person has to connect again.
        sinRespuestaDesde_.reset();
        avisadaCaida_ = false;
        if (!avisadaSesion_) decir = Decir::sesion;
        avisadaSesion_ = true;
        break;
      case FinPasada::sinRespuesta:
        // The clock starts at the first unanswered pass of a run and is kept until a pass reaches
        // the service or finds no session. For example, with umbral_ at 600 s, failures at 0 s and
        // 700 s give desde 700 and a notice if changes wait.
        if (!sinRespuestaDesde_) sinRespuestaDesde_ = ahora;
        desde = std::chrono::duration_cast<std::chrono::seconds>(ahora - *sinRespuestaDesde_);
        // With no changes waiting no notice is given, but the start instant is kept, so a later
        // pass with changes counts from the first failure.
        if (!avisadaCaida_ && cambiosEsperando && desde >= umbral_) {
          decir = Decir::caida;
          avisadaCaida_ = true;
        }
        break;
    }
  }
  switch (decir) {
    case Decir::sesion:
      avisos_->sesionCaducada();
      break;
    case Decir::caida:
      avisos_->sinServicio(desde);
      break;
    case Decir::vuelta:
      avisos_->servicioDeNuevo();
      break;
    case Decir::nada:
      break;
  }
}

}  // namespace quorvia::anfitrion
