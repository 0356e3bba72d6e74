// Small builders of records and snapshots for the tests of the local tree,
// and an owner key the tests can change while the tree runs.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Compartido/Modelos.h"
#include "Extension/ArbolLocal.h"
#include "Extension/Instantanea.h"
#include "plataforma/archivos.h"

namespace quorvia::pruebas {

inline DocumentoSync doc(Entero id, std::optional<Entero> radicado,
                         std::optional<std::string> contenedor = "x") {
  DocumentoSync d;
  d.id = id;
  d.nombre = "doc" + std::to_string(id) + ".pdf";
  d.updatedAt = "2024-05-01T10:00:00.000Z";
  d.radicado = radicado;
  d.contenedor = std::move(contenedor);
  return d;
}

inline CarpetaSync carpeta(Entero id, std::optional<Entero> radicado) {
  CarpetaSync c;
  c.id = id;
  c.nombre = "carpeta" + std::to_string(id);
  c.ruta = c.nombre;
  c.radicado = radicado;
  return c;
}

inline ExpedienteListado expediente(Entero radicado, std::string sistema = "orvel",
                                    std::string nombre = "") {
  ExpedienteListado e;
  e.radicado = radicado;
  e.nombre = nombre.empty() ? "Expediente de prueba " + std::to_string(radicado) : nombre;
  e.sistema = std::move(sistema);
  e.secciones = {"documentos"};
  return e;
}

// A snapshot holding the given expedients (complete), folders and documents.
inline Instantanea instantaneaCon(const std::string& duenio,
                                  const std::vector<ExpedienteListado>& expedientes,
                                  const std::vector<CarpetaSync>& carpetas,
                                  const std::vector<DocumentoSync>& documentos) {
  Instantanea n = Instantanea::vacia(duenio);
  for (const auto& e : expedientes) {
    n.expedientes[e.radicado] = e;
    n.expedientesCargados.insert(e.radicado);
  }
  for (const auto& c : carpetas) n.carpetas[c.id] = c;
  for (const auto& d : documentos) n.documentos[d.id] = d;
  return n;
}

inline void escribirInstantanea(const std::filesystem::path& archivo, const Instantanea& n) {
  std::filesystem::create_directories(archivo.parent_path());
  plataforma::escribirAtomico(archivo, codificarInstantanea(n));
}

// The snapshot the file holds now; none when it is missing or does not decode.
inline std::optional<Instantanea> leerInstantanea(const std::filesystem::path& archivo) {
  const auto texto = plataforma::leerArchivo(archivo);
  if (!texto) return std::nullopt;
  try {
    return decodificarInstantanea(*texto);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// An owner key that a test changes while the tree works on other threads.
class DuenioCambiante {
 public:
  explicit DuenioCambiante(std::string clave) : clave_(std::move(clave)) {}
  void poner(std::string clave) {
    std::lock_guard bloqueo(cerrojo_);
    clave_ = std::move(clave);
  }
  std::string operator()() const {
    std::lock_guard bloqueo(cerrojo_);
    return clave_;
  }
  ArbolLocal::FuncionDuenio funcion() const {
    return [this] { return (*this)(); };
  }

 private:
  mutable std::mutex cerrojo_;
  std::string clave_;
};

}  // namespace quorvia::pruebas
