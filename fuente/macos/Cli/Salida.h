// The command's only way out: one line on standard output, flushed, then the
// exit status. Nothing is written to standard error.
#pragma once

#include <string_view>

namespace quorvia::cli {

// Writes the line and a newline, and flushes at once.
void imprimir(std::string_view linea);
// Prints the line and ends the process with the status.
[[noreturn]] void terminar(std::string_view linea, int estado);
// "ERROR:{codigo} {mensaje}", exit status 1.
[[noreturn]] void fallar(std::string_view codigo, std::string_view mensaje);

}  // namespace quorvia::cli
