#include "anfitrion/Recuperacion.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "anfitrion/NombresSeguros.h"
#include "anfitrion/Registro.h"
#include "plataforma/cripto.h"

namespace quorvia::anfitrion {

namespace fs = std::filesystem;

namespace {

// An open descriptor, closed when the scope ends.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// How the file reaches the folder: moved under the new name, or first copied
// beside it (from another file system) and then linked under the new name.
enum class Forma { mover, enlazar };

// Gives `origen` the name `destino` in the directory `dir`, never over a
// file already there: 0, or the errno (EEXIST: the name is taken).
int ponerNombre(Forma& forma, const char* origen, int dir, const std::string& destino) {
  if (forma == Forma::mover) {
    if (::renameat2(AT_FDCWD, origen, dir, destino.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // A file system without the flag: a second name, then the first goes.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    forma = Forma::enlazar;
  }
  return ::linkat(AT_FDCWD, origen, dir, destino.c_str(), 0) == 0 ? 0 : errno;
}

// A copy of `origen` as a new hidden file of the directory `dir`, on disk;
// its name, or none.
std::optional<std::string> copiar(const fs::path& origen, int dir) {
  Descriptor entrada{::open(origen.c_str(), O_RDONLY | O_CLOEXEC)};
  if (entrada.fd < 0) return std::nullopt;
  const std::string nombre = ".copiando-" + plataforma::uuidAleatorio();
  Descriptor salida{::openat(dir, nombre.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  if (salida.fd < 0) return std::nullopt;
  bool bien = true;
  char buf[1 << 16];
  while (bien) {
    const ssize_t n = ::read(entrada.fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      bien = errno == EINTR;
      continue;
    }
    for (ssize_t hecho = 0; bien && hecho < n;) {
      const ssize_t m = ::write(salida.fd, buf + hecho, static_cast<size_t>(n - hecho));
      if (m < 0 && errno == EINTR) continue;
      bien = m > 0;
      hecho += m;
    }
  }
  // The copy is on disk before the original may go.
  if (bien && ::fsync(salida.fd) == 0) return nombre;
  ::unlinkat(dir, nombre.c_str(), 0);
  return std::nullopt;
}

}  // namespace

CarpetaRecuperacion::CarpetaRecuperacion(fs::path carpeta, std::string dominio,
                                         plataforma::Reloj& reloj)
    : carpeta_(std::move(carpeta)), dominio_(std::move(dominio)), reloj_(reloj) {}

std::optional<fs::path> CarpetaRecuperacion::apartar(const fs::path& archivo,
                                                     const std::string& nombreUsuario) const {
  const auto guardado = guardar(archivo, nombreUsuario);
  if (guardado) {
    registro().defecto("Guardado en la carpeta de recuperación: " + guardado->string());
  } else {
    registro().error("Dominio " + dominio_ + ": no se pudo guardar " + nombreUsuario +
                     " en la carpeta de recuperación: queda en " + archivo.string());
  }
  return guardado;
}

std::optional<fs::path> CarpetaRecuperacion::guardar(const fs::path& archivo,
                                                     const std::string& nombreUsuario) const {
  std::error_code error;
  fs::create_directories(carpeta_, error);
  if (error) return std::nullopt;
  ::chmod(carpeta_.c_str(), 0700);
  Descriptor dir{::open(carpeta_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return std::nullopt;

  const std::time_t ahora = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(reloj_.ahora()));
  std::tm local{};
  ::localtime_r(&ahora, &local);
  char fecha[32];
  std::strftime(fecha, sizeof fecha, "%Y-%m-%d %H-%M-%S", &local);
  // The name as the user gave it, made one safe component.
  std::string nombre = nombreUsuario;
  std::replace(nombre.begin(), nombre.end(), '/', '_');
  std::replace(nombre.begin(), nombre.end(), '\0', '_');
  if (nombre.empty() || nombre == "." || nombre == "..") nombre = "documento";

  // The first free name: a taken one is never replaced, so two files kept
  // in the same second both stay.
  auto candidato = [&](int n) {
    const std::string prefijo =
        std::string(fecha) + (n == 1 ? " " : " (" + std::to_string(n) + ") ");
    return prefijo + nombreRecortado(nombre, kLargoMaximoNombre - prefijo.size());
  };
  constexpr int kIntentos = 10000;
  Forma forma = Forma::mover;
  std::string destino;
  int rc = EEXIST;
  int n = 1;
  for (; rc == EEXIST && n <= kIntentos; ++n) {
    destino = candidato(n);
    rc = ponerNombre(forma, archivo.c_str(), dir.fd, destino);
  }
  if (rc == EXDEV) {
    // From another file system: a copy in the folder takes the name instead.
    const auto copia = copiar(archivo, dir.fd);
    if (!copia) return std::nullopt;
    forma = Forma::enlazar;
    rc = EEXIST;
    for (--n; rc == EEXIST && n <= kIntentos; ++n) {
      destino = candidato(n);
      rc = ::linkat(dir.fd, copia->c_str(), dir.fd, destino.c_str(), 0) == 0 ? 0 : errno;
    }
    ::unlinkat(dir.fd, copia->c_str(), 0);
  }
  if (rc != 0) return std::nullopt;
  // The new name is on disk before the file's old one goes.
  ::fsync(dir.fd);
  if (forma == Forma::enlazar) ::unlink(archivo.c_str());
  return carpeta_ / destino;
}

}  // namespace quorvia::anfitrion
