#include "anfitrion/ComandoSinConexion.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "anfitrion/ArchivoEstado.h"
#include "anfitrion/AtributosExtendidos.h"

namespace quorvia::anfitrion {

namespace fs = std::filesystem;

namespace {

// Whether `ruta` (made absolute, links resolved) is inside `carpeta`.
bool dentroDe(const fs::path& ruta, const fs::path& carpeta) {
  const auto r = ruta.lexically_normal().string();
  const auto c = carpeta.lexically_normal().string();
  return r == c || (r.size() > c.size() && r.starts_with(c) && r[c.size()] == '/');
}

}  // namespace

int comandoSinConexion(const std::string& orden, const std::vector<std::string>& rutas,
                       std::ostream& errores) {
  // Only the drives the running host serves take the order: a file
  // elsewhere would keep the attribute as a stray label of its own.
  const auto archivo = rutaArchivoEstado();
  const auto estado = archivo ? leerEstadoPublicado(*archivo) : std::nullopt;
  if (!estado) {
    errores << "El anfitrión de Quorvia Drive no está en marcha.\n";
    return 3;
  }
  const char* nombre = orden == "liberar" ? atributos::kLiberar : atributos::kSinConexion;
  const std::string valor = orden == "soltar" ? "0" : "1";
  int salida = 0;
  for (const auto& ruta : rutas) {
    std::error_code error;
    const auto absoluta = fs::weakly_canonical(fs::absolute(ruta, error), error);
    bool enLaUnidad = false;
    for (const auto& d : estado->dominios) {
      if (!error && !d.carpeta.empty() && dentroDe(absoluta, d.carpeta)) enLaUnidad = true;
    }
    if (!enLaUnidad) {
      errores << ruta << ": no está en Quorvia Drive\n";
      salida = 1;
      continue;
    }
    if (::setxattr(ruta.c_str(), nombre, valor.data(), valor.size(), 0) != 0) {
      errores << ruta << ": " << std::strerror(errno) << "\n";
      salida = 1;
    }
  }
  return salida;
}

}  // namespace quorvia::anfitrion
