#include "Extension/EstadoRaiz.h"

#include "Compartido/ApiError.h"

namespace quorvia {

EstadoRaiz::EstadoRaiz(plataforma::Reloj& reloj) : reloj_(reloj) {}

EstadoRaiz& EstadoRaiz::compartido() {
  // Never destroyed: it lives as long as the process.
  static auto* instancia = new EstadoRaiz();
  return *instancia;
}

SondaRaiz EstadoRaiz::tieneReclamaciones(const ApiCliente& api) {
  {
    std::lock_guard bloqueo(cerrojo_);
    // Once known it stays: only a completed full listing changes it.
    if (reclamaciones_) return SondaRaiz::de(*reclamaciones_);
  }
  try {
    // Any first page, even an empty one, means the firm has the claims system.
    api.arbol(std::string("reclamacion"), 0);
    std::lock_guard bloqueo(cerrojo_);
    reclamaciones_ = true;
    return SondaRaiz::presente();
  } catch (const ApiError& error) {
    if (error.caso() == ApiError::Caso::http && error.status() == 403) {
      std::lock_guard bloqueo(cerrojo_);
      reclamaciones_ = false;
      return SondaRaiz::ausente();
    }
    return SondaRaiz::fallo(std::current_exception());
  } catch (...) {
    return SondaRaiz::fallo(std::current_exception());
  }
}

SondaRaiz EstadoRaiz::tieneCompartidas(const ApiCliente& api, Marca ahora) {
  {
    std::lock_guard bloqueo(cerrojo_);
    if (compartidas_ && ahora < compartidasSondeadaEn_ + kVigenciaCompartidas) {
      return SondaRaiz::de(*compartidas_);
    }
  }
  try {
    const bool hay = !api.compartidas().compartidas.empty();
    std::lock_guard bloqueo(cerrojo_);
    compartidas_ = hay;
    compartidasSondeadaEn_ = ahora;
    return SondaRaiz::de(hay);
  } catch (...) {
    std::lock_guard bloqueo(cerrojo_);
    if (!compartidas_) return SondaRaiz::fallo(std::current_exception());
    // Keep what was known and leave the service alone for another while.
    compartidasSondeadaEn_ = ahora;
    return SondaRaiz::de(*compartidas_);
  }
}

void EstadoRaiz::fijarDesdeListado(bool reclamaciones, bool compartidas, Marca ahora) {
  std::lock_guard bloqueo(cerrojo_);
  reclamaciones_ = reclamaciones;
  compartidas_ = compartidas;
  compartidasSondeadaEn_ = ahora;
}

void EstadoRaiz::fijarCompartidas(bool compartidas, Marca ahora) {
  std::lock_guard bloqueo(cerrojo_);
  compartidas_ = compartidas;
  compartidasSondeadaEn_ = ahora;
}

std::optional<bool> EstadoRaiz::reclamaciones() const {
  std::lock_guard bloqueo(cerrojo_);
  return reclamaciones_;
}

std::optional<bool> EstadoRaiz::compartidas() const {
  std::lock_guard bloqueo(cerrojo_);
  return compartidas_;
}

EstadoRaiz::Marca EstadoRaiz::compartidasSondeadaEn() const {
  std::lock_guard bloqueo(cerrojo_);
  return compartidasSondeadaEn_;
}

}  // namespace quorvia
