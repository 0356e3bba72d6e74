#include "Compartido/ApiCliente.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "entorno_servicio.h"
#include "plataforma/error_plataforma.h"
#include "plataforma/preferencias.h"

namespace quorvia {
namespace {

using plataforma::ErrorPlataforma;
using pruebas::Respuesta;

constexpr const char* kRuta = "/api/drive/sync/doc/7";

class ApiClientePrueba : public ::testing::Test {
 protected:
  ApiCliente cliente() { return servicio.cliente(compuerta); }

  template <typename Envio>
  ApiError errorDe(Envio envio) {
    try {
      envio();
    } catch (const ApiError& e) {
      return e;
    }
    ADD_FAILURE() << "se esperaba un ApiError";
    return ApiError::respuestaInvalida();
  }

  pruebas::EntornoServicio servicio;
  Compuerta429 compuerta{plataforma::Reloj::sistema()};
};

TEST_F(ApiClientePrueba, SinSesionCompleta) {
  struct Caso {
    const char* quitar;
    const char* motivo;
  };
  for (const auto& c : {Caso{"subdominio", "sin subdominio"}, Caso{"correo", "sin correo"},
                        Caso{nullptr, "sin clave"}}) {
    SCOPED_TRACE(c.motivo);
    servicio.conectar("acme", "ana@acme.test", "secreto");
    if (c.quitar) {
      plataforma::Preferencias::grupo().quitar(c.quitar);
    } else {
      Sesion::borrarClave();
    }
    EXPECT_EQ(errorDe([&] { cliente(); }), ApiError::sinSesion());
  }
}

TEST_F(ApiClientePrueba, CorreoVacioDaLaCabeceraDeDosPuntosYClave) {
  servicio.conectar("acme", "", "secreto");
  EXPECT_EQ(cliente().cabeceraBasic(), "Basic OnNlY3JldG8=");
  servicio.conectar("acme", "ana@acme.test", "clave:con:dos-puntos ñ");
  EXPECT_EQ(cliente().cabeceraBasic(),
            "Basic YW5hQGFjbWUudGVzdDpjbGF2ZTpjb246ZG9zLXB1bnRvcyDDsQ==");
}

TEST_F(ApiClientePrueba, CabecerasEnOrdenYTipoSoloConCuerpo) {
  servicio.doble.responder("GET", kRuta, {200, {}, "{}"});
  servicio.doble.responder("POST", kRuta, {200, {}, "{}"});
  const auto c = cliente();
  c.ejecutar(c.solicitud("GET", "api/drive/sync/doc/7", {}, std::nullopt,
                         {{"X-OrvelDrive-Reconciliado", "r"}}));
  c.ejecutar(c.solicitud("POST", "api/drive/sync/doc/7", {}, CuerpoSolicitud{"application/json", "{\"a\":1}"}));
  const auto grabadas = servicio.doble.solicitudes();
  ASSERT_EQ(grabadas.size(), 2u);

  auto nuestras = [](const pruebas::SolicitudGrabada& s) {
    std::vector<std::string> nombres;
    for (const auto& [nombre, valor] : s.cabeceras) {
      if (nombre != "Host" && nombre != "Content-Length") nombres.push_back(nombre);
    }
    return nombres;
  };
  EXPECT_EQ(nuestras(grabadas[0]), (std::vector<std::string>{"Authorization", "X-OrvelDrive-Version",
                                                             "X-OrvelDrive-Reconciliado"}));
  EXPECT_EQ(nuestras(grabadas[1]), (std::vector<std::string>{"Authorization", "X-OrvelDrive-Version",
                                                             "Content-Type"}));
  EXPECT_EQ(grabadas[0].cabecera("X-OrvelDrive-Version"), "2.3.3");
  EXPECT_EQ(grabadas[0].cabecera("Authorization"), "Basic YW5hQGFjbWUudGVzdDpzZWNyZXRv");
  EXPECT_EQ(grabadas[1].cabecera("Content-Type"), "application/json");
  EXPECT_EQ(grabadas[1].cuerpo, "{\"a\":1}");
  EXPECT_EQ(grabadas[0].anfitrion, "acme.localhost");
}

TEST_F(ApiClientePrueba, RutaYConsultaCodificadas) {
  const auto c = cliente();
  EXPECT_EQ(c.solicitud("GET", "api/drive/sync/arbol").url,
            servicio.doble.urlBase() + "/api/drive/sync/arbol")
      << "una lista vacía no pone consulta";

  const std::string ruta = "/api/drive/personal/Carpeta de Ñandú/acta 1+1=2 ?#%.pdf";
  servicio.doble.responder("GET", ruta, {200, {}, "ok"});
  const plataforma::ElementosConsulta consulta = {
      {"cursor", ""}, {"nombre", "Año 2024 & más/otros?"}, {"sistemas", "orvel,reclamacion"}};
  EXPECT_EQ(c.ejecutar(c.solicitud("GET", ruta.substr(1), consulta)), "ok");
  const auto grabada = servicio.doble.solicitudes().at(0);
  EXPECT_EQ(grabada.ruta, ruta);
  EXPECT_EQ(grabada.consulta, consulta);
}

TEST_F(ApiClientePrueba, EstadosDeLasDosFormasDeEnviar) {
  struct Caso {
    Respuesta respuesta;
    ApiError plano;
    ApiError conRechazo;
  };
  const Caso casos[] = {
      {{422, {}, R"({"code":"duplicado","error":"Ya existe"})"},
       ApiError::http(422),
       ApiError::rechazo(422, "duplicado", "Ya existe")},
      {{404, {}, "<html>no</html>", "text/html"},
       ApiError::http(404),
       ApiError::rechazo(404, std::nullopt, std::nullopt)},
      {{401, {}, R"({"code":"x","message":"m"})"}, ApiError::http(401), ApiError::http(401)},
      {{500, {}, R"({"code":"x","message":"m"})"}, ApiError::http(500), ApiError::http(500)},
      {{409, {}, R"({"code":"x","message":"m"})"}, ApiError::http(409), ApiError::http(409)},
      {{507, {}, R"({"message":"lleno"})"}, ApiError::http(507),
       ApiError::rechazo(507, std::nullopt, "lleno")},
  };
  const auto c = cliente();
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.respuesta.estado);
    servicio.doble.olvidarProgramas();
    servicio.doble.responder("POST", kRuta, caso.respuesta);
    const auto s = c.solicitud("POST", "api/drive/sync/doc/7", {}, CuerpoSolicitud{"application/json", "{}"});
    EXPECT_EQ(errorDe([&] { c.ejecutar(s); }), caso.plano);
    EXPECT_EQ(errorDe([&] { c.ejecutarConRechazo(s); }), caso.conRechazo);
  }
}

TEST_F(ApiClientePrueba, Un204VacioEsExito) {
  servicio.doble.responder("DELETE", kRuta, {204, {}, ""});
  const auto c = cliente();
  EXPECT_EQ(c.ejecutar(c.solicitud("DELETE", "api/drive/sync/doc/7")), "");
  EXPECT_EQ(c.ejecutarConRechazo(c.solicitud("DELETE", "api/drive/sync/doc/7")), "");
}

TEST(CuerpoDeRechazo, Variantes) {
  struct Caso {
    const char* cuerpo;
    std::optional<std::string> codigo;
    std::optional<std::string> mensaje;
  };
  const Caso casos[] = {
      {R"({"code":"c","error":"e"})", "c", "e"},
      {R"({"code":"c","error":"e","message":"m"})", "c", "m"},
      {R"({"code":7,"message":"m"})", std::nullopt, "m"},
      {R"({"message":5,"error":"e"})", std::nullopt, "e"},
      {R"({"message":null})", std::nullopt, std::nullopt},
      {R"({"message":""})", std::nullopt, ""},
      {R"(["code","c"])", std::nullopt, std::nullopt},
      {R"("texto")", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {R"({"code":"c")", std::nullopt, std::nullopt},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.cuerpo);
    EXPECT_EQ(rechazoDesdeCuerpo(413, c.cuerpo), ApiError::rechazo(413, c.codigo, c.mensaje));
  }
}

TEST_F(ApiClientePrueba, LosErroresDeTransportePasanSinCambios) {
  // A CA the double's certificate does not chain to: the handshake fails.
  auto ajeno = plataforma::crearTransporteCurl();
  const ApiCliente c(compuerta, *ajeno);
  try {
    c.ejecutar(c.solicitud("GET", "api/drive/sync/doc/7"));
    FAIL() << "el certificado no debía verificarse";
  } catch (const ErrorPlataforma& e) {
    EXPECT_EQ(e.dominio(), plataforma::kDominioUrl);
    EXPECT_EQ(e.codigo(), plataforma::codigo_url::certificadoNoConfiable);
  }
  EXPECT_TRUE(servicio.doble.solicitudes().empty());

  servicio.doble.programar("GET", kRuta, {{}, std::chrono::milliseconds(0), true, -1});
  const auto bueno = cliente();
  try {
    bueno.ejecutar(bueno.solicitud("GET", "api/drive/sync/doc/7"));
    FAIL() << "la conexión se cortaba";
  } catch (const ErrorPlataforma& e) {
    EXPECT_EQ(e.dominio(), plataforma::kDominioUrl);
    EXPECT_EQ(e.codigo(), plataforma::codigo_url::conexionPerdida);
  }
}

}  // namespace
}  // namespace quorvia
