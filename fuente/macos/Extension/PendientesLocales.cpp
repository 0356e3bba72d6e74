#include "Extension/PendientesLocales.h"

#include "Extension/AlmacenExtension.h"

namespace quorvia {

namespace {

constexpr char kSeparador = '\x1f';  // unit separator

std::string entrada(std::string_view padre, std::string_view nombre) {
  std::string texto;
  texto.reserve(padre.size() + 1 + nombre.size());
  texto.append(padre).push_back(kSeparador);
  texto.append(nombre);
  return texto;
}

std::set<std::string> leer(const plataforma::Preferencias& almacen, const std::string& clave) {
  auto textos = almacen.textos(clave);
  if (!textos) return {};
  return std::set<std::string>(std::make_move_iterator(textos->begin()),
                               std::make_move_iterator(textos->end()));
}

}  // namespace

PendientesLocales::PendientesLocales(plataforma::Preferencias almacen)
    : almacen_(std::move(almacen)),
      pendientes_(leer(almacen_, nombrePendientes)),
      conservadas_(leer(almacen_, nombreConservadas)) {}

PendientesLocales& PendientesLocales::compartida() {
  // Never destroyed: it lives as long as the process.
  static auto* instancia = new PendientesLocales(preferenciasExtension());
  return *instancia;
}

void PendientesLocales::guardar(const std::string& clave, const std::set<std::string>& conjunto) {
  almacen_.poner(clave, std::vector<std::string>(conjunto.begin(), conjunto.end()));
}

void PendientesLocales::fallo(std::string_view padre, std::string_view nombre) {
  std::lock_guard bloqueo(cerrojo_);
  if (pendientes_.insert(entrada(padre, nombre)).second) guardar(nombrePendientes, pendientes_);
}

void PendientesLocales::subio(std::string_view padre, std::string_view nombre) {
  std::lock_guard bloqueo(cerrojo_);
  if (pendientes_.erase(entrada(padre, nombre)) > 0) guardar(nombrePendientes, pendientes_);
}

bool PendientesLocales::hayEnSinCerrojo(std::string_view contenedor) const {
  // Entries sort by container first: the first one at or after the prefix
  // starts with it when any does.
  std::string prefijo(contenedor);
  prefijo.push_back(kSeparador);
  const auto primera = pendientes_.lower_bound(prefijo);
  return primera != pendientes_.end() && primera->compare(0, prefijo.size(), prefijo) == 0;
}

bool PendientesLocales::hayEn(std::string_view contenedor) const {
  std::lock_guard bloqueo(cerrojo_);
  return hayEnSinCerrojo(contenedor);
}

void PendientesLocales::anotarConservada(std::string_view id) {
  std::lock_guard bloqueo(cerrojo_);
  if (conservadas_.emplace(id).second) guardar(nombreConservadas, conservadas_);
}

std::vector<std::string> PendientesLocales::tomarConservadasSinPendientes() {
  std::lock_guard bloqueo(cerrojo_);
  std::vector<std::string> libres;
  for (const auto& id : conservadas_) {
    if (!hayEnSinCerrojo(id)) libres.push_back(id);
  }
  if (libres.empty()) return libres;
  for (const auto& id : libres) conservadas_.erase(id);
  guardar(nombreConservadas, conservadas_);
  return libres;  // ascending: taken from an ordered set
}

bool PendientesLocales::hayConservadas() const {
  std::lock_guard bloqueo(cerrojo_);
  return !conservadas_.empty();
}

}  // namespace quorvia
