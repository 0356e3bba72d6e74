#include "Extension/PendientesLocales.h"

#include <cstdio>

#include "Compartido/RegistroDrive.h"
#include "Extension/AlmacenExtension.h"
#include "plataforma/error_plataforma.h"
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

// Throws when the store cannot be read now.
std::set<std::string> leer(const plataforma::Preferencias& almacen, const std::string& clave) {
  auto textos = almacen.textos(clave);
  if (!textos) return {};
  return std::set<std::string>(std::make_move_iterator(textos->begin()),
                               std::make_move_iterator(textos->end()));
}

// Entries added (true) or removed (false) before the stored set was read, over it.
void aplicar(std::set<std::string>& conjunto, const std::map<std::string, bool>& cambios) {
  for (const auto& [entrada, presente] : cambios) {
    if (presente) {
      conjunto.insert(entrada);
    } else {
      conjunto.erase(entrada);
    }
  }
}

}  // namespace

PendientesLocales::PendientesLocales(plataforma::Preferencias almacen)
    : almacen_(std::move(almacen)) {
  cargarSinCerrojo();
}

bool PendientesLocales::cargarSinCerrojo() const {
  if (cargada_) return true;
  std::set<std::string> pendientes;
  std::set<std::string> conservadas;
  try {
    pendientes = leer(almacen_, nombrePendientes);
    conservadas = leer(almacen_, nombreConservadas);
  } catch (const plataforma::ErrorPlataforma& error) {
    // Not empty sets: storing what memory holds now would drop what is stored.
    if (!lecturaFallando_) {
      RegistroDrive::errores().error("No se pudo leer " + almacen_.archivo().string() + " (" +
                                     error.descripcion() + "); se reintentará con el próximo cambio");
    }
    lecturaFallando_ = true;
    return false;
  }
  aplicar(pendientes, cambiosPendientes_);
  aplicar(conservadas, cambiosConservadas_);
  pendientes_ = std::move(pendientes);
  conservadas_ = std::move(conservadas);
  cambiosPendientes_.clear();
  cambiosConservadas_.clear();
  if (lecturaFallando_) RegistroDrive::errores().defecto("Leído por fin " + almacen_.archivo().string());
  lecturaFallando_ = false;
  cargada_ = true;
  return true;
}

PendientesLocales& PendientesLocales::compartida() {
  // Never destroyed: it lives as long as the process.
  static auto* instancia = new PendientesLocales(preferenciasExtension());
  return *instancia;
}

void PendientesLocales::guardar(const std::string& clave) {
  const auto& conjunto = clave == nombrePendientes ? pendientes_ : conservadas_;
  if (!cargada_) {
    // Stored once the stored sets are read and these changes go over them.
    sinGuardar_.insert(clave);
    return;
  }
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
  if (!cargarSinCerrojo()) return;
  const std::set<std::string> claves = sinGuardar_;
  for (const auto& clave : claves) guardar(clave);
}

void PendientesLocales::fallo(std::string_view padre, std::string_view nombre) {
  std::lock_guard bloqueo(cerrojo_);
  reintentarSinCerrojo();
  const std::string texto = entrada(padre, nombre);
  if (!cargada_) cambiosPendientes_.insert_or_assign(texto, true);
  if (pendientes_.insert(texto).second) guardar(nombrePendientes);
}

void PendientesLocales::subio(std::string_view padre, std::string_view nombre) {
  std::lock_guard bloqueo(cerrojo_);
  reintentarSinCerrojo();
  const std::string texto = entrada(padre, nombre);
  if (!cargada_) {
    // The stored set may hold it although memory does not.
    cambiosPendientes_.insert_or_assign(texto, false);
    pendientes_.erase(texto);
    guardar(nombrePendientes);
    return;
  }
  if (pendientes_.erase(texto) > 0) guardar(nombrePendientes);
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
  cargarSinCerrojo();
  return hayEnSinCerrojo(contenedor);
}

void PendientesLocales::anotarConservada(std::string_view id) {
  std::lock_guard bloqueo(cerrojo_);
  reintentarSinCerrojo();
  if (!cargada_) cambiosConservadas_.insert_or_assign(std::string(id), true);
  if (conservadas_.emplace(id).second) guardar(nombreConservadas);
}

std::vector<std::string> PendientesLocales::tomarConservadasSinPendientes() {
  std::lock_guard bloqueo(cerrojo_);
  reintentarSinCerrojo();
  // Which folders hold pending items is not known before the stored sets are read.
  if (!cargada_) return {};
  std::vector<std::string> libres;
  for (const auto& id : conservadas_) {
    if (!hayEnSinCerrojo(id)) libres.push_back(id);
  }
  if (libres.empty()) return libres;
  for (const auto& id : libres) conservadas_.erase(id);
  guardar(nombreConservadas);
  return libres;  // ascending: taken from an ordered set
}

bool PendientesLocales::hayConservadas() const {
  std::lock_guard bloqueo(cerrojo_);
  cargarSinCerrojo();
  return !conservadas_.empty();
}

}  // namespace quorvia
