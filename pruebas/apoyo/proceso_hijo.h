// Runs this test program again as a child process that performs one named
// action and exits. Tests use it where they need a fresh process (the Secret
// Service client keeps its connection per process) or several writers at once.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

namespace quorvia::pruebas {

// Variables to set (a value) or remove (none) in the child only.
using EntornoHijo = std::map<std::string, std::optional<std::string>>;

// Declared at namespace scope in a test file: when this program was started as
// the child for `nombre`, runs `accion` during start-up and exits with its result
// (before any test runs).
class AccionHijo {
 public:
  AccionHijo(const char* nombre, int (*accion)());
};

class ProcesoHijo {
 public:
  // Starts the child at once; its standard output is collected by esperar().
  ProcesoHijo(const std::string& accion, const EntornoHijo& entorno = {});
  ~ProcesoHijo();
  ProcesoHijo(const ProcesoHijo&) = delete;
  ProcesoHijo& operator=(const ProcesoHijo&) = delete;

  // Reads the child's standard output up to and including the next line
  // break; none when the output ends first. What esperar() collects then
  // starts after that line.
  std::optional<std::string> leerLinea();
  // Sends a signal to the running child (SIGKILL: it dies wherever it is).
  void senal(int numero);

  struct Resultado {
    int codigo = -1;  // exit status, or -1 when the child was killed by a signal
    std::string salida;
  };
  Resultado esperar();

 private:
  pid_t pid_ = -1;
  int salida_ = -1;
  std::string leido_;  // read by leerLinea() beyond the line it returned
};

}  // namespace quorvia::pruebas

// Inside an action: fails the child (exit status = line) with a message on stderr.
#define HIJO_COMPROBAR(condicion)                                                 \
  do {                                                                            \
    if (!(condicion)) {                                                           \
      std::fprintf(stderr, "%s:%d: falla: %s\n", __FILE__, __LINE__, #condicion); \
      return __LINE__ % 250 + 1;                                                  \
    }                                                                             \
  } while (0)
