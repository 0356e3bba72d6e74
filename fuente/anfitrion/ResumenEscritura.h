// The MD5 of staging files written from start to end in order (cp, editors,
// downloads), kept as the bytes arrive and noted on the file when its last
// writer closes it, so that its upload need not read it all again. Any other
// write (before or past the end written so far), a change of length other
// than to empty, or an opening that keeps the old bytes throws that file's
// digest away, and the upload reads the file as before.
//
// Every write and length change of a file that has a writer goes through
// here, one at a time per file, so the digest is of the bytes in the order
// they reached the file. A note on the file is removed before any writer
// may change it, and made only once no writer is left.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>

#include "plataforma/cripto.h"

namespace quorvia::anfitrion {

class ResumenesEscritura {
 public:
  // A writer opens the staging file `preparado`; with `vaciar` it starts
  // empty (emptied here), otherwise its old bytes stay. 0, or the errno (and
  // then no writer was counted).
  int abrir(const std::string& preparado, bool vaciar);
  // That writer is done; `fd` is its descriptor (or -1: the file is opened
  // by its name) while it is still open. The last one notes the digest when
  // every byte of the file went by in order.
  void cerrar(const std::string& preparado, int fd);

  // A write at `desde` into `preparado`, done by `escribir`. It is given a
  // buffer when the write follows the file in order: it puts the bytes there
  // and writes them from it; otherwise none, and writes them as it likes. It
  // returns the bytes written, or -errno.
  using Escritor = std::function<ssize_t(std::string* memoria)>;
  ssize_t escribir(const std::string& preparado, std::int64_t desde, const Escritor& escribir);
  // Changes the length of `preparado` through its writer's descriptor `fd`
  // (-1: by its name, for a writer that has none). 0, or the errno.
  int truncar(const std::string& preparado, int fd, std::int64_t tamano);

 private:
  struct Archivo {
    std::mutex m;  // one write or length change at a time, in the order they reach the file
    int escritores = 0;
    // The digest of bytes [0, fin), while every write so far continued it.
    std::optional<plataforma::Md5Incremental> md5;
    std::int64_t fin = 0;
  };
  std::shared_ptr<Archivo> buscar(const std::string& preparado);

  std::mutex m_;  // before any Archivo::m
  std::map<std::string, std::shared_ptr<Archivo>> archivos_;
};

}  // namespace quorvia::anfitrion
