// Why `quorvia-anfitrion conectar` could not reach the service, told from
// what the network answers for the firm's host and for the service's own
// (the mount-free part; the command runs against the double in pruebas/cli).
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "anfitrion/ComandoConectar.h"
#include "plataforma/error_plataforma.h"

namespace quorvia::anfitrion {
namespace {

namespace url = plataforma::codigo_url;

TEST(CausaDeRed, DelDespachoYDelServicio) {
  struct Caso {
    const char* que;
    std::optional<long> despacho;  // none: an HTTP answer came
    std::optional<long> servicio;
    CausaRed causa;
  };
  const std::vector<Caso> casos = {
      {"el servicio conoce el nombre, no el del despacho", url::anfitrionNoEncontrado, std::nullopt,
       CausaRed::subdominioInexistente},
      {"el servicio tampoco responde, pero su nombre existe", url::anfitrionNoEncontrado,
       url::noSePuedeConectar, CausaRed::subdominioInexistente},
      {"ningún nombre se resuelve", url::anfitrionNoEncontrado, url::anfitrionNoEncontrado,
       CausaRed::sinRed},
      {"sin conexión alguna", url::anfitrionNoEncontrado, url::sinConexion, CausaRed::sinRed},
      {"la resolución no acaba", url::anfitrionNoEncontrado, url::tiempoAgotado, CausaRed::sinRed},
      {"nadie escucha", url::noSePuedeConectar, std::nullopt, CausaRed::sinRed},
      {"la red no llega", url::sinConexion, std::nullopt, CausaRed::sinRed},
      {"no responde a tiempo", url::tiempoAgotado, std::nullopt, CausaRed::sinRed},
      {"la conexión se corta", url::conexionPerdida, std::nullopt, CausaRed::sinRed},
      {"un certificado en que no se confía", url::certificadoNoConfiable, std::nullopt,
       CausaRed::otra},
      {"ahora sí responde", std::nullopt, std::nullopt, CausaRed::otra},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.que);
    std::vector<std::string> pedidas;
    const auto causa = causaDeRed("acme.quorvia.com", "quorvia.com", [&](const std::string& u) {
      pedidas.push_back(u);
      return u == "https://acme.quorvia.com/" ? c.despacho : c.servicio;
    });
    EXPECT_EQ(causa, c.causa);
    ASSERT_FALSE(pedidas.empty());
    EXPECT_EQ(pedidas[0], "https://acme.quorvia.com/");
    // The service's own host is asked only when the firm's name was not found.
    EXPECT_EQ(pedidas.size(), c.despacho == url::anfitrionNoEncontrado ? 2u : 1u);
  }
}

}  // namespace
}  // namespace quorvia::anfitrion
