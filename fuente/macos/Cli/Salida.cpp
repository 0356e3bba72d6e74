/*
 * Writes the command's single output line and flushes before any exit, so std::exit never loses
 * it; failures take the same path with status 1.
 */
#include "Cli/Salida.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorvia::cli {

void imprimir(std::string_view linea) {
  std::string texto(linea);
  texto.push_back('\n');
  std::fwrite(texto.data(), 1, texto.size(), stdout);
  std::fflush(stdout);
}

void terminar(std::string_view linea, int estado) {
  imprimir(linea);
  std::exit(estado);
}

void fallar(std::string_view codigo, std::string_view mensaje) {
  std::string linea = "ERROR:";
  linea.append(codigo).append(" ").append(mensaje);
  terminar(linea, 1);
}

}  // namespace quorvia::cli
