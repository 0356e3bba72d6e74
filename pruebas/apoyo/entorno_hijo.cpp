/*
 * Copies this process's environment into a name-ordered map, lays the changes over it and writes
 * out only the names still holding a value.
 */
#include "apoyo/entorno_hijo.h"

extern char** environ;

namespace quorvia::pruebas {

std::vector<std::string> entornoHijo(const CambiosEntorno& cambios) {
  CambiosEntorno todas;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string par(*e);
    const auto igual = par.find('=');
    // Split at the first '=', so a value may itself contain '='; entries with no '=' are skipped.
    if (igual != std::string::npos) todas[par.substr(0, igual)] = par.substr(igual + 1);
  }
  for (const auto& [nombre, valor] : cambios) todas[nombre] = valor;
  std::vector<std::string> textos;
  for (const auto& [nombre, valor] : todas) {
    // A change mapped to none drops the name here, even though it was copied in above.
    if (valor) textos.push_back(nombre + "=" + *valor);
  }
  return textos;
}

}  // namespace quorvia::pruebas
