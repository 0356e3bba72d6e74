// `Quorvia Drive`: the drive's control command. One mode per process; every
// mode prints one line on standard output and ends with status 0, 1 or 3
// ("--vigilar" runs until its session goes away).
#include <string_view>

#include "Cli/Modos.h"
#include "Cli/Salida.h"

namespace {

constexpr const char* kModos =
    "modos: --conectar --reanudar --desconectar --estado --refrescar --vigilar --carpeta --version";

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvia::cli;
  if (argc < 2) fallar("USO", kModos);
  const std::string_view modo = argv[1];
  if (modo == "--conectar") conectar();
  if (modo == "--reanudar") reanudar();
  if (modo == "--desconectar") desconectar();
  if (modo == "--estado") estado();
  if (modo == "--refrescar") refrescar();
  if (modo == "--vigilar") vigilar();
  if (modo == "--carpeta") carpeta();
  if (modo == "--version") version();
  fallar("USO", kModos);
}
