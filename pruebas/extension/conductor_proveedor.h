// Drives a provider through the File Provider surface the way a drive host
// does, and waits for each answer: every handler and observer call is
// counted, so a test sees a second call as well as a missing one.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plataforma/proveedor.h"

namespace quorvia::pruebas {

// How long a test waits for an answer before it fails.
inline constexpr std::chrono::seconds kPlazoRespuesta{20};

struct RespuestaItem {
  plataforma::ItemCompartido item;
  std::optional<plataforma::ErrorPlataforma> error;
  std::shared_ptr<plataforma::Progreso> progreso;
  // Handler calls seen when the first one returned.
  int llamadas = 0;
  // The progress object's completed count when the handler ran.
  std::int64_t completadoAlLlamar = -1;
};

struct RespuestaContenido {
  std::optional<std::filesystem::path> archivo;
  plataforma::ItemCompartido item;
  std::optional<plataforma::ErrorPlataforma> error;
  std::shared_ptr<plataforma::Progreso> progreso;
  int llamadas = 0;
  std::int64_t completadoAlLlamar = -1;
};

struct Listado {
  std::vector<plataforma::ItemCompartido> items;
  // Set when the listing finished with a page (none inside: complete).
  std::optional<std::optional<plataforma::PaginaEnumeracion>> siguiente;
  std::optional<plataforma::ErrorPlataforma> error;
  int didEnumerate = 0;
  int finales = 0;

  std::vector<std::string> identificadores() const;
  std::vector<std::string> nombres() const;
};

// Each call blocks until the answer came (the test fails after kPlazoRespuesta
// and the result then shows no call).
RespuestaItem pedirItem(plataforma::ProveedorReplicado& proveedor, const std::string& id);
RespuestaContenido traerContenido(plataforma::ProveedorReplicado& proveedor, const std::string& id);
Listado listar(
    plataforma::ProveedorReplicado& proveedor, const std::string& contenedor,
    const plataforma::PaginaEnumeracion& pagina = std::string(plataforma::kPaginaInicialPorNombre));
// Every page, following the markers.
Listado listarTodo(plataforma::ProveedorReplicado& proveedor, const std::string& contenedor);

}  // namespace quorvia::pruebas
