#include "plataforma/resumen_anotado.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "apoyo/entorno_temporal.h"
#include "plataforma/cripto.h"

namespace quorvia::plataforma {
namespace {

namespace fs = std::filesystem;

int abrir(const fs::path& ruta) { return ::open(ruta.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); }

void poner(const fs::path& ruta, const std::string& datos) {
  const int fd = abrir(ruta);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 0), 0);
  ASSERT_EQ(::pwrite(fd, datos.data(), datos.size(), 0), static_cast<ssize_t>(datos.size()));
  ::close(fd);
}

// A note counts only while the file is the one it was made on; any change a
// reader can see (length, time, another inode holding the same note) or a
// note it cannot read leaves the reader to read the file.
TEST(ResumenAnotado, SoloValeMientrasElArchivoEsElQueSeAnoto) {
  pruebas::EntornoTemporal entorno;
  const fs::path ruta = entorno.raiz() / "escrito.bin";
  const std::string datos = "CONTENIDO DEL ESCRITO";
  // Not the bytes' digest: what the reader gets is the note, not a reading.
  const Md5 anotado = md5("otra cosa");
  struct Caso {
    std::string que;
    std::function<void()> cambio;
    bool vale;
  };
  const auto tiempo = [&](long nanos) {
    struct stat st {};
    ASSERT_EQ(::stat(ruta.c_str(), &st), 0);
    timespec t[2] = {st.st_atim, st.st_mtim};
    t[1].tv_nsec = (t[1].tv_nsec + nanos) % 1000000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, ruta.c_str(), t, 0), 0);
  };
  // The note as it stands on the file, and a note written as given.
  const auto nota = [&] {
    char texto[160];
    const ssize_t n = ::getxattr(ruta.c_str(), "user.quorvia.resumen", texto, sizeof texto);
    EXPECT_GT(n, 32);
    return std::string(texto, n > 0 ? static_cast<std::size_t>(n) : 0);
  };
  const auto notaCruda = [&](const std::string& valor, const fs::path& en) {
    ASSERT_EQ(::setxattr(en.c_str(), "user.quorvia.resumen", valor.data(), valor.size(), 0), 0);
  };
  const std::vector<Caso> casos = {
      {"tal cual", [] {}, true},
      {"leído",
       [&] {
         std::string leido(datos.size(), '\0');
         const int fd = ::open(ruta.c_str(), O_RDONLY | O_CLOEXEC);
         EXPECT_EQ(::read(fd, leido.data(), leido.size()), static_cast<ssize_t>(datos.size()));
         ::close(fd);
       },
       true},
      {"más largo", [&] { poner(ruta, datos + "!"); }, false},
      {"misma longitud, otro instante", [&] { tiempo(1); }, false},
      {"olvidado", [&] { olvidarResumen(ruta); }, false},
      {"otro inodo con la misma nota",
       [&] {
         const std::string texto = nota();
         const fs::path copia = entorno.raiz() / "copia.bin";
         fs::copy_file(ruta, copia);
         notaCruda(texto, copia);
         fs::rename(copia, ruta);
       },
       false},
      {"nota sin sus cifras", [&] { notaCruda(nota().substr(0, nota().size() - 2), ruta); }, false},
      {"nota con letras que no son cifras",
       [&] {
         std::string texto = nota();
         texto.back() = 'g';
         notaCruda(texto, ruta);
       },
       false},
      {"nota de otra versión",
       [&] {
         std::string texto = nota();
         texto[0] = '2';
         notaCruda(texto, ruta);
       },
       false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.que);
    poner(ruta, datos);
    int fd = abrir(ruta);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(anotarResumen(fd, anotado));
    ::close(fd);
    c.cambio();
    fd = ::open(ruta.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto leido = resumenAnotado(fd);
    ::close(fd);
    if (c.vale) {
      ASSERT_TRUE(leido.has_value());
      EXPECT_EQ(*leido, anotado);
    } else {
      EXPECT_FALSE(leido.has_value());
    }
  }
}

}  // namespace
}  // namespace quorvia::plataforma
