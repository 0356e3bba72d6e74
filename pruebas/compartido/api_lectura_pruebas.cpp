/*
 * Tests the client's read calls against answers programmed into the service double rather than the
 * firm. Each case programs the answer for a route, runs one client call, and inspects what the
 * double recorded: the query pairs, the paging offsets or a header. The page builders produce tree
 * and shared-folder bodies, optionally with a `hayMas` field, and the paging tests feed them one
 * after another. The last test swaps the transport for a spy to see the time limit each request
 * carries.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "Compartido/ApiCliente.h"
#include "Compartido/ExpedientesHuella.h"
#include "entorno_servicio.h"

namespace quorvia {
namespace {

using namespace std::chrono_literals;
using pruebas::Falla;
using pruebas::Pares;
using pruebas::Respuesta;

// Builds a tree page of `cuantos` expedients with radicados 100000+desde onward. A null `hayMas`
// leaves the field out; otherwise its text goes in raw, so "true", "false" and "null" all work.
// For example, (2, 3, "true") gives radicados 100002 to 100004 and `"hayMas":true`. The fixed
// total of 99 does not match the item counts.
std::string paginaArbol(int desde, int cuantos, const char* hayMas) {
  std::string expedientes;
  for (int i = 0; i < cuantos; ++i) {
    if (i > 0) expedientes += ",";
    expedientes += R"({"radicado":)" + std::to_string(100000 + desde + i) + R"(,"nombre":"E)" +
                   std::to_string(desde + i) + R"("})";
  }
  std::string texto = R"({"success":true,"total":99,"expedientes":[)" + expedientes + "]";
  if (hayMas) texto += std::string(R"(,"hayMas":)") + hayMas;
  return texto + "}";
}

// Same as the tree page but for a shared folder's documents, with ids desde to desde+cuantos-1.
std::string paginaCompartida(int desde, int cuantos, const char* hayMas) {
  std::string documentos;
  for (int i = 0; i < cuantos; ++i) {
    if (i > 0) documentos += ",";
    documentos += R"({"id":)" + std::to_string(desde + i) +
                  R"(,"nombre":"d","updatedAt":"2024-01-01T00:00:00.000Z","eliminado":false})";
  }
  std::string texto = R"({"success":true,"compartida":{"id":3,"nombre":"C"},"documentos":[)" + documentos + "]";
  if (hayMas) texto += std::string(R"(,"hayMas":)") + hayMas;
  return texto + "}";
}

class ApiLecturaPrueba : public ::testing::Test {
 protected:
  ApiCliente cliente() { return servicio.cliente(compuerta); }

  // Runs the call against a route that answers `cuerpo`, and returns the query it sent.
  Pares consultaDe(const std::string& ruta, const std::string& cuerpo,
                   const std::function<void(const ApiCliente&)>& llamada) {
    // Clears earlier programs and recordings so that exactly one request, this call's, is recorded
    // and checked.
    servicio.doble.olvidarProgramas();
    servicio.doble.olvidarSolicitudes();
    servicio.doble.responder("GET", ruta, {200, {}, cuerpo});
    llamada(cliente());
    const auto grabadas = servicio.doble.solicitudes();
    EXPECT_EQ(grabadas.size(), 1u);
    EXPECT_EQ(grabadas.at(0).ruta, ruta);
    return grabadas.at(0).consulta;
  }

  // Programs the pages for the route one after another; the paging tests expect them to be served
  // in that order.
  void programarPaginas(const std::string& ruta, const std::vector<std::string>& paginas) {
    for (const auto& p : paginas) servicio.doble.programar("GET", ruta, {{200, {}, p}, 0ms, false, 1});
  }

  // "-" marks a request with no offset; if a request repeated the key, its last value would count.
  std::vector<std::string> offsetsPedidos() {
    std::vector<std::string> offsets;
    for (const auto& s : servicio.doble.solicitudes()) {
      std::string offset = "-";
      for (const auto& [clave, valor] : s.consulta) {
        if (clave == "offset") offset = valor;
      }
      offsets.push_back(offset);
    }
    return offsets;
  }

  pruebas::EntornoServicio servicio;
  Compuerta429 compuerta{plataforma::Reloj::sistema()};
};

// Absent arguments leave their key out (no system, offset 0, the shared folder's root), but an
// empty cursor is sent as `cursor=` and means something else than no cursor. `cambios` always
// sends `desde` and `huellas=1`, joins systems with commas and adds `misDocumentos=1` only when
// asked.
TEST_F(ApiLecturaPrueba, ConsultasEnOrdenYSoloCuandoTocan) {
  const std::string arbol = paginaArbol(0, 0, nullptr);
  const std::string listado =
      R"({"success":true,"expedientes":[],"carpetas":[],"documentos":[],"hayMas":false,"cursorCambios":"c"})";
  const std::string cambios = R"({"success":true,"cambios":[],"cursor":"c2"})";
  const std::string compartida = paginaCompartida(0, 0, nullptr);
  struct Caso {
    const char* nombre;
    std::string ruta;
    std::string cuerpo;
    std::function<void(const ApiCliente&)> llamada;
    Pares consulta;
  };
  const Caso casos[] = {
      {"árbol sin nada", "/api/drive/sync/arbol", arbol, [](auto& c) { c.arbol(std::nullopt, 0); }, {}},
      {"árbol con sistema", "/api/drive/sync/arbol", arbol, [](auto& c) { c.arbol("orvel", 0); },
       {{"sistema", "orvel"}}},
      {"árbol con offset", "/api/drive/sync/arbol", arbol, [](auto& c) { c.arbol("reclamacion", 40); },
       {{"sistema", "reclamacion"}, {"offset", "40"}}},
      {"listado sin cursor", "/api/drive/sync/listado", listado, [](auto& c) { c.listado(std::nullopt); },
       {}},
      {"listado con cursor vacío", "/api/drive/sync/listado", listado, [](auto& c) { c.listado(""); },
       {{"cursor", ""}}},
      {"compartida en su raíz", "/api/drive/sync/compartidas/3", compartida,
       [](auto& c) { c.compartida(3, "", 0); }, {}},
      {"compartida en una ruta", "/api/drive/sync/compartidas/3", compartida,
       [](auto& c) { c.compartida(3, "Año 2024/Autos & más", 20); },
       {{"ruta", "Año 2024/Autos & más"}, {"offset", "20"}}},
      {"cambios mínimos", "/api/drive/sync/cambios", cambios,
       [](auto& c) { c.cambios("", {}, false); }, {{"desde", ""}, {"huellas", "1"}}},
      {"cambios completos", "/api/drive/sync/cambios", cambios,
       [](auto& c) {
         c.cambios("2024-03-05T14:07:09.120Z", {Sistema::orvel, Sistema::reclamacion}, true);
       },
       {{"desde", "2024-03-05T14:07:09.120Z"},
        {"sistemas", "orvel,reclamacion"},
        {"misDocumentos", "1"},
        {"huellas", "1"}}},
      {"espera", "/api/drive/sync/esperar", R"({"success":true,"despertar":false,"en":-5})",
       [](auto& c) { EXPECT_EQ(c.esperar(-9223372036854775807LL).en, -5); },
       {{"desde", "-9223372036854775807"}}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    EXPECT_EQ(consultaDe(c.ruta, c.cuerpo, c.llamada), c.consulta);
  }
}

// Paging stops on an empty page even if `hayMas` is true: pages of 2, 3 and 0 give 5 expedients at
// offsets -, 2, 5, each offset being the count so far. A missing, null or false `hayMas` stops
// after the first page, and the programmed second page is never asked for.
TEST_F(ApiLecturaPrueba, ArbolCompletoPorPaginas) {
  const std::string ruta = "/api/drive/sync/arbol";
  struct Caso {
    const char* nombre;
    std::vector<std::string> paginas;
    size_t expedientes;
    std::vector<std::string> offsets;
  };
  const Caso casos[] = {
      {"hasta una página vacía",
       {paginaArbol(0, 2, "true"), paginaArbol(2, 3, "true"), paginaArbol(5, 0, "true")},
       5,
       {"-", "2", "5"}},
      {"sin hayMas termina", {paginaArbol(0, 2, nullptr), paginaArbol(2, 3, "true")}, 2, {"-"}},
      {"hayMas null termina", {paginaArbol(0, 2, "null"), paginaArbol(2, 3, "true")}, 2, {"-"}},
      {"hayMas false termina", {paginaArbol(0, 1, "false")}, 1, {"-"}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    servicio.doble.olvidarProgramas();
    servicio.doble.olvidarSolicitudes();
    programarPaginas(ruta, c.paginas);
    const auto todos = cliente().arbolCompleto("orvel");
    EXPECT_EQ(todos.size(), c.expedientes);
    EXPECT_EQ(offsetsPedidos(), c.offsets);
    ASSERT_FALSE(todos.empty());
    // The pages are contiguous, so the last radicado is 100000 plus the count minus one.
    EXPECT_EQ(todos.back().radicado, 100000 + static_cast<Entero>(c.expedientes) - 1);
  }

  servicio.doble.olvidarProgramas();
  programarPaginas(ruta, {paginaArbol(0, 2, "true")});
  // After the one programmed page is used, the route answers 503, and the whole call must throw
  // instead of returning a partial tree.
  servicio.doble.responder("GET", ruta, {503, {}, ""});
  EXPECT_THROW(cliente().arbolCompleto(std::nullopt), ApiError) << "una página que falla falla todo";
}

TEST_F(ApiLecturaPrueba, DocumentosDeCompartidaPorPaginas) {
  const std::string ruta = "/api/drive/sync/compartidas/3";
  // Ids 1 and 2, then 3, then an empty page: 3 documents, requested at offsets -, 2 and 3.
  programarPaginas(ruta, {paginaCompartida(1, 2, "true"), paginaCompartida(3, 1, "true"),
                          paginaCompartida(4, 0, "true")});
  const auto documentos = cliente().documentosDeCompartida(3, "sub");
  ASSERT_EQ(documentos.size(), 3u);
  EXPECT_EQ(documentos.back().id, 3);
  EXPECT_EQ(offsetsPedidos(), (std::vector<std::string>{"-", "2", "3"}));
}

TEST_F(ApiLecturaPrueba, UnDocumentoQueFaltaEsHttpNoRechazo) {
  // A 404 whose body carries a code and message is still reported as plain HTTP 404, not as a
  // rejection.
  servicio.doble.responder("GET", "/api/drive/sync/doc/7", {404, {}, R"({"code":"no","message":"no"})"});
  try {
    cliente().documento(7);
    FAIL();
  } catch (const ApiError& e) {
    EXPECT_EQ(e, ApiError::http(404));
  }
  servicio.doble.olvidarProgramas();
  servicio.doble.responder(
      "GET", "/api/drive/sync/doc/7",
      {200, {}, R"({"success":true,"documento":{"id":7,"nombre":"a","updatedAt":"x","eliminado":true}})"});
  EXPECT_TRUE(cliente().documento(7).eliminado);
  servicio.doble.olvidarProgramas();
  // A 204 with an empty body gives the client nothing to decode, so it must fail to decode.
  servicio.doble.responder("GET", "/api/drive/sync/doc/7", {204, {}, ""});
  EXPECT_THROW(cliente().documento(7), json::ErrorDecodificacion);
}

TEST_F(ApiLecturaPrueba, ElInformeDeReconciliacionViajaUnaSolaVez) {
  // The report is process-wide, so `tomar()` first drains anything earlier tests left pending.
  InformeReconciliacion::compartido().tomar();
  servicio.doble.responder("GET", "/api/drive/sync/cambios", {200, {}, R"({"success":true,"cambios":[],"cursor":"c"})"});
  InformeReconciliacion::compartido().sumar(2, 1, 0, 21);
  cliente().cambios("", {}, false);
  cliente().cambios("", {}, false);
  const auto grabadas = servicio.doble.solicitudes();
  ASSERT_EQ(grabadas.size(), 2u);
  EXPECT_EQ(grabadas[0].cabecera("X-OrvelDrive-Reconciliado"),
            "plataforma=mac;altas=2;bajas=1;renombres=0;diferidas=21");
  EXPECT_EQ(grabadas[1].cabecera("X-OrvelDrive-Reconciliado"), std::nullopt);
}

TEST_F(ApiLecturaPrueba, LaEsperaLargaTieneSetentaSegundos) {
  // The long poll's own limit: the transport turns it into a time-out (tested there).
  struct Espia : plataforma::TransporteHttp {
    plataforma::SolicitudHttp vista;
    plataforma::ResultadoHttp<std::string> datos(const plataforma::SolicitudHttp& s) override {
      vista = s;
      return {R"({"success":true,"despertar":true,"en":3})", plataforma::RespuestaHttp{200, {}}};
    }
    plataforma::ResultadoHttp<std::filesystem::path> descargar(const plataforma::SolicitudHttp&,
                                                               const std::filesystem::path& d) override {
      return {d, std::nullopt};
    }
    plataforma::ResultadoHttp<std::string> subir(const plataforma::SolicitudHttp&,
                                                 const std::filesystem::path&) override {
      return {"", std::nullopt};
    }
  } espia;
  const ApiCliente c(compuerta, espia);
  EXPECT_TRUE(c.esperar(2).despertar);
  EXPECT_EQ(espia.vista.limite, 70s);
  // The body cannot decode as an expedient, but the request has already been recorded, so its
  // 60-second limit can still be checked.
  EXPECT_THROW(c.documentos(5), json::ErrorDecodificacion);
  EXPECT_EQ(espia.vista.limite, 60s);
}

}  // namespace
}  // namespace quorvia
