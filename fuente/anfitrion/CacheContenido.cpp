#include "anfitrion/CacheContenido.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "plataforma/cripto.h"
#include "plataforma/error_plataforma.h"
#include "plataforma/ubicaciones.h"

namespace quorvia::anfitrion {

namespace fs = std::filesystem;

namespace {

void crearPrivado(const fs::path& directorio) {
  std::error_code error;
  fs::create_directories(directorio, error);
  if (error)
    throw plataforma::errorPosix(error.value(), "caché de contenidos " + directorio.string());
  ::chmod(directorio.c_str(), 0700);
}

// A copy that lands under its final name only once complete.
void copiarEntero(const fs::path& origen, const fs::path& destino) {
  fs::path temporal = destino;
  temporal += ".parcial";
  std::error_code error;
  fs::copy_file(origen, temporal, fs::copy_options::overwrite_existing, error);
  if (error) throw plataforma::errorPosix(error.value(), "copiar a la caché " + destino.string());
  ::chmod(temporal.c_str(), 0600);
  if (::rename(temporal.c_str(), destino.c_str()) != 0) {
    const int e = errno;
    ::unlink(temporal.c_str());
    throw plataforma::errorPosix(e, "copiar a la caché " + destino.string());
  }
  ::unlink(origen.c_str());
}

}  // namespace

CacheContenido::CacheContenido(fs::path directorio) : directorio_(std::move(directorio)) {
  crearPrivado(directorio_);
}

fs::path CacheContenido::raizDelUsuario() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  fs::path base = cache != nullptr && cache[0] == '/' ? fs::path(cache)
                                                      : plataforma::Ubicaciones::casa() / ".cache";
  return base / "quorvia" / "contenido";
}

fs::path CacheContenido::ruta(const std::string& id) const {
  // Identifiers hold any character; their digest is a safe file name.
  return directorio_ / plataforma::hexadecimal(plataforma::sha256(id));
}

std::int64_t CacheContenido::adoptar(const std::string& id, const fs::path& archivo) const {
  const fs::path destino = ruta(id);
  ::chmod(archivo.c_str(), 0600);
  if (::rename(archivo.c_str(), destino.c_str()) != 0) {
    if (errno != EXDEV) throw plataforma::errorPosix(errno, "mover a la caché " + destino.string());
    copiarEntero(archivo, destino);
  }
  struct stat st {};
  if (::stat(destino.c_str(), &st) != 0) throw plataforma::errorPosix(errno, destino.string());
  return st.st_size;
}

void CacheContenido::quitar(const std::string& id) const { ::unlink(ruta(id).c_str()); }

}  // namespace quorvia::anfitrion
