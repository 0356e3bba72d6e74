#include "anfitrion/MudanzaPreparados.h"

#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "anfitrion/Durabilidad.h"
#include "anfitrion/Registro.h"
#include "plataforma/error_plataforma.h"

namespace quorvia::anfitrion {

namespace fs = std::filesystem;

void mudarPreparados(Replica& replica, const fs::path& antes, const fs::path& ahora) {
  std::error_code error;
  if (!fs::is_directory(antes, error) || fs::equivalent(antes, ahora, error)) return;
  std::vector<fs::path> archivos;
  for (const auto& entrada : fs::directory_iterator(antes, error)) {
    std::error_code e;
    if (entrada.is_regular_file(e)) archivos.push_back(entrada.path());
  }
  if (error) {
    registro().error("No se leyeron las copias de trabajo de " + antes.string() + ": " +
                     error.message());
    return;
  }
  // Copies cut short by a host stopped while it moved them.
  for (const auto& entrada : fs::directory_iterator(ahora, error)) {
    if (esTemporalDeCopia(entrada.path())) ::unlink(entrada.path().c_str());
  }

  std::vector<fs::path> copiados;  // still under their old name too
  bool renombrados = false;
  bool todos = true;
  for (const auto& archivo : archivos) {
    const fs::path destino = ahora / archivo.filename();
    try {
      if (fs::exists(destino, error)) {
        // Copied whole by an earlier start that stopped before the rows.
        copiados.push_back(archivo);
      } else if (::rename(archivo.c_str(), destino.c_str()) == 0) {
        renombrados = true;
      } else if (errno == EXDEV) {
        copiarDurable(archivo, destino);
        copiados.push_back(archivo);
      } else {
        throw plataforma::errorPosix(errno, "mover " + archivo.string());
      }
    } catch (const plataforma::ErrorPlataforma& e) {
      todos = false;
      registro().error("No se pudo trasladar la copia de trabajo " + archivo.string() + ": " +
                       e.descripcion());
    }
  }
  // Old path -> new path of every file a change names that the new folder
  // holds (moved now, or by an earlier start that stopped before the rows).
  std::map<std::string, std::string> mudados;
  try {
    if (renombrados) {
      sincronizarCarpeta(ahora);
      sincronizarCarpeta(antes);
    }
    for (const auto& pend : replica.pendientes()) {
      for (const auto* ruta : {&pend.preparado, pend.siguiente ? &*pend.siguiente : nullptr}) {
        if (ruta == nullptr || fs::path(*ruta).parent_path() != antes) continue;
        const fs::path destino = ahora / fs::path(*ruta).filename();
        if (fs::exists(destino, error)) mudados.emplace(*ruta, destino.string());
      }
    }
    // The files are in their new place first and their rows follow: a row
    // never names a file that is not there.
    replica.renombrarPreparados(mudados);
  } catch (const plataforma::ErrorPlataforma& e) {
    registro().error("No se trasladaron las copias de trabajo de " + antes.string() + ": " +
                     e.descripcion());
    return;
  }
  for (const auto& archivo : copiados) ::unlink(archivo.c_str());
  if (todos) fs::remove(antes, error);
  if (!archivos.empty()) {
    registro().defecto("Copias de trabajo trasladadas de " + antes.string() + " a " +
                       ahora.string() + ": " + std::to_string(archivos.size()));
  }
}

}  // namespace quorvia::anfitrion
