#include "anfitrion/Recuperacion.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace quorvia::anfitrion {

namespace fs = std::filesystem;

std::optional<fs::path> CarpetaRecuperacion::guardar(const fs::path& archivo,
                                                     const std::string& nombreUsuario) const {
  std::error_code error;
  fs::create_directories(carpeta_, error);
  if (error) return std::nullopt;
  ::chmod(carpeta_.c_str(), 0700);
  const std::time_t ahora = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&ahora, &local);
  char fecha[32];
  std::strftime(fecha, sizeof fecha, "%Y-%m-%d %H-%M-%S", &local);
  std::string nombre = nombreUsuario;
  std::replace(nombre.begin(), nombre.end(), '/', '_');
  if (nombre.empty() || nombre == "." || nombre == "..") nombre = "documento";
  fs::path destino = carpeta_ / (std::string(fecha) + " " + nombre);
  for (int n = 2; fs::exists(destino, error); ++n) {
    destino = carpeta_ / (std::string(fecha) + " (" + std::to_string(n) + ") " + nombre);
  }
  if (::rename(archivo.c_str(), destino.c_str()) == 0) return destino;
  if (errno != EXDEV) return std::nullopt;
  fs::copy_file(archivo, destino, error);
  if (error) {
    fs::remove(destino, error);
    return std::nullopt;
  }
  ::chmod(destino.c_str(), 0600);
  ::unlink(archivo.c_str());
  return destino;
}

}  // namespace quorvia::anfitrion
