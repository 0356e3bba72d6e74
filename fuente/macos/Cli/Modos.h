// The modes of the control command and the routines they share. Every mode
// ends the process itself (one output line and an exit status).
#pragma once

#include <exception>
#include <string_view>

namespace quorvia::cli {

// Connection (connect, resume, disconnect, version).
[[noreturn]] void conectar();
[[noreturn]] void reanudar();
[[noreturn]] void desconectar();
[[noreturn]] void version();
// Forgets everything stored for the user; every failure is ignored.
void limpiarCredenciales();
// True when the running executable's path contains "/AppTranslocation/".
bool esTranslocada();

// Domain registration and status.
[[noreturn]] void terminarRegistro();
// Adds the domain; whether it is enabled. Raises the system's error.
bool registrarDominio();
// Whether the registered domain exists and is enabled. Raises the system's error.
bool dominioHabilitado();
[[noreturn]] void mapearErrorRegistro(std::exception_ptr error);
[[noreturn]] void estado();
[[noreturn]] void carpeta();
[[noreturn]] void refrescar();

// The server watcher.
[[noreturn]] void vigilar();

}  // namespace quorvia::cli
