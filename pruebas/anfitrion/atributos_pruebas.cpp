// Each item's status and identifier as extended attributes, read with the
// programs people use (`getfattr`, `setfattr`) and with the calls behind them.
#include <sys/xattr.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

#include "fijo_montaje.h"

namespace quorvia {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pruebas::escribir;
using pruebas::hastaQue;
using ::testing::HasSubstr;

class AtributosPruebas : public pruebas::FijoMontaje {
 protected:
  AtributosPruebas() { s = pruebas::sembrar(doble->firma()); }

  static std::string estado(const fs::path& ruta) {
    char valor[64];
    const ssize_t n = ::getxattr(ruta.c_str(), "user.quorvia.estado", valor, sizeof valor);
    return n < 0 ? std::string("errno ") + std::to_string(errno) : std::string(valor, n);
  }

  pruebas::Sembrado s;
};

// Every state a user sees a document go through, in order: on the service
// only, fetched, written and waiting, going up, failing and retried.
TEST_F(AtributosPruebas, ElEstadoSigueAlDocumento) {
  arrancar(argumentosEscritura());
  const auto demanda = documentos() / "demanda.pdf";
  EXPECT_EQ(estado(demanda), "en-la-nube");
  ASSERT_EQ(pruebas::leer(demanda), "DEMANDA");
  // Read is not yet stored: the host takes the download into the cache after
  // the reader has had its bytes.
  EXPECT_TRUE(hastaQue([&] { return estado(demanda) == "en-disco"; })) << estado(demanda);
  EXPECT_EQ(estado(documentos()), "en-disco");

  // Written and still open: waiting.
  const int fd = ::open(demanda.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "NUEVA", 5), 5);
  EXPECT_EQ(estado(demanda), "pendiente");
  // Held by the storage: going up.
  doble->retenerPatron("PUT", "/almacen/*");
  ASSERT_EQ(::close(fd), 0);
  EXPECT_TRUE(hastaQue([&] { return estado(demanda) == "subiendo"; })) << estado(demanda);
  // The storage failing: an error, tried again.
  doble->programarPatron("PUT", "/almacen/*", pruebas::Falla{.respuesta = pruebas::conEstado(503)});
  doble->liberar();
  EXPECT_TRUE(hastaQue([&] { return estado(demanda) == "error"; })) << estado(demanda);
  doble->olvidarProgramas();
  senalarErrorResuelto();
  EXPECT_TRUE(hastaQue([&] { return doble->firma().documento(s.demanda)->contenido == "NUEVA"; }))
      << anfitrion->salida();
  // Sent again after a failure, the answer may carry a colleague's edit made
  // meanwhile: the service's version is fetched at the next read.
  EXPECT_TRUE(hastaQue([&] { return estado(demanda) == "en-la-nube"; })) << estado(demanda);
  EXPECT_EQ(pruebas::leer(demanda), "NUEVA");
  EXPECT_TRUE(hastaQue([&] { return estado(demanda) == "en-disco"; })) << estado(demanda);
}

// `getfattr -d` shows both attributes; they cannot be set or removed, and
// no other attribute can be set.
TEST_F(AtributosPruebas, GetfattrLosMuestraYNoSeCambian) {
  arrancar(argumentosEscritura());
  const auto demanda = documentos() / "demanda.pdf";
  const auto todo = pruebas::ejecutar({"getfattr", "-d", "--absolute-names", demanda.string()});
  EXPECT_EQ(todo.estado, 0) << todo.texto;
  EXPECT_THAT(todo.texto, HasSubstr("user.quorvia.estado=\"en-la-nube\""));
  EXPECT_THAT(todo.texto, HasSubstr("user.quorvia.id=\"doc-" + std::to_string(s.demanda) + "\""));

  struct Caso {
    const char* nombre;
    int error;
  };
  for (const Caso c : {Caso{"user.quorvia.estado", EPERM}, Caso{"user.quorvia.id", EPERM},
                       Caso{"user.otro", ENOTSUP}, Caso{"security.selinux", ENOTSUP}}) {
    SCOPED_TRACE(c.nombre);
    errno = 0;
    EXPECT_EQ(::setxattr(demanda.c_str(), c.nombre, "x", 1, 0), -1);
    EXPECT_EQ(errno, c.error);
    errno = 0;
    EXPECT_EQ(::removexattr(demanda.c_str(), c.nombre), -1);
    EXPECT_EQ(errno, c.error);
  }
  char valor[8];
  errno = 0;
  EXPECT_EQ(::getxattr(demanda.c_str(), "user.otro", valor, sizeof valor), -1);
  EXPECT_EQ(errno, ENOTSUP);
  // A buffer too small for the value.
  errno = 0;
  EXPECT_EQ(::getxattr(demanda.c_str(), "user.quorvia.estado", valor, 2), -1);
  EXPECT_EQ(errno, ERANGE);
  const auto cambio = pruebas::ejecutar(
      {"setfattr", "-n", "user.quorvia.estado", "-v", "en-disco", demanda.string()});
  EXPECT_NE(cambio.estado, 0);
  EXPECT_EQ(estado(demanda), "en-la-nube");
}

}  // namespace
}  // namespace quorvia
