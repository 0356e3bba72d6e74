// Programmed answers and faults: queues, dropped connections, delays, holding.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "clientes.h"
#include "servicio_doble.h"

namespace quorvia::pruebas {
namespace {

using namespace std::chrono_literals;

Respuesta respuesta(int estado, Pares cabeceras = {}, std::string cuerpo = {},
                    std::string tipo = "application/json") {
  Respuesta r;
  r.estado = estado;
  r.cabeceras = std::move(cabeceras);
  r.cuerpo = std::move(cuerpo);
  r.tipo = std::move(tipo);
  return r;
}

Falla falla(Respuesta r, int veces) {
  Falla f;
  f.respuesta = std::move(r);
  f.veces = veces;
  return f;
}

httplib::Result pedir(const ServicioDoble& doble, const std::string& metodo,
                      const std::string& ruta) {
  auto cliente = clienteHttplib(doble);
  cliente->set_basic_auth("ana@acme.test", "secreto");
  if (metodo == "POST") return cliente->Post(ruta.c_str(), "{}", "application/json");
  if (metodo == "DELETE") return cliente->Delete(ruta.c_str());
  return cliente->Get(ruta.c_str());
}

TEST(DobleProgramas, RespuestaProgramadaLlevaSusCabecerasCuerpoYTipo) {
  ServicioDoble doble;
  doble.responder("GET", "/api/drive/sync/cambios",
                  respuesta(429, {{"Retry-After", "7"}, {"X-Extra", "a"}, {"X-Extra", "b"}},
                            R"({"error":"despacio"})"));
  doble.responder("POST", "/api/drive/sync/cambios", respuesta(200, {}, "hola", "text/plain"));
  doble.responder("DELETE", "/api/drive/sync/subir/9", respuesta(204));

  const auto get = pedir(doble, "GET", "/api/drive/sync/cambios");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 429);
  EXPECT_EQ(get->get_header_value("Retry-After"), "7");
  EXPECT_EQ(get->get_header_value_count("X-Extra"), 2u);
  EXPECT_EQ(get->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(get->body, R"({"error":"despacio"})");

  const auto post = pedir(doble, "POST", "/api/drive/sync/cambios");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(post->get_header_value("Content-Type"), "text/plain");
  EXPECT_EQ(post->body, "hola");

  const auto borrar = pedir(doble, "DELETE", "/api/drive/sync/subir/9");
  ASSERT_TRUE(borrar);
  EXPECT_EQ(borrar->status, 204);
  EXPECT_TRUE(borrar->body.empty());

  // Method and path must both match, the path exactly.
  for (const auto& [metodo, ruta] :
       std::vector<std::pair<std::string, std::string>>{{"DELETE", "/api/drive/sync/cambios"},
                                                        {"GET", "/api/drive/sync/cambios/"},
                                                        {"GET", "/api/drive/sync"}}) {
    const auto r = pedir(doble, metodo, ruta);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << metodo << " " << ruta;
  }
}

TEST(DobleProgramas, ColaDeProgramasSeConsumeEnOrdenYElPermanenteQueda) {
  ServicioDoble doble;
  doble.programar("GET", "/r", falla(respuesta(503), 2));
  doble.programar("GET", "/r", falla(respuesta(429, {{"Retry-After", "0"}}), 1));
  doble.responder("GET", "/r", respuesta(200));
  doble.programar("GET", "/r", falla(respuesta(500), 1));  // behind a permanent one: never
  doble.programar("GET", "/otra", falla(respuesta(418), 1));

  std::vector<int> estados;
  for (int i = 0; i < 6; ++i) {
    const auto r = pedir(doble, "GET", "/r");
    ASSERT_TRUE(r);
    estados.push_back(r->status);
  }
  EXPECT_EQ(estados, (std::vector<int>{503, 503, 429, 200, 200, 200}));
  // The other route kept its own queue.
  EXPECT_EQ(pedir(doble, "GET", "/otra")->status, 418);
  EXPECT_EQ(pedir(doble, "GET", "/otra")->status, 404);

  doble.olvidarProgramas();
  EXPECT_EQ(pedir(doble, "GET", "/r")->status, 404);

  for (int veces : {0, -2}) {
    EXPECT_THROW(doble.programar("GET", "/r", falla(respuesta(200), veces)), std::invalid_argument);
  }
}

// Routes whose ids are handed out at run time: a pattern stands for every one
// of them, one "*" for one segment, behind the path's own programs.
TEST(DobleProgramas, UnPatronCubreCadaRutaQueCasaTrasLosProgramasDeLaRuta) {
  ServicioDoble doble;
  doble.programarPatron("POST", "/api/drive/sync/subir/*/confirmar", falla(respuesta(503), 2));
  doble.programar("POST", "/api/drive/sync/subir/7/confirmar", falla(respuesta(418), 1));

  EXPECT_EQ(pedir(doble, "POST", "/api/drive/sync/subir/7/confirmar")->status, 418);
  EXPECT_EQ(pedir(doble, "POST", "/api/drive/sync/subir/7/confirmar")->status, 503);
  EXPECT_EQ(pedir(doble, "POST", "/api/drive/sync/subir/8/confirmar")->status, 503);
  // Used up: the firm answers (no such upload).
  EXPECT_EQ(pedir(doble, "POST", "/api/drive/sync/subir/9/confirmar")->status, 404);

  // One segment, not more, not none, and the method counts.
  doble.programarPatron("POST", "/api/drive/sync/subir/*/confirmar", falla(respuesta(503), -1));
  for (const auto& [metodo, ruta] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/drive/sync/subir/1/2/confirmar"},
           {"POST", "/api/drive/sync/subir//confirmar"},
           {"GET", "/api/drive/sync/subir/1/confirmar"}}) {
    EXPECT_NE(pedir(doble, metodo, ruta)->status, 503) << metodo << " " << ruta;
  }
  doble.olvidarProgramas();
  EXPECT_EQ(pedir(doble, "POST", "/api/drive/sync/subir/3/confirmar")->status, 404);
}

TEST(DobleProgramas, ConexionCortadaEsErrorDeTransporteSinRespuestaHttp) {
  ServicioDoble doble;
  Falla corte;
  corte.cortarConexion = true;
  corte.veces = 2;
  doble.programar("GET", "/api/drive/sync/arbol", corte);
  doble.responder("GET", "/api/drive/sync/arbol", respuesta(200, {}, "{}"));

  const auto r = pedir(doble, "GET", "/api/drive/sync/arbol");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error(), httplib::Error::Success);

  // Not a byte of an answer reaches the wire.
  const auto crudo = enviarCrudo(doble,
                                 "GET /api/drive/sync/arbol HTTP/1.1\r\nHost: acme.localhost\r\n"
                                 "Authorization: " +
                                     std::string(kBasicAna) + "\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(crudo.tls);
  EXPECT_EQ(crudo.respuesta, "");

  EXPECT_EQ(doble.solicitudes().size(), 2u);
  const auto despues = pedir(doble, "GET", "/api/drive/sync/arbol");
  ASSERT_TRUE(despues);
  EXPECT_EQ(despues->status, 200);
  EXPECT_EQ(doble.enVuelo(), 0);
}

TEST(DobleProgramas, DemoraRetrasaLaRespuesta) {
  ServicioDoble doble;
  Falla lenta = falla(respuesta(200), -1);
  lenta.demora = 150ms;
  doble.programar("GET", "/lenta", lenta);
  const auto inicio = std::chrono::steady_clock::now();
  const auto r = pedir(doble, "GET", "/lenta");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - inicio, 150ms);

  // A slow service still answers as itself.
  Falla lentaYSigue = falla(respuesta(500), 1);
  lentaYSigue.demora = 150ms;
  lentaYSigue.seguir = true;
  doble.programar("GET", "/api/drive/sync/compartidas", lentaYSigue);
  const auto antes = std::chrono::steady_clock::now();
  const auto sigue = pedir(doble, "GET", "/api/drive/sync/compartidas");
  ASSERT_TRUE(sigue);
  EXPECT_EQ(sigue->status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - antes, 150ms);
}

TEST(DobleRetencion, RetieneHastaLiberarYCuentaLasSolicitudesEnVuelo) {
  ServicioDoble doble;
  doble.programar("GET", "/lenta", falla(respuesta(202), 1));
  doble.responder("GET", "/lenta", respuesta(200));
  doble.responder("GET", "/rapida", respuesta(200));
  doble.retener("GET", "/lenta");

  std::vector<std::future<int>> retenidas;
  for (int i = 0; i < 3; ++i) {
    retenidas.push_back(std::async(std::launch::async, [&doble] {
      const auto r = pedir(doble, "GET", "/lenta");
      return r ? r->status : -1;
    }));
  }
  ASSERT_TRUE(doble.esperarEnVuelo(3));
  EXPECT_EQ(doble.solicitudes().size(), 3u);  // recorded on arrival, before the hold
  for (auto& f : retenidas) EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);

  // Another route still answers while three requests are held.
  const auto rapida = pedir(doble, "GET", "/rapida");
  ASSERT_TRUE(rapida);
  EXPECT_EQ(rapida->status, 200);
  EXPECT_EQ(doble.maximoEnVuelo(), 4);
  EXPECT_EQ(doble.enVuelo(), 3);

  doble.liberar();
  std::multiset<int> estados;
  for (auto& f : retenidas) estados.insert(f.get());
  // Released, each one answers from the program: the one-time 202 first, then 200.
  EXPECT_EQ(estados, (std::multiset<int>{202, 200, 200}));
  EXPECT_TRUE(doble.esperarEnVuelo(0));
  EXPECT_EQ(doble.maximoEnVuelo(), 4);

  // Holding ended with liberar.
  EXPECT_EQ(pedir(doble, "GET", "/lenta")->status, 200);
}

TEST(DobleRetencion, UnPatronRetieneCadaRutaQueCasa) {
  ServicioDoble doble;
  doble.responder("GET", "/almacen/1", respuesta(200));
  doble.responder("GET", "/almacen/2", respuesta(200));
  doble.responder("GET", "/otra/1", respuesta(200));
  doble.retenerPatron("GET", "/almacen/*");
  auto pedirEnHilo = [&doble](std::string ruta) {
    return std::async(std::launch::async, [&doble, ruta] {
      const auto r = pedir(doble, "GET", ruta);
      return r ? r->status : -1;
    });
  };
  auto primera = pedirEnHilo("/almacen/1");
  auto segunda = pedirEnHilo("/almacen/2");
  ASSERT_TRUE(doble.esperarEnVuelo(2));
  EXPECT_EQ(pedir(doble, "GET", "/otra/1")->status, 200);
  EXPECT_EQ(primera.wait_for(50ms), std::future_status::timeout);
  doble.liberar();
  EXPECT_EQ(primera.get(), 200);
  EXPECT_EQ(segunda.get(), 200);
}

TEST(DobleRetencion, DestruirElDobleSueltaLoRetenido) {
  std::future<int> retenida;
  const auto inicio = std::chrono::steady_clock::now();
  {
    ServicioDoble doble;
    doble.responder("GET", "/lenta", respuesta(200));
    doble.retener("GET", "/lenta");
    retenida = std::async(std::launch::async, [&doble] {
      const auto r = pedir(doble, "GET", "/lenta");
      return r ? r->status : -1;
    });
    ASSERT_TRUE(doble.esperarEnVuelo(1));
  }
  EXPECT_EQ(retenida.get(), 200);
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 3s);
}

}  // namespace
}  // namespace quorvia::pruebas
