#include "Extension/MemoriaCarpetas.h"

#include <algorithm>
#include <chrono>

#include "Compartido/MovimientoCarpeta.h"
#include "Compartido/RegistroDrive.h"
#include "Extension/AlmacenExtension.h"
#include "plataforma/error_plataforma.h"

namespace quorvia {

namespace {
constexpr std::chrono::seconds kDemoraGuardado{1};
constexpr std::chrono::seconds kDemoraMaximaReintento{60};
}  // namespace

MemoriaCarpetas::MemoriaCarpetas(plataforma::Preferencias almacen, plataforma::Tareas& tareas,
                                 plataforma::Reloj& reloj)
    : almacen_(std::move(almacen)), tareas_(tareas), reloj_(reloj) {
  cargarBloqueado();
}

bool MemoriaCarpetas::cargarBloqueado() const {
  if (cargada_) return true;
  plataforma::DiccionarioEnteros guardado;
  try {
    guardado = almacen_.enteros(nombreEnAlmacen).value_or(plataforma::DiccionarioEnteros{});
  } catch (const plataforma::ErrorPlataforma& error) {
    // Not an empty map: saving what memory holds now would drop every folder
    // stored, so nothing is saved until the stored map has been read.
    if (!lecturaFallando_) {
      RegistroDrive::errores().error("No se pudo leer " + nombreEnAlmacen + " en " +
                                     almacen_.archivo().string() + " (" + error.descripcion() +
                                     "); se reintentará");
    }
    lecturaFallando_ = true;
    return false;
  }
  // What changed before the read goes over what was stored, in the order it happened.
  for (const auto& [id, radicado] : cambiosSinCargar_) {
    if (radicado) {
      guardado.insert_or_assign(id, *radicado);
    } else {
      guardado.erase(id);
    }
  }
  if (lecturaFallando_) RegistroDrive::errores().defecto("Leído por fin " + nombreEnAlmacen);
  mapa_ = std::move(guardado);
  cambiosSinCargar_.clear();
  lecturaFallando_ = false;
  cargada_ = true;
  return true;
}

std::shared_ptr<MemoriaCarpetas> MemoriaCarpetas::crear(plataforma::Preferencias almacen,
                                                        plataforma::Tareas& tareas,
                                                        plataforma::Reloj& reloj) {
  return std::shared_ptr<MemoriaCarpetas>(new MemoriaCarpetas(std::move(almacen), tareas, reloj));
}

MemoriaCarpetas& MemoriaCarpetas::compartida() {
  // Never destroyed: it lives as long as the process.
  static auto* instancia = new std::shared_ptr<MemoriaCarpetas>(crear(
      preferenciasExtension(), plataforma::Tareas::compartidas(), plataforma::Reloj::sistema()));
  return **instancia;
}

void MemoriaCarpetas::anotar(Entero id, std::optional<Entero> radicado) {
  std::lock_guard bloqueo(cerrojo_);
  const bool cargada = cargarBloqueado();
  const Entero valor = radicado.value_or(0);
  const std::string clave = std::to_string(id);
  if (!cargada) cambiosSinCargar_.insert_or_assign(clave, valor);
  auto [posicion, nueva] = mapa_.try_emplace(clave, valor);
  if (!nueva) {
    if (posicion->second == valor) return;
    posicion->second = valor;
  }
  programarGuardado();
}

std::optional<std::string> MemoriaCarpetas::fantasma(Entero id,
                                                     std::optional<Entero> radicadoNuevo) const {
  std::lock_guard bloqueo(cerrojo_);
  cargarBloqueado();
  const auto registro = mapa_.find(std::to_string(id));
  if (registro == mapa_.end()) return std::nullopt;
  const Entero viejo = registro->second;
  if (!radicadoNuevo) {
    if (viejo == 0) return std::nullopt;
    return MovimientoCarpeta::identificador(id, viejo);
  }
  if (viejo == *radicadoNuevo) return std::nullopt;
  return MovimientoCarpeta::identificador(id,
                                          viejo == 0 ? std::nullopt : std::optional<Entero>(viejo));
}

void MemoriaCarpetas::olvidar(Entero id) {
  std::lock_guard bloqueo(cerrojo_);
  const std::string clave = std::to_string(id);
  if (!cargarBloqueado()) {
    // The stored map may hold it although memory does not.
    cambiosSinCargar_.insert_or_assign(clave, std::nullopt);
    mapa_.erase(clave);
    programarGuardado();
    return;
  }
  if (mapa_.erase(clave) > 0) programarGuardado();
}

void MemoriaCarpetas::programarGuardado() {
  // A save on its way writes the latest map when it runs.
  if (guardadoPendiente_) return;
  const auto cuando = reloj_.marca() + kDemoraGuardado;
  plataforma::Reloj& reloj = reloj_;
  // The job holds the store weakly: a store gone by then is not kept alive for
  // it, nor while it waits to try a failed save again.
  tareas_.lanzar([debil = weak_from_this(), &reloj, cuando] {
    auto punto = cuando;
    std::chrono::seconds espera = kDemoraGuardado;
    for (;;) {
      reloj.dormirHasta(punto);
      const auto memoria = debil.lock();
      if (!memoria) return;
      std::lock_guard bloqueo(memoria->cerrojo_);
      const std::string donde = memoria->nombreEnAlmacen + " en " + memoria->almacen_.archivo().string();
      if (memoria->cargarBloqueado() &&
          memoria->almacen_.poner(memoria->nombreEnAlmacen, memoria->mapa_)) {
        if (memoria->guardadoFallando_) RegistroDrive::errores().defecto("Guardado por fin " + donde);
        memoria->guardadoFallando_ = false;
        memoria->guardadoPendiente_ = false;
        return;
      }
      // Still pending: changes meanwhile join this save, which tries again.
      if (!memoria->guardadoFallando_) {
        RegistroDrive::errores().error("No se pudo guardar " + donde + "; se reintentará");
      }
      memoria->guardadoFallando_ = true;
      espera = std::min(espera * 2, kDemoraMaximaReintento);
      punto = reloj.marca() + espera;
    }
  });
  // Marked only once the job exists: if it could not be started, the next
  // change tries again.
  guardadoPendiente_ = true;
}

}  // namespace quorvia
