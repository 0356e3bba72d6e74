// The signal socket's lines: what the domain manager writes is understood,
// anything else is ignored; and a host out of descriptors waits for them
// instead of spinning, then serves the sender that waited.
#include "anfitrion/Senales.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "apoyo/entorno_temporal.h"
#include "fijo_montaje.h"
#include "plataforma/registro.h"

namespace quorvia::anfitrion {
namespace {

TEST(Senales, SoloLasLineasDelGestorSonSenales) {
  const auto enumerador = leerSenal(
      R"({"senal":"signalEnumerator","dominio":"quorvia","identificador":"NSFileProviderWorkingSetContainerItemIdentifier"})");
  ASSERT_TRUE(enumerador);
  EXPECT_EQ(enumerador->senal, "signalEnumerator");
  EXPECT_EQ(enumerador->dominio, "quorvia");
  EXPECT_EQ(enumerador->identificador, "NSFileProviderWorkingSetContainerItemIdentifier");

  const auto resuelto = leerSenal(
      R"({"senal":"signalErrorResolved","dominio":"quorvia","errorDominio":"NSFileProviderErrorDomain","codigo":-1000})");
  ASSERT_TRUE(resuelto);
  EXPECT_EQ(resuelto->errorDominio, "NSFileProviderErrorDomain");
  EXPECT_EQ(resuelto->codigo, -1000);

  const std::vector<std::string> ignoradas = {
      "",
      "no es json",
      "[1,2]",
      R"({"senal":"signalEnumerator","dominio":"quorvia"})",
      R"({"senal":"signalEnumerator","identificador":"x"})",
      R"({"senal":"borrarTodo","dominio":"quorvia","identificador":"x"})",
      R"({"senal":7,"dominio":"quorvia","identificador":"x"})",
  };
  for (const auto& l : ignoradas) EXPECT_FALSE(leerSenal(l)) << l;
}

// With no descriptor left the connection stays in the backlog and the
// socket stays ready: the host says so once and rests, and once descriptors
// are free again the sender that waited is heard.
TEST(Senales, SinDescriptoresEsperaYLuegoAtiende) {
  pruebas::EntornoTemporal entorno;
  plataforma::RegistroEnMemoria registro;
  std::atomic<int> oidas{0};
  Senales senales(entorno.raiz() / "s.sock", [&](const Senal&) { ++oidas; });
  const int cliente = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(cliente, 0);
  sockaddr_un d{};
  d.sun_family = AF_UNIX;
  const std::string ruta = (entorno.raiz() / "s.sock").string();
  std::memcpy(d.sun_path, ruta.c_str(), ruta.size() + 1);

  // The undefined-behaviour sanitizer checks a virtual call's target by
  // probing memory through a pipe, which needs descriptors too: one line
  // logged now, through the same call, puts the sink's type in its cache.
  plataforma::CanalRegistro("com.quorvia.pruebas", "senales").info("antes de agotarlos");

  // No new descriptor from here on: the lowest free one is the limit.
  rlimit antes{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &antes), 0);
  const int libre = ::dup(0);
  ASSERT_GE(libre, 0);
  ::close(libre);
  rlimit agotado = antes;
  agotado.rlim_cur = static_cast<rlim_t>(libre);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &agotado), 0);
  const int conectado = ::connect(cliente, reinterpret_cast<const sockaddr*>(&d), sizeof d);
  const int errorConexion = errno;
  auto avisos = [&] {
    int n = 0;
    for (const auto& l : registro.lineas()) {
      if (l.texto.find("no puede aceptar conexiones") != std::string::npos) ++n;
    }
    return n;
  };
  const bool avisado = pruebas::hastaQue([&] { return avisos() > 0; }, std::chrono::seconds(10));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &antes), 0);
  ASSERT_EQ(conectado, 0) << std::strerror(errorConexion);
  EXPECT_TRUE(avisado);

  const std::string linea =
      R"({"senal":"signalErrorResolved","dominio":"quorvia","errorDominio":"x","codigo":1})"
      "\n";
  ASSERT_EQ(::write(cliente, linea.data(), linea.size()), static_cast<ssize_t>(linea.size()));
  ::close(cliente);
  EXPECT_TRUE(pruebas::hastaQue([&] { return oidas.load() == 1; }, std::chrono::seconds(10)));
  // Told once for the whole spell, not once per try.
  EXPECT_EQ(avisos(), 1);
}

}  // namespace
}  // namespace quorvia::anfitrion
