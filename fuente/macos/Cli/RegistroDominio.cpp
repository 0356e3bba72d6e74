// Domain registration ("CONECTADO" / "PENDIENTE_APROBACION") and the modes
// "--estado", "--carpeta" and "--refrescar".
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "Cli/Constantes.h"
#include "Compartido/ErrorComoPlataforma.h"
#include "Cli/Esperar.h"
#include "Cli/Modos.h"
#include "Cli/Salida.h"
#include "Compartido/Sesion.h"
#include "plataforma/dominios.h"
#include "plataforma/preferencias.h"

namespace quorvia::cli {

namespace {

using plataforma::DominioArchivos;
using plataforma::GestorArchivos;

// How long "--carpeta" and "--refrescar" wait for the system.
constexpr std::chrono::seconds kLimiteSistema{10};

// Linear search by identifier. The returned pointer points into the given vector, so it is valid
// only while that vector lives.
const DominioArchivos* buscar(const std::vector<DominioArchivos>& dominios) {
  for (const auto& d : dominios) {
    if (d.identifier == idDominio) return &d;
  }
  return nullptr;
}

const char* booleano(bool valor) { return valor ? "true" : "false"; }

// Exits with SIN_DOMINIO instead of returning when there is no manager for the domain.
GestorArchivos gestorODominioAusente() {
  auto gestor = GestorArchivos::para(dominio());
  if (!gestor) fallar("SIN_DOMINIO", "el dominio no está registrado");
  return std::move(*gestor);
}

}  // namespace

bool dominioHabilitado() {
  const auto dominios = esperar([] { return GestorArchivos::getDomains(); });
  const auto* d = buscar(dominios);
  return d != nullptr && d->userEnabled;
}

// A disabled-domain error from add means the user has not enabled it yet, so false is returned and
// other errors propagate. After a successful add, the enabled state comes from a fresh listing.
bool registrarDominio() {
  try {
    esperar([] { GestorArchivos::add(dominio()); });
  } catch (const plataforma::ErrorPlataforma& e) {
    if (e.dominio() == plataforma::kDominioFileProvider &&
        e.codigo() == plataforma::codigo_file_provider::dominioDeshabilitado) {
      return false;
    }
    throw;
  }
  return dominioHabilitado();
}

void mapearErrorRegistro(std::exception_ptr error) {
  const auto e = comoErrorPlataforma(error);
  // The file-provider "extension not found" code gets its own failure code and hint; every other
  // error is reported with its domain, code and description.
  if (e.dominio() == plataforma::kDominioFileProvider &&
      e.codigo() == plataforma::codigo_file_provider::extensionNoEncontrada) {
    fallar("EXTENSION_NO_ENCONTRADA",
           "fileproviderd no ve la extensión; ¿la app está en /Applications y registrada en "
           "LaunchServices? (-2014)");
  }
  fallar("REGISTRO", e.dominio() + " " + std::to_string(e.codigo()) + ": " + e.descripcion());
}

// If enabled, it writes the session marker and exits CONECTADO with 0. Otherwise it removes the
// marker and exits PENDIENTE_APROBACION with 3. Synchronize follows either marker change.
void terminarRegistro() {
  bool habilitado = false;
  try {
    habilitado = registrarDominio();
  } catch (...) {
    mapearErrorRegistro(std::current_exception());
  }
  auto grupo = plataforma::Preferencias::grupo();
  if (habilitado) {
    Sesion::escribirMarcador();
    grupo.synchronize();
    terminar("CONECTADO", 0);
  }
  Sesion::borrarMarcador();
  grupo.synchronize();
  terminar("PENDIENTE_APROBACION", 3);
}

void estado() {
  std::vector<DominioArchivos> dominios;
  try {
    dominios = esperar([] { return GestorArchivos::getDomains(); });
  } catch (...) {
    // A listing that fails reads as no domains: "--estado" never fails.
  }
  bool conectado = false;
  bool pendienteAprobacion = false;
  bool registrado = false;
  bool habilitado = false;
  if (const auto* d = buscar(dominios)) {
    registrado = true;
    habilitado = d->userEnabled;
    // Without stored credentials, conectado and pendienteAprobacion both stay false even for a
    // registered domain.
    if (Sesion::configurada()) {
      pendienteAprobacion = !habilitado;
      const auto marcador = Sesion::urlMarcador();
      std::error_code error;
      // conectado also requires the marker file to exist; an error while checking counts as
      // absent.
      conectado = habilitado && marcador && std::filesystem::exists(*marcador, error);
    }
  }
  // For example, registered but disabled with credentials prints
  // {"conectado":false,"pendienteAprobacion":true,"dominio":true,"habilitado":false}.
  terminar(std::string("{\"conectado\":") + booleano(conectado) + ",\"pendienteAprobacion\":" +
               booleano(pendienteAprobacion) + ",\"dominio\":" + booleano(registrado) +
               ",\"habilitado\":" + booleano(habilitado) + "}",
           0);
}

void carpeta() {
  const auto gestor = gestorODominioAusente();
  // The manager is copied into the task, so the task owns it if the wait runs out.
  const auto desenlace = esperarConLimite(
      [gestor] { return gestor.getUserVisibleURL(plataforma::kIdContenedorRaiz); }, kLimiteSistema);
  // Running out of time and an error inside the task both end as SIN_CARPETA.
  if (!desenlace || !desenlace->valor) {
    fallar("SIN_CARPETA", "el sistema no devolvió la ruta de la carpeta");
  }
  terminar(desenlace->valor->string(), 0);
}

void refrescar() {
  const auto gestor = gestorODominioAusente();
  // The answer, an error and running out of time all end the same way.
  esperarConLimite(
      [gestor] {
        gestor.signalEnumerator(plataforma::kIdConjuntoTrabajo);
        return true;
      },
      kLimiteSistema);
  terminar("OK", 0);
}

}  // namespace quorvia::cli
