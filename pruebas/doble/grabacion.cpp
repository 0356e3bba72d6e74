// What the double records of each request: as sent, in order, decoded.
#include <gtest/gtest.h>

#include "clientes.h"
#include "lectura_solicitud.h"
#include "servicio_doble.h"

namespace quorvia::pruebas {
namespace {

using namespace std::chrono_literals;

TEST(DobleGrabacion, GuardaCabecerasYConsultaEnElOrdenEnviadoYDecodificados) {
  ServicioDoble doble;
  doble.responder("POST", "/api/drive/sync/carpeta nueva/a/b+c", Respuesta{});
  const std::string cuerpo = R"({"nombre":"ñ"})";
  const std::string host = "acme.localhost:" + std::to_string(doble.puerto());
  const std::string linea =
      "POST /api/drive/sync/carpeta%20nueva/a%2Fb+c"
      "?nombre=Informe+final%2B2&vacio=&sin&nombre=%C3%B1&&x=%ZZ&clave%3D=1%3D2 HTTP/1.1";
  // Not alphabetical, a repeated name, padding around a value.
  const Pares enviadas = {{"Host", host},
                          {"Zeta", "1"},
                          {"Authorization", kBasicAna},
                          {"X-OrvelDrive-Version", "2.3.3"},
                          {"alfa", "  con espacios \t"},
                          {"Zeta", "2"},
                          {"Content-Type", "application/json"},
                          {"Content-Length", std::to_string(cuerpo.size())},
                          {"Connection", "close"}};
  const auto crudo = enviarCrudo(doble, cabezaCruda(linea, enviadas) + cuerpo);
  ASSERT_TRUE(crudo.tls);
  EXPECT_TRUE(crudo.respuesta.starts_with("HTTP/1.1 200")) << crudo.respuesta;

  const auto grabadas = doble.solicitudes();
  ASSERT_EQ(grabadas.size(), 1u);
  const SolicitudGrabada& s = grabadas[0];
  EXPECT_EQ(s.metodo, "POST");
  EXPECT_EQ(s.anfitrion, "acme.localhost");
  EXPECT_EQ(s.ruta, "/api/drive/sync/carpeta nueva/a/b+c");
  EXPECT_EQ(s.consulta, (Pares{{"nombre", "Informe final+2"},
                               {"vacio", ""},
                               {"sin", ""},
                               {"nombre", "ñ"},
                               {"x", "%ZZ"},
                               {"clave=", "1=2"}}));
  Pares esperadas = enviadas;
  esperadas[4].second = "con espacios";
  EXPECT_EQ(s.cabeceras, esperadas);
  EXPECT_EQ(s.cuerpo, cuerpo);
  EXPECT_EQ(s.cabecera("zeta"), "1");
  EXPECT_EQ(s.cabecera("ALFA"), "con espacios");
  EXPECT_EQ(s.cabecera("Zet"), std::nullopt);
}

TEST(DobleGrabacion, CadaSolicitudDeUnaConexionSeGrabaPorSeparado) {
  ServicioDoble doble;
  doble.responder("PUT", "/uno", Respuesta{});
  doble.responder("GET", "/dos", Respuesta{});
  // Two requests written at once on one connection: the second's head must not
  // carry anything of the first, and the first's body ends where it says.
  const Pares primeras = {{"Host", "acme.localhost"},
                          {"B", "1"},
                          {"Authorization", kBasicAna},
                          {"Content-Length", "4"}};
  const Pares segundas = {{"Host", "acme.localhost"},
                          {"Authorization", kBasicAna},
                          {"C", "3"},
                          {"Connection", "close"}};
  const auto crudo = enviarCrudo(doble, cabezaCruda("PUT /uno?a=1 HTTP/1.1", primeras) + "ABCD" +
                                            cabezaCruda("GET /dos?b=2 HTTP/1.1", segundas));
  ASSERT_TRUE(crudo.tls);
  ASSERT_TRUE(doble.esperarSolicitudes(2));
  const auto grabadas = doble.solicitudes();
  ASSERT_EQ(grabadas.size(), 2u);
  EXPECT_EQ(grabadas[0].metodo, "PUT");
  EXPECT_EQ(grabadas[0].consulta, (Pares{{"a", "1"}}));
  EXPECT_EQ(grabadas[0].cuerpo, "ABCD");
  EXPECT_EQ(grabadas[0].cabeceras, primeras);
  EXPECT_EQ(grabadas[1].metodo, "GET");
  EXPECT_EQ(grabadas[1].ruta, "/dos");
  EXPECT_EQ(grabadas[1].consulta, (Pares{{"b", "2"}}));
  EXPECT_EQ(grabadas[1].cuerpo, "");
  EXPECT_EQ(grabadas[1].cabeceras, segundas);
  // Both answered, on the same connection.
  EXPECT_NE(crudo.respuesta.find("HTTP/1.1 200"), crudo.respuesta.rfind("HTTP/1.1 200"));

  doble.olvidarSolicitudes();
  EXPECT_TRUE(doble.solicitudes().empty());
  EXPECT_FALSE(doble.esperarSolicitudes(1, 20ms));
}

struct CasoDecodificacion {
  std::string texto;
  bool masEsEspacio;
  std::string esperado;
};

TEST(DobleGrabacion, DecodificacionPorciento) {
  const std::vector<CasoDecodificacion> casos = {
      {"a%20b", false, "a b"},
      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},
      {"%2B", true, "+"},
      {"%2f%2F", false, "//"},
      {"%C3%B1", false, "ñ"},
      {"100%", false, "100%"},
      {"%4", false, "%4"},
      {"%zz1", false, "%zz1"},
      {"%%41", false, "%A"},
      {"%00x", false, std::string("\0x", 2)},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(decodificarPorciento(c.texto, c.masEsEspacio), c.esperado)
        << c.texto << " masEsEspacio=" << c.masEsEspacio;
  }
}

TEST(DobleGrabacion, LecturaDeLaCabezaEnFormasPocoComunes) {
  auto absoluta =
      leerCabeza("GET https://acme.localhost:8443/a%20b?q=1 HTTP/1.1\r\nHost: [::1]:8443\r\n");
  ASSERT_TRUE(absoluta);
  EXPECT_EQ(absoluta->ruta, "/a b");
  EXPECT_EQ(absoluta->consulta, (Pares{{"q", "1"}}));
  EXPECT_EQ(absoluta->anfitrion, "[::1]");

  auto sinHost = leerCabeza("OPTIONS * HTTP/1.1\r\nX: y\r\n");
  ASSERT_TRUE(sinHost);
  EXPECT_EQ(sinHost->ruta, "*");
  EXPECT_EQ(sinHost->anfitrion, "");
  EXPECT_EQ(sinHost->cabeceras, (Pares{{"X", "y"}}));

  EXPECT_FALSE(leerCabeza("basura\r\n"));
}

}  // namespace
}  // namespace quorvia::pruebas
