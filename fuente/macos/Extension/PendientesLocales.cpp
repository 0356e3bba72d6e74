#include "Extension/PendientesLocales.h"

#include <cstdio>

#include "Compartido/RegistroDrive.h"
#include "Extension/AlmacenExtension.h"
#include "plataforma/utf8.h"

namespace quorvia {

namespace {

constexpr char kSeparador = '\x1f';  // unit separator

// The text as stored: itself when it is UTF-8, otherwise the escaped form
// described in the header (the defaults are JSON and refuse other bytes).
std::string almacenable(std::string_view texto) {
  if (plataforma::esUtf8Valido(texto)) return std::string(texto);
  std::string forma = "/";
  for (std::size_t i = 0; i < texto.size();) {
    const auto punto = plataforma::leerPuntoUtf8(texto, i);
    if (punto.largo > 0 && texto[i] != '%') {
      forma.append(texto.substr(i, punto.largo));
      i += punto.largo;
      continue;
    }
    char escape[4];
    std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned char>(texto[i]));
    forma += escape;
    ++i;
  }
  return forma;
}

std::string entrada(std::string_view padre, std::string_view nombre) {
  std::string texto = almacenable(padre);
  texto.push_back(kSeparador);
  texto += almacenable(nombre);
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

void PendientesLocales::guardar(const std::string& clave) {
  const auto& conjunto = clave == nombrePendientes ? pendientes_ : conservadas_;
  if (almacen_.poner(clave, std::vector<std::string>(conjunto.begin(), conjunto.end()))) {
    if (sinGuardar_.erase(clave) > 0) {
      RegistroDrive::errores().defecto("Guardado por fin " + clave + " en " + almacen_.archivo().string());
    }
    return;
  }
  // What is in memory stays right; the copy on disk is behind until a store
  // succeeds, so a restart before then would lose this change.
  if (sinGuardar_.insert(clave).second) {
    RegistroDrive::errores().error("No se pudo guardar " + clave + " en " + almacen_.archivo().string() +
                                   "; se reintentará con el próximo cambio");
  }
}

void PendientesLocales::reintentarSinCerrojo() {
  const std::set<std::string> claves = sinGuardar_;
  for (const auto& clave : claves) guardar(clave);
}

void PendientesLocales::fallo(std::string_view padre, std::string_view nombre) {
  std::lock_guard bloqueo(cerrojo_);
  reintentarSinCerrojo();
  if (pendientes_.insert(entrada(padre, nombre)).second) guardar(nombrePendientes);
}

void PendientesLocales::subio(std::string_view padre, std::string_view nombre) {
  std::lock_guard bloqueo(cerrojo_);
  reintentarSinCerrojo();
  if (pendientes_.erase(entrada(padre, nombre)) > 0) guardar(nombrePendientes);
}

bool PendientesLocales::hayEnSinCerrojo(std::string_view contenedor) const {
  // Entries sort by container first: the first one at or after the prefix
  // starts with it when any does.
  std::string prefijo = almacenable(contenedor);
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
  reintentarSinCerrojo();
  if (conservadas_.emplace(id).second) guardar(nombreConservadas);
}

std::vector<std::string> PendientesLocales::tomarConservadasSinPendientes() {
  std::lock_guard bloqueo(cerrojo_);
  reintentarSinCerrojo();
  std::vector<std::string> libres;
  for (const auto& id : conservadas_) {
    if (!hayEnSinCerrojo(id)) libres.push_back(id);
  }
  if (libres.empty()) return libres;
  for (const auto& id : libres) conservadas_.erase(id);
  guardar(nombreConservadas);
  return libres;  // ascending: taken from an ordered set
}

}  // namespace quorvia
