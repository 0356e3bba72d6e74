#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Compartido/ApiCliente.h"
#include "entorno_servicio.h"

namespace quorvia {
namespace {

using pruebas::Respuesta;

class ApiCambiosPrueba : public ::testing::Test {
 protected:
  ApiCliente cliente() { return servicio.cliente(compuerta); }

  pruebas::EntornoServicio servicio;
  Compuerta429 compuerta{plataforma::Reloj::sistema()};
};

TEST_F(ApiCambiosPrueba, CuerposExactos) {
  const std::string carpeta = R"({"success":true,"carpeta":{"id":9,"nombre":"N","ruta":"/N"}})";
  struct Caso {
    const char* nombre;
    std::string metodo, ruta;
    std::function<void(const ApiCliente&)> llamada;
    std::string cuerpo;
  };
  const Caso casos[] = {
      {"carpeta solo con nombre", "POST", "/api/drive/sync/carpeta",
       [](auto& c) { EXPECT_EQ(c.crearCarpeta("Nueva \"x\"", std::nullopt, std::nullopt).id, 9); },
       R"({"nombre":"Nueva \"x\""})"},
      {"carpeta completa", "POST", "/api/drive/sync/carpeta",
       [](auto& c) { c.crearCarpeta("N", 120001, 4); },
       R"({"nombre":"N","expedienteRadicado":120001,"parentId":4})"},
      {"renombrar", "PATCH", "/api/drive/sync/doc/5/renombrar", [](auto& c) { c.renombrar(5, "acta ñ.pdf"); },
       R"({"nombre":"acta ñ.pdf"})"},
      {"mover a carpeta", "PUT", "/api/drive/sync/doc/5/mover", [](auto& c) { c.mover(5, 42); },
       R"({"carpetaId":42})"},
      {"mover fuera de carpetas", "PUT", "/api/drive/sync/doc/5/mover",
       [](auto& c) { c.mover(5, std::nullopt); }, R"({"carpetaId":null})"},
      {"renombrar carpeta", "PATCH", "/api/drive/sync/carpeta/4/renombrar",
       [](auto& c) { c.renombrarCarpeta(4, "B"); }, R"({"nombre":"B"})"},
      {"mover carpeta", "POST", "/api/drive/sync/carpeta/4/mover",
       [](auto& c) { c.moverCarpeta(4, R"({"destino":"x"})"); }, R"({"destino":"x"})"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    servicio.doble.olvidarProgramas();
    servicio.doble.olvidarSolicitudes();
    servicio.doble.responder(c.metodo, c.ruta, {200, {}, carpeta});
    c.llamada(cliente());
    const auto grabada = servicio.doble.solicitudes().at(0);
    EXPECT_EQ(grabada.metodo, c.metodo);
    EXPECT_EQ(grabada.cuerpo, c.cuerpo);
    EXPECT_EQ(grabada.cabecera("Content-Type"), "application/json");
  }
  EXPECT_EQ(std::string(R"({"carpetaId":null})").size(), 18u);
}

TEST_F(ApiCambiosPrueba, RechazosSoloEnLasCarpetas) {
  const std::string razon = R"({"code":"duplicado","error":"Ya existe una carpeta así"})";
  struct Caso {
    const char* nombre;
    std::string metodo, ruta;
    std::function<void(const ApiCliente&)> llamada;
    Respuesta respuesta;
    ApiError error;
  };
  const Caso casos[] = {
      {"422 a renombrar carpeta", "PATCH", "/api/drive/sync/carpeta/4/renombrar",
       [](auto& c) { c.renombrarCarpeta(4, "B"); }, {422, {}, razon},
       ApiError::rechazo(422, "duplicado", "Ya existe una carpeta así")},
      {"409 a renombrar carpeta", "PATCH", "/api/drive/sync/carpeta/4/renombrar",
       [](auto& c) { c.renombrarCarpeta(4, "B"); }, {409, {}, razon}, ApiError::http(409)},
      {"404 no JSON a mover carpeta", "POST", "/api/drive/sync/carpeta/4/mover",
       [](auto& c) { c.moverCarpeta(4, "{}"); }, {404, {}, "Not Found", "text/plain"},
       ApiError::rechazo(404, std::nullopt, std::nullopt)},
      {"422 a renombrar documento", "PATCH", "/api/drive/sync/doc/5/renombrar",
       [](auto& c) { c.renombrar(5, "x"); }, {422, {}, razon}, ApiError::http(422)},
      {"403 a crear carpeta", "POST", "/api/drive/sync/carpeta",
       [](auto& c) { c.crearCarpeta("x", std::nullopt, std::nullopt); }, {403, {}, razon}, ApiError::http(403)},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    servicio.doble.olvidarProgramas();
    servicio.doble.responder(c.metodo, c.ruta, c.respuesta);
    try {
      c.llamada(cliente());
      ADD_FAILURE() << "se esperaba un error";
    } catch (const ApiError& e) {
      EXPECT_EQ(e, c.error);
    }
  }

  servicio.doble.olvidarProgramas();
  servicio.doble.responder("POST", "/api/drive/sync/carpeta",
                           {201, {}, R"({"carpeta":{"id":9,"nombre":"N","ruta":"/N"}})"});
  EXPECT_THROW(cliente().crearCarpeta("N", std::nullopt, std::nullopt), json::ErrorDecodificacion)
      << "sin success";
}

}  // namespace
}  // namespace quorvia
