#include "anfitrion/ResumenEscritura.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "plataforma/resumen_anotado.h"

namespace quorvia::anfitrion {

namespace p = quorvia::plataforma;

std::shared_ptr<ResumenesEscritura::Archivo> ResumenesEscritura::buscar(
    const std::string& preparado) {
  std::lock_guard l(m_);
  const auto it = archivos_.find(preparado);
  return it == archivos_.end() ? nullptr : it->second;
}

int ResumenesEscritura::abrir(const std::string& preparado, bool vaciar) {
  std::shared_ptr<Archivo> a;
  {
    std::lock_guard l(m_);
    auto& hueco = archivos_[preparado];
    if (!hueco) hueco = std::make_shared<Archivo>();
    a = hueco;
    ++a->escritores;
  }
  // Counted as a writer: no note can be made until this one closes.
  std::lock_guard l(a->m);
  p::olvidarResumen(std::filesystem::path(preparado));
  if (vaciar && ::truncate(preparado.c_str(), 0) != 0) {
    const int e = errno;
    a->md5.reset();
    std::lock_guard lm(m_);
    if (--a->escritores == 0) archivos_.erase(preparado);
    return e;
  }
  if (vaciar) {
    a->md5.emplace();
    a->fin = 0;
  } else {
    // Bytes nobody here saw go by: this file's digest is the upload's to read.
    a->md5.reset();
  }
  return 0;
}

void ResumenesEscritura::cerrar(const std::string& preparado, int fd) {
  std::lock_guard l(m_);
  const auto it = archivos_.find(preparado);
  if (it == archivos_.end()) return;
  const auto a = it->second;
  if (--a->escritores > 0) return;
  archivos_.erase(it);
  // No writer is left, and a new one waits for this lock: the note is of
  // the bytes as they stay.
  std::lock_guard la(a->m);
  if (!a->md5) return;
  int propio = -1;
  if (fd < 0) fd = propio = ::open(preparado.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size == a->fin) p::anotarResumen(fd, a->md5->finalizar());
  if (propio >= 0) ::close(propio);
}

ssize_t ResumenesEscritura::escribir(const std::string& preparado, std::int64_t desde,
                                     const Escritor& escribir) {
  const auto a = buscar(preparado);
  if (!a) return escribir(nullptr);
  std::lock_guard l(a->m);
  if (!a->md5 || desde != a->fin) {
    a->md5.reset();
    return escribir(nullptr);
  }
  thread_local std::string memoria;
  const ssize_t n = escribir(&memoria);
  if (n > 0) {
    a->md5->actualizar(std::string_view(memoria.data(), static_cast<std::size_t>(n)));
    a->fin += n;
  }
  return n;
}

int ResumenesEscritura::truncar(const std::string& preparado, int fd, std::int64_t tamano) {
  const auto a = buscar(preparado);
  std::unique_lock<std::mutex> l;
  if (a) l = std::unique_lock(a->m);
  if ((fd >= 0 ? ::ftruncate(fd, tamano) : ::truncate(preparado.c_str(), tamano)) != 0) {
    return errno;
  }
  if (!a) return 0;
  // Emptied, it starts over; any other length leaves bytes out of order.
  if (tamano == 0) {
    a->md5.emplace();
    a->fin = 0;
  } else {
    a->md5.reset();
  }
  return 0;
}

}  // namespace quorvia::anfitrion
