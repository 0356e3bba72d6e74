// The server watcher's loop: waits on the service's long poll, follows its
// cursor, asks the system to re-enumerate the working set when the service
// says so, and tells the system when the service is reachable again. Takes
// its clock and the way it builds clients, so it runs in-process under test.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "Compartido/ApiCliente.h"
#include "plataforma/dominios.h"
#include "plataforma/registro.h"
#include "plataforma/reloj.h"

namespace quorvia::cli {

class Vigilante {
 public:
  // Builds a client for one wait; throws ApiError::sinSesion without a session.
  using FabricaCliente = std::function<ApiCliente()>;
  // Writes one output line (flushed).
  using Imprimir = std::function<void(const std::string&)>;

  // How long the system's answer handlers are waited for.
  static constexpr std::chrono::seconds kLimiteSistema{10};
  static constexpr std::chrono::seconds kDemoraMaxima{60};

  Vigilante(plataforma::Reloj& reloj, FabricaCliente fabrica, plataforma::GestorArchivos gestor,
            Imprimir imprimir);

  // Loops until a wait fails with ApiError::sinSesion, then returns (the
  // session is gone); any other failure is retried with back-off, for ever.
  void ejecutar();

  // The watcher's log channel (category "vigilante").
  static const plataforma::CanalRegistro& registro();

 private:
  void pedirReintentoAlSistema();

  plataforma::Reloj& reloj_;
  FabricaCliente fabrica_;
  plataforma::GestorArchivos gestor_;
  Imprimir imprimir_;
};

}  // namespace quorvia::cli
