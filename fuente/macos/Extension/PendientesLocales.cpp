#include "Extension/PendientesLocales.h"

#include <cstdio>

#include "Compartido/MovimientoCarpeta.h"
#include "Compartido/RegistroDrive.h"
#include "Extension/AlmacenExtension.h"
#include "Extension/Identificadores.h"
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

// A creation's identifier as stored before its entry: without the separator,
// so that the first separator ends it.
std::string clavePlantilla(std::string_view plantilla) {
  std::string clave;
  for (const char c : almacenable(plantilla)) {
    if (c == '%') {
      clave += "%25";
    } else if (c == kSeparador) {
      clave += "%1F";
    } else {
      clave.push_back(c);
    }
  }
  return clave;
}

// Throws when the store cannot be read now.
std::set<std::string> leer(const plataforma::Preferencias& almacen, const std::string& clave) {
  auto textos = almacen.textos(clave);
  if (!textos) return {};
  return std::set<std::string>(std::make_move_iterator(textos->begin()),
                               std::make_move_iterator(textos->end()));
}

std::map<std::string, std::string> leerPlantillas(const plataforma::Preferencias& almacen,
                                                  const std::string& clave) {
  std::map<std::string, std::string> plantillas;
  for (const std::string& texto : leer(almacen, clave)) {
    const auto corte = texto.find(kSeparador);
    if (corte != std::string::npos) plantillas[texto.substr(0, corte)] = texto.substr(corte + 1);
  }
  return plantillas;
}

// The place a kept folder belongs to (its radicado, 0 for the user's own
// documents); none for an identifier that is not a server folder's.
std::optional<std::int64_t> lugarDe(std::string_view id) {
  const auto carpeta = IdContenedor::carpeta(id);
  if (!carpeta) return std::nullopt;
  return carpeta->radicado.value_or(0);
}

}  // namespace

PendientesLocales::PendientesLocales(plataforma::Preferencias almacen)
    : almacen_(std::move(almacen)) {
  cargarSinCerrojo();
}

bool PendientesLocales::cargarSinCerrojo() {
  if (cargada_) return true;
  std::set<std::string> pendientes;
  std::set<std::string> conservadas;
  plataforma::DiccionarioEnteros madres;
  std::map<std::string, std::string> plantillas;
  try {
    pendientes = leer(almacen_, nombrePendientes);
    conservadas = leer(almacen_, nombreConservadas);
    madres = almacen_.enteros(nombreMadres).value_or(plataforma::DiccionarioEnteros{});
    plantillas = leerPlantillas(almacen_, nombrePlantillas);
  } catch (const plataforma::ErrorPlataforma& error) {
    // Not empty sets: storing what memory holds now would drop what is stored.
    if (!lecturaFallando_) {
      RegistroDrive::errores().error("No se pudo leer " + almacen_.archivo().string() + " (" +
                                     error.descripcion() + "); se reintentará con el próximo cambio");
    }
    lecturaFallando_ = true;
    return false;
  }
  pendientes_ = std::move(pendientes);
  conservadas_ = std::move(conservadas);
  madres_ = std::move(madres);
  plantillas_ = std::move(plantillas);
  // A creation whose pair went meanwhile has nothing left to drop.
  std::erase_if(plantillas_, [&](const auto& par) { return !pendientes_.contains(par.second); });
  if (lecturaFallando_) RegistroDrive::errores().defecto("Leído por fin " + almacen_.archivo().string());
  lecturaFallando_ = false;
  cargada_ = true;
  const std::vector<Cambio> cambios = std::move(cambiosSinLeer_);
  cambiosSinLeer_.clear();
  for (const Cambio& cambio : cambios) aplicarSinCerrojo(cambio);
  return true;
}

PendientesLocales& PendientesLocales::compartida() {
  // Never destroyed: it lives as long as the process.
  static auto* instancia = new PendientesLocales(preferenciasExtension());
  return *instancia;
}

void PendientesLocales::guardar(const std::string& clave) {
  if (!cargada_) {
    // Stored once the stored sets are read and these changes go over them.
    sinGuardar_.insert(clave);
    return;
  }
  bool guardado = false;
  if (clave == nombreMadres) {
    guardado = almacen_.poner(clave, madres_);
  } else if (clave == nombrePlantillas) {
    std::vector<std::string> textos;
    for (const auto& [plantilla, pendiente] : plantillas_) {
      textos.push_back(plantilla + kSeparador + pendiente);
    }
    guardado = almacen_.poner(clave, textos);
  } else {
    const auto& conjunto = clave == nombrePendientes ? pendientes_ : conservadas_;
    guardado = almacen_.poner(clave, std::vector<std::string>(conjunto.begin(), conjunto.end()));
  }
  if (guardado) {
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

void PendientesLocales::anotarPlantillaSinCerrojo(std::string_view plantilla,
                                                  const std::string& nueva) {
  if (plantilla.empty()) return;
  const std::string clave = clavePlantilla(plantilla);
  const auto it = plantillas_.find(clave);
  if (it == plantillas_.end() ? nueva.empty() : it->second == nueva) return;
  if (it != plantillas_.end()) {
    // The pair this creation was before: another name or another container.
    // Another creation may stand under that pair now; then it stays.
    const std::string vieja = it->second;
    plantillas_.erase(it);
    bool otra = false;
    for (const auto& [_, pendiente] : plantillas_) otra = otra || pendiente == vieja;
    if (!otra && vieja != nueva && pendientes_.erase(vieja) > 0) guardar(nombrePendientes);
  }
  if (!nueva.empty()) plantillas_[clave] = nueva;
  guardar(nombrePlantillas);
}

void PendientesLocales::aplicarSinCerrojo(const Cambio& cambio) {
  // Memory holds the change at once; before the stored sets are read it is
  // also kept to go over them.
  if (!cargada_) cambiosSinLeer_.push_back(cambio);
  switch (cambio.tipo) {
    case Cambio::Tipo::fallo: {
      const std::string pendiente = entrada(cambio.padre, cambio.nombre);
      if (pendientes_.insert(pendiente).second) guardar(nombrePendientes);
      anotarPlantillaSinCerrojo(cambio.plantilla, pendiente);
      return;
    }
    case Cambio::Tipo::subio:
      if (pendientes_.erase(entrada(cambio.padre, cambio.nombre)) > 0) guardar(nombrePendientes);
      anotarPlantillaSinCerrojo(cambio.plantilla, {});
      return;
    case Cambio::Tipo::conservada: {
      if (conservadas_.emplace(cambio.padre).second) guardar(nombreConservadas);
      if (!cambio.madre) return;
      const auto [it, nueva] = madres_.try_emplace(cambio.padre, *cambio.madre);
      if (!nueva && it->second == *cambio.madre) return;
      it->second = *cambio.madre;
      guardar(nombreMadres);
      return;
    }
  }
}

void PendientesLocales::fallo(std::string_view padre, std::string_view nombre,
                              std::string_view plantilla) {
  std::lock_guard bloqueo(cerrojo_);
  reintentarSinCerrojo();
  aplicarSinCerrojo({Cambio::Tipo::fallo, std::string(padre), std::string(nombre),
                     std::string(plantilla), std::nullopt});
}

void PendientesLocales::subio(std::string_view padre, std::string_view nombre,
                              std::string_view plantilla) {
  std::lock_guard bloqueo(cerrojo_);
  reintentarSinCerrojo();
  aplicarSinCerrojo({Cambio::Tipo::subio, std::string(padre), std::string(nombre),
                     std::string(plantilla), std::nullopt});
}

bool PendientesLocales::hayEnSinCerrojo(std::string_view contenedor) const {
  // Entries sort by container first: the first one at or after the prefix
  // starts with it when any does.
  std::string prefijo = almacenable(contenedor);
  prefijo.push_back(kSeparador);
  const auto primera = pendientes_.lower_bound(prefijo);
  return primera != pendientes_.end() && primera->compare(0, prefijo.size(), prefijo) == 0;
}

bool PendientesLocales::hayEn(std::string_view contenedor) {
  std::lock_guard bloqueo(cerrojo_);
  cargarSinCerrojo();
  return hayEnSinCerrojo(contenedor);
}

void PendientesLocales::anotarConservada(std::string_view id, std::optional<std::int64_t> madre) {
  std::lock_guard bloqueo(cerrojo_);
  reintentarSinCerrojo();
  aplicarSinCerrojo({Cambio::Tipo::conservada, std::string(id), {}, {}, madre});
}

std::set<std::string> PendientesLocales::ocupadasSinCerrojo() const {
  std::set<std::string> ocupadas;
  // Places where a folder on the way up from pending items has no known parent.
  std::set<std::optional<std::int64_t>> lugaresOcupados;
  for (const std::string& conservada : conservadas_) {
    if (!hayEnSinCerrojo(conservada)) continue;
    // Up through the kept folders above it; the walk ends at the top of its
    // place, at a parent that is not kept, or where the parent is not known.
    std::string actual = conservada;
    while (ocupadas.insert(actual).second) {
      const auto lugar = lugarDe(actual);
      const auto madre = madres_.find(actual);
      if (madre == madres_.end() || !lugar) {
        lugaresOcupados.insert(lugar);
        break;
      }
      if (madre->second == 0) break;
      std::string arriba = MovimientoCarpeta::identificador(madre->second, *lugar);
      if (!conservadas_.contains(arriba)) break;
      actual = std::move(arriba);
    }
  }
  if (lugaresOcupados.empty()) return ocupadas;
  for (const std::string& conservada : conservadas_) {
    const auto lugar = lugarDe(conservada);
    // An identifier of no known place may be below any kept folder.
    if (lugaresOcupados.contains(lugar) || lugaresOcupados.contains(std::nullopt) || !lugar) {
      ocupadas.insert(conservada);
    }
  }
  return ocupadas;
}

std::vector<std::string> PendientesLocales::tomarConservadasSinPendientes() {
  std::lock_guard bloqueo(cerrojo_);
  reintentarSinCerrojo();
  // Which folders hold pending items is not known before the stored sets are read.
  if (!cargada_) return {};
  const std::set<std::string> ocupadas = ocupadasSinCerrojo();
  std::vector<std::string> libres;
  for (const auto& id : conservadas_) {
    if (!ocupadas.contains(id) && !liberadas_.contains(id)) libres.push_back(id);
  }
  liberadas_.insert(libres.begin(), libres.end());
  return libres;  // ascending: taken from an ordered set
}

void PendientesLocales::confirmarLiberadas(const std::vector<std::string>& ids) {
  std::lock_guard bloqueo(cerrojo_);
  reintentarSinCerrojo();
  bool conservadas = false;
  bool madres = false;
  for (const auto& id : ids) {
    if (liberadas_.erase(id) == 0) continue;
    conservadas = conservadas_.erase(id) > 0 || conservadas;
    madres = madres_.erase(id) > 0 || madres;
  }
  if (conservadas) guardar(nombreConservadas);
  if (madres) guardar(nombreMadres);
}

void PendientesLocales::devolverLiberadas(const std::vector<std::string>& ids) {
  std::lock_guard bloqueo(cerrojo_);
  for (const auto& id : ids) liberadas_.erase(id);
}

}  // namespace quorvia
