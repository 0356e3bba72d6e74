// Keeps a progress object current with the bytes one transfer moves: the
// total once the transfer knows it, the bytes moved so far as completed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <system_error>

#include "plataforma/http.h"
#include "plataforma/proveedor.h"

namespace quorvia {

class AvanceProgreso final : public plataforma::ReceptorAvance {
 public:
  enum class Sentido { recibir, enviar };

  // `progreso` outlives the transfer (the operation's task holds it).
  AvanceProgreso(plataforma::Progreso& progreso, Sentido sentido)
      : progreso_(progreso), sentido_(sentido) {}

  // The progress of an upload of `archivo`: its size is the total from the
  // start (an unreadable file leaves the total as it was; the upload says why).
  static std::shared_ptr<AvanceProgreso> deSubida(plataforma::Progreso& progreso,
                                                  const std::filesystem::path& archivo) {
    std::error_code error;
    const auto tamano = std::filesystem::file_size(archivo, error);
    if (!error) progreso.setTotalUnitCount(static_cast<std::int64_t>(tamano));
    return std::make_shared<AvanceProgreso>(progreso, Sentido::enviar);
  }

  void avance(std::int64_t recibidos, std::int64_t totalRecibir, std::int64_t enviados,
              std::int64_t totalEnviar) noexcept override {
    const bool recibe = sentido_ == Sentido::recibir;
    const std::int64_t total = recibe ? totalRecibir : totalEnviar;
    // Before the answer's headers the size is not known yet: the total the
    // operation set from what it knew stays.
    if (total > 0) progreso_.setTotalUnitCount(total);
    progreso_.setCompletedUnitCount(recibe ? recibidos : enviados);
  }

 private:
  plataforma::Progreso& progreso_;
  const Sentido sentido_;
};

}  // namespace quorvia
