// The client against the double's firm, end to end over TLS: no programmed
// answers, only the service's own endpoints and the firm behind them.
#include <gtest/gtest.h>
#include <utime.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "Compartido/ApiCliente.h"
#include "Compartido/ExpedientesHuella.h"
#include "Compartido/MovimientoCarpeta.h"
#include "entorno_servicio.h"
#include "firma.h"
#include "plataforma/archivos.h"

namespace quorvia {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using pruebas::Firma;
using pruebas::Id;
using pruebas::NuevoDocumento;

// Builds n deterministic bytes from the index and the seed, so the same arguments always give the
// same content, and a different seed gives different content of the same length; the test that
// changes a file during an upload relies on that (5'000 bytes with seed 1, then 5'000 with seed
// 3).
std::string bytesDePrueba(std::size_t n, unsigned semilla = 1) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(((i + semilla) * 2654435761u) >> 13);
  return s;
}

// "%2e" and "%2E" are the same escape; curl writes the hex digits in lower case.
std::string escapesEnMayusculas(std::string ruta) {
  // Upper-cases the two characters after each '%' that has two characters after it, so "%2e%2e"
  // becomes "%2E%2E"; a '%' among the last two characters is left as it is.
  for (std::size_t i = 0; i + 2 < ruta.size(); ++i) {
    if (ruta[i] != '%') continue;
    ruta[i + 1] = static_cast<char>(std::toupper(static_cast<unsigned char>(ruta[i + 1])));
    ruta[i + 2] = static_cast<char>(std::toupper(static_cast<unsigned char>(ruta[i + 2])));
  }
  return ruta;
}

// Runs the call and returns the ApiError it throws; any other exception type passes through to the
// test. If nothing is thrown, it records a non-fatal failure and returns respuestaInvalida, so the
// caller's comparison with the expected error normally fails too.
template <typename F>
ApiError errorDe(F&& llamada) {
  try {
    llamada();
  } catch (const ApiError& e) {
    return e;
  }
  ADD_FAILURE() << "sin error";
  return ApiError::respuestaInvalida();
}

// Each test gets a fresh service environment whose double holds the firm; the constructor seeds
// expedients 1001 and 1002 under "orvel" and 2002 under "reclamacion", and the tests' expected
// lists, paths and fingerprints count on exactly these three.
class ApiContraServicio : public ::testing::Test {
 protected:
  ApiContraServicio() {
    firma.agregarExpediente(1001, "Pérez contra Gómez", "orvel");
    firma.agregarExpediente(1002, "Sucesión de Martínez", "orvel");
    firma.agregarExpediente(2002, "Reclamación de Ruiz", "reclamacion");
  }

  ApiCliente cliente() { return servicio.cliente(compuerta); }

  // Writes the content under the environment's root and sets both access and modification time to
  // `modificado`, so name, size and time are fully controlled; calling it again with the same name
  // overwrites the earlier file.
  fs::path archivo(const std::string& nombre, const std::string& contenido, time_t modificado = 1'700'000'000) {
    const fs::path ruta = servicio.entorno.raiz() / nombre;
    std::ofstream(ruta, std::ios::binary) << contenido;
    const utimbuf tiempos{modificado, modificado};
    EXPECT_EQ(utime(ruta.c_str(), &tiempos), 0);
    return ruta;
  }

  // Read-modify-write of the firm's settings, so a test changes one field and keeps the rest as
  // they were.
  void ajustar(const std::function<void(Firma::Ajustes&)>& cambio) {
    auto a = firma.ajustes();
    cambio(a);
    firma.fijarAjustes(a);
  }

  // Every document made here holds the single byte "x", which the name-segment test reads back
  // after a download.
  Id documento(std::string nombre, std::optional<Id> radicado, std::optional<Id> carpeta = {}) {
    NuevoDocumento nuevo;
    nuevo.nombre = std::move(nombre);
    nuevo.contenido = "x";
    nuevo.radicado = radicado;
    nuevo.carpetaId = carpeta;
    return firma.agregarDocumento(std::move(nuevo));
  }

  // One "METHOD path" entry for each request the double recorded, in its order; tests clear the
  // record first so only their own calls count.
  std::vector<std::string> metodosYRutas() const {
    std::vector<std::string> vistas;
    for (const auto& s : servicio.doble.solicitudes()) vistas.push_back(s.metodo + " " + s.ruta);
    return vistas;
  }

  pruebas::EntornoServicio servicio;
  // Bound to the double inside `servicio`; members initialise in declaration order, so `servicio`
  // must stay declared above this reference.
  Firma& firma = servicio.doble.firma();
  // Shared by every client the fixture builds, so all calls in a test pass through one 429 gate.
  Compuerta429 compuerta{plataforma::Reloj::sistema()};
};

// Eight more expedients, odd r under "orvel" and even r under "reclamacion", make 11 in all; with
// pages of 3, the unfiltered tree takes pages of 3, 3, 3 and 2, so the requests after the first
// ask for offsets 3, 6 and 9. "orvel" has 6 (pages of 3 and 3) and "reclamacion" has 5 (pages of 3
// and 2), each needing only offset 3.
TEST_F(ApiContraServicio, ArbolEnVariasPaginas) {
  for (Id r = 1; r <= 8; ++r) firma.agregarExpediente(3000 + r, "E" + std::to_string(r), r % 2 ? "orvel" : "reclamacion");
  ajustar([](auto& a) { a.paginaArbol = 3; });
  struct Caso {
    std::optional<std::string> sistema;
    std::vector<Id> radicados;
    std::vector<std::string> offsets;  // of the requests after the first
  };
  const std::vector<Caso> casos = {
      {std::nullopt, {1001, 1002, 2002, 3001, 3002, 3003, 3004, 3005, 3006, 3007, 3008}, {"3", "6", "9"}},
      {"orvel", {1001, 1002, 3001, 3003, 3005, 3007}, {"3"}},
      {"reclamacion", {2002, 3002, 3004, 3006, 3008}, {"3"}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.sistema.value_or("todos"));
    // Clears the record per case so the offsets collected below belong to this case's calls only.
    servicio.doble.olvidarSolicitudes();
    const auto expedientes = cliente().arbolCompleto(c.sistema);
    std::vector<Id> radicados;
    for (const auto& e : expedientes) radicados.push_back(e.radicado);
    EXPECT_EQ(radicados, c.radicados);
    std::vector<std::string> offsets;
    for (const auto& s : servicio.doble.solicitudes()) {
      for (const auto& [clave, valor] : s.consulta) {
        if (clave == "offset") offsets.push_back(valor);
      }
    }
    EXPECT_EQ(offsets, c.offsets);
  }
}

// Five live documents with pages of 2 give pages of 2, 2 and 1. The deleted document and the
// document inside the shared folder must not appear among the listed documents.
TEST_F(ApiContraServicio, ListadoConCursoresYCursorVencido) {
  const Id carpeta = firma.agregarCarpeta("Pruebas", 1001);
  std::set<Id> esperados = {documento("a.pdf", 1001), documento("b.pdf", 1001, carpeta), documento("c.pdf", 2002),
                            firma.agregarDocumentoPersonal("Notas.txt", "n"), documento("d.pdf", 1002)};
  firma.eliminarDocumento(documento("borrado.pdf", 1001));
  const Id compartida = firma.agregarCompartida("Jurisprudencia", "luis@acme.test");
  firma.agregarDocumentoCompartido(compartida, "2024", "T-1.pdf", "t");
  ajustar([](auto& a) { a.paginaListado = 2; });

  std::vector<RespuestaListado> paginas{cliente().listado(std::nullopt)};
  while (paginas.back().hayMas) {
    ASSERT_TRUE(paginas.back().cursor);
    // Stops a service that never clears `hayMas` from looping forever.
    ASSERT_LT(paginas.size(), 10u);
    paginas.push_back(cliente().listado(paginas.back().cursor));
  }
  ASSERT_EQ(paginas.size(), 3u);
  std::vector<Id> vistos;
  for (const auto& p : paginas) {
    for (const auto& d : p.documentos) {
      vistos.push_back(d.id);
      EXPECT_TRUE(d.contenedor) << d.nombre;
    }
    EXPECT_EQ(p.cursorCambios, firma.cursorCambios());
  }
  // Comparing the set and the count together proves that no document is missing and none repeats
  // across pages.
  EXPECT_EQ(std::set<Id>(vistos.begin(), vistos.end()), esperados);
  EXPECT_EQ(vistos.size(), esperados.size());
  const auto& primera = paginas.front();
  ASSERT_TRUE(primera.raiz);
  EXPECT_EQ(primera.raiz->sistemas, (std::vector<std::string>{"orvel", "reclamacion"}));
  ASSERT_EQ(primera.raiz->compartidas.size(), 1u);
  EXPECT_EQ(primera.raiz->compartidas[0].nombre, "Jurisprudencia");
  EXPECT_EQ(primera.expedientes.size(), 3u);
  ASSERT_EQ(primera.carpetas.size(), 1u);
  EXPECT_EQ(primera.carpetas[0].radicado, 1001);

  // An empty cursor is the first page; an expired one is refused with 400.
  EXPECT_EQ(cliente().listado(std::string()).documentos.size(), 2u);
  // Once the firm expires its cursors, an earlier genuine cursor is refused exactly like an
  // invented one.
  firma.expirarCursores();
  EXPECT_EQ(errorDe([&] { cliente().listado(paginas[0].cursor); }), ApiError::http(400));
  EXPECT_EQ(errorDe([&] { cliente().listado(std::string("inventado")); }), ApiError::http(400));
}

// Five documents lie directly in "2024", one in "2024/marzo" and one at the shared folder's root;
// with pages of 2, gathering "2024" must return exactly the five direct ones over pages of 2, 2
// and 1.
TEST_F(ApiContraServicio, ExpedientePersonalesDocumentoYCompartidas) {
  const Id carpeta = firma.agregarCarpeta("Pruebas", 1001);
  const Id enCarpeta = documento("Informe pericial.pdf", 1001, carpeta);
  const Id personal = firma.agregarDocumentoPersonal("Notas.txt", "n");
  const Id compartida = firma.agregarCompartida("Jurisprudencia", "luis@acme.test", 1002, "orvel");
  for (int i = 0; i < 5; ++i) {
    firma.agregarDocumentoCompartido(compartida, "2024", "S-" + std::to_string(i) + ".pdf", "s");
  }
  firma.agregarDocumentoCompartido(compartida, "2024/marzo", "M.pdf", "m");
  firma.agregarDocumentoCompartido(compartida, "", "Índice.txt", "i");
  ajustar([](auto& a) { a.paginaCompartida = 2; });

  const auto expediente = cliente().documentos(1001);
  EXPECT_EQ(expediente.nombre, "Pérez contra Gómez");
  EXPECT_EQ(expediente.sistema, "orvel");
  ASSERT_EQ(expediente.documentos.size(), 1u);
  EXPECT_EQ(expediente.documentos[0].carpeta, "Pruebas");
  EXPECT_EQ(expediente.documentos[0].carpetaId, carpeta);
  EXPECT_EQ(expediente.documentos[0].extensionArchivo, "pdf");
  // The only personal document in the firm, so it must come first.
  EXPECT_EQ(cliente().misDocumentos().documentos.at(0).id, personal);
  EXPECT_EQ(cliente().documento(enCarpeta).nombre, "Informe pericial.pdf");
  EXPECT_EQ(errorDe([&] { cliente().documento(99999); }), ApiError::http(404));
  EXPECT_EQ(errorDe([&] { cliente().documentos(4242); }), ApiError::http(404));

  ASSERT_EQ(cliente().compartidas().compartidas.size(), 1u);
  // At the root only the "2024" folder is listed, not the nested "2024/marzo", which appears one
  // level down.
  const auto raiz = cliente().compartida(compartida, "", 0);
  ASSERT_TRUE(raiz.carpetas);
  ASSERT_EQ(raiz.carpetas->size(), 1u);
  EXPECT_EQ(raiz.carpetas->at(0).ruta, "2024");
  const auto anio = cliente().compartida(compartida, "2024", 0);
  ASSERT_TRUE(anio.carpetas);
  EXPECT_EQ(anio.carpetas->at(0).ruta, "2024/marzo");
  const auto todos = cliente().documentosDeCompartida(compartida, "2024");
  ASSERT_EQ(todos.size(), 5u);
  for (const auto& d : todos) {
    ASSERT_TRUE(d.compartida);
    EXPECT_EQ(d.compartida->ruta, "2024");
    EXPECT_EQ(d.compartida->id, compartida);
  }
}

// The cursor is taken before any change, so the feed must report exactly the edited, renamed and
// deleted documents and leave out the untouched one.
TEST_F(ApiContraServicio, CambiosTrasEditarRenombrarYBorrarConHuellasIgualesALasDelCliente) {
  const Id editado = documento("editado.txt", 1001);
  const Id renombrado = documento("viejo.txt", 2002);
  const Id borrado = firma.agregarDocumentoPersonal("borrado.txt", "b");
  const Id quieto = documento("quieto.txt", 1002);
  const std::vector<Sistema> ambos{Sistema::orvel, Sistema::reclamacion};
  const std::string cursor = cliente().listado(std::nullopt).cursorCambios;

  firma.cambiarContenido(editado, "nuevo contenido");
  cliente().renombrar(renombrado, "nuevo nombre.txt");
  firma.eliminarDocumento(borrado);
  // The report added here travels with the next `cambios` call only; the firm records it once, and
  // the repeated call below sends no header.
  InformeReconciliacion::compartido().sumar(2, 1, 0, 0);
  const auto r = cliente().cambios(cursor, ambos, true);
  std::map<Id, DocumentoSync> vistos;
  for (const auto& d : r.cambios) vistos[d.id] = d;
  EXPECT_EQ(vistos.size(), 3u);
  EXPECT_FALSE(vistos.contains(quieto));
  EXPECT_EQ(vistos[editado].version, 2);
  // The new content "nuevo contenido" is 15 bytes long.
  EXPECT_EQ(vistos[editado].tamano, 15);
  EXPECT_EQ(vistos[renombrado].nombre, "nuevo nombre.txt");
  EXPECT_TRUE(vistos[borrado].eliminado);
  EXPECT_FALSE(vistos[editado].eliminado);
  EXPECT_GT(r.cursor, cursor);
  EXPECT_EQ(firma.reconciliados(),
            std::vector<std::string>{"plataforma=mac;altas=2;bajas=1;renombres=0;diferidas=0"});
  EXPECT_TRUE(cliente().cambios(r.cursor, ambos, true).cambios.empty());
  EXPECT_EQ(firma.reconciliados().size(), 1u) << "sin informe, sin cabecera";

  // The service's fingerprints are the client's over the same trees, before and
  // after a rename and an expedient the user no longer sees.
  auto comprobarHuellas = [&]() -> MapaTextos {
    const auto huellas = cliente().cambios("", ambos, false).expedientes;
    if (!huellas) {
      ADD_FAILURE() << "sin huellas";
      return {};
    }
    EXPECT_EQ(huellas->algoritmo, HuellaExpedientes::kAlgoritmo);
    for (const auto s : ambos) {
      const std::string sistema(codigo(s));
      EXPECT_EQ(huellas->huellas.at(sistema), HuellaExpedientes::de(cliente().arbolCompleto(sistema))) << sistema;
    }
    return huellas->huellas;
  };
  const auto antes = comprobarHuellas();
  firma.renombrarExpediente(1002, "Sucesión de Martínez  (cerrado)");
  // 2002 is the only "reclamacion" expedient, so once it is hidden that system's fingerprint must
  // equal the fingerprint of an empty list.
  firma.ocultarExpediente(2002);
  const auto despues = comprobarHuellas();
  EXPECT_NE(antes.at("orvel"), despues.at("orvel"));
  EXPECT_NE(antes.at("reclamacion"), despues.at("reclamacion"));
  EXPECT_EQ(despues.at("reclamacion"), HuellaExpedientes::de({}));
}

// A wait from position 0 returns at once at the firm's position, and a wait from the current
// position ends after the 300 ms limit without waking.
TEST_F(ApiContraServicio, EsperaDespiertaConUnCambioYTerminaSola) {
  ajustar([](auto& a) { a.esperaMaxima = 300ms; });
  const auto en = cliente().esperar(0);
  EXPECT_TRUE(en.despertar);
  EXPECT_EQ(en.en, firma.posicion());

  const auto quieta = cliente().esperar(en.en);
  EXPECT_FALSE(quieta.despertar);
  EXPECT_EQ(quieta.en, en.en);

  ajustar([](auto& a) { a.esperaMaxima = 10s; });
  // The wait runs on another thread; `esperarRetenidas(1)` blocks until the service holds it, so
  // the new document arrives while the wait is pending and must advance the position by exactly
  // one.
  auto espera = std::async(std::launch::async, [&] { return cliente().esperar(en.en); });
  ASSERT_TRUE(firma.esperarRetenidas(1));
  firma.agregarDocumentoPersonal("nuevo.txt", "n");
  ASSERT_EQ(espera.wait_for(5s), std::future_status::ready);
  const auto despierta = espera.get();
  EXPECT_TRUE(despierta.despertar);
  EXPECT_EQ(despierta.en, en.en + 1);
}

// The direct upload makes three requests in all; the PUT to storage must carry neither credentials
// nor the contract version header.
TEST_F(ApiContraServicio, SubidaDirectaLlegaYElMismoArchivoYaEstaConfirmado) {
  const std::string contenido = bytesDePrueba(20'000);
  const fs::path f = archivo("Acta de audiencia – Núñez.pdf", contenido);
  const Id id =
      cliente().subirNuevoDirecto("Acta de audiencia – Núñez.pdf", 1001, f, "application/pdf", std::nullopt, "acta");
  EXPECT_EQ(metodosYRutas().size(), 3u);
  for (const auto& s : servicio.doble.solicitudes()) {
    if (s.metodo == "PUT") {
      EXPECT_FALSE(s.cabecera("Authorization")) << "el almacenamiento no recibe credenciales";
      EXPECT_FALSE(s.cabecera(ApiCliente::kCabeceraVersion)) << "ni la versión del contrato";
    }
  }
  const auto guardado = firma.documento(id);
  ASSERT_TRUE(guardado);
  EXPECT_EQ(guardado->nombre, "Acta de audiencia – Núñez.pdf");
  EXPECT_EQ(guardado->radicado, 1001);
  const fs::path bajada = servicio.entorno.raiz() / "bajada.pdf";
  cliente().descargar(id, guardado->nombre, bajada);
  EXPECT_EQ(plataforma::leerArchivo(bajada), contenido);

  // The same creation tried again: the same key, already confirmed, nothing sent to the storage.
  servicio.doble.olvidarSolicitudes();
  EXPECT_EQ(
      cliente().subirNuevoDirecto("Acta de audiencia – Núñez.pdf", 1001, f, "application/pdf", std::nullopt, "acta"),
      id);
  EXPECT_EQ(metodosYRutas(), std::vector<std::string>{"POST /api/drive/sync/subir/iniciar"});

  // New content for the document, then the same again.
  const std::string nuevo = bytesDePrueba(9'000, 7);
  // A later modification time than the first file, so this is new content for the same document.
  const fs::path g = archivo("edicion.pdf", nuevo, 1'700'000'100);
  cliente().subirEdicionDirecta(id, g, "application/pdf", "v1");
  EXPECT_EQ(firma.documento(id)->contenido, nuevo);
  EXPECT_EQ(firma.documento(id)->version, 2);
  servicio.doble.olvidarSolicitudes();
  // The same file with the same key "v1" is recognised after the announcement alone, and the
  // version stays at 2.
  cliente().subirEdicionDirecta(id, g, "application/pdf", "v1");
  EXPECT_EQ(metodosYRutas(), std::vector<std::string>{"POST /api/drive/sync/subir/edicion/" + std::to_string(id) +
                                                      "/iniciar"});
  EXPECT_EQ(firma.documento(id)->version, 2);
}

TEST_F(ApiContraServicio, ElMismoArchivoEnDosCarpetasSonDosDocumentos) {
  // One file (same name, size and time) copied into two folders of one
  // expedient: new files go to the top level and are then moved, as the
  // provider does. The second copy is not the first one again.
  const Id a = firma.agregarCarpeta("A", 1001);
  const Id b = firma.agregarCarpeta("B", 1001);
  const fs::path f = archivo("Poder.pdf", bytesDePrueba(4'000));
  const Id enA = cliente().subirNuevoDirecto("Poder.pdf", 1001, f, "application/pdf", a, "copia-a");
  cliente().mover(enA, a);
  // A different key and a different target folder make a second document, although name, size and
  // time are the same.
  const Id enB = cliente().subirNuevoDirecto("Poder.pdf", 1001, f, "application/pdf", b, "copia-b");
  EXPECT_NE(enB, enA);
  cliente().mover(enB, b);
  EXPECT_EQ(firma.documento(enA)->carpetaId, a);
  EXPECT_EQ(firma.documento(enB)->carpetaId, b);
  // The same copy tried again is still recognised.
  EXPECT_EQ(cliente().subirNuevoDirecto("Poder.pdf", 1001, f, "application/pdf", b, "copia-b"), enB);
}

// Both saves are 7 bytes with the same time and key "v1", yet their content differs, so each one
// lands: the version goes 1, 2, 3. Compare the repeated edit above, where identical content made
// the second save a no-op.
TEST_F(ApiContraServicio, DosGuardadosDelMismoTamanoEnUnSegundoLleganLosDos) {
  const Id id = documento("Memorial.txt", 1001);
  cliente().subirEdicionDirecta(id, archivo("edicion.txt", "primera", 1'700'000'500), "text/plain", "v1");
  EXPECT_EQ(firma.documento(id)->contenido, "primera");
  cliente().subirEdicionDirecta(id, archivo("edicion.txt", "segunda", 1'700'000'500), "text/plain", "v1");
  EXPECT_EQ(firma.documento(id)->contenido, "segunda");
  EXPECT_EQ(firma.documento(id)->version, 3);
}

TEST_F(ApiContraServicio, ArchivoCambiadoDuranteLaSubidaEsRechazadoYCancelado) {
  const fs::path f = archivo("borrador.txt", bytesDePrueba(5'000));
  // The file changes after the client announced it, as a user still editing it would.
  servicio.doble.agregarManejador([f](const pruebas::SolicitudGrabada& s) -> std::optional<pruebas::Respuesta> {
    if (s.ruta == "/api/drive/sync/subir/iniciar") std::ofstream(f, std::ios::binary) << bytesDePrueba(5'000, 3);
    return std::nullopt;
  });
  const auto e = errorDe(
      [&] { cliente().subirNuevoDirecto("borrador.txt", std::nullopt, f, std::nullopt, std::nullopt, "n"); });
  EXPECT_EQ(e, ApiError::rechazo(403, "BadDigest", "El almacenamiento rechazó el archivo"));
  const auto vistas = metodosYRutas();
  ASSERT_EQ(vistas.size(), 3u);
  EXPECT_TRUE(vistas[1].starts_with("PUT /almacen/"));
  // The upload id is read from the storage path, and the client must cancel that same upload with
  // DELETE.
  const Id subida = std::stoll(vistas[1].substr(std::string("PUT /almacen/").size()));
  EXPECT_EQ(vistas[2], "DELETE /api/drive/sync/subir/" + std::to_string(subida));
  EXPECT_TRUE(firma.subida(subida)->cancelada);
  EXPECT_TRUE(cliente().misDocumentos().documentos.empty());
}

TEST_F(ApiContraServicio, NombresConEspaciosYAcentosIdaYVuelta) {
  const std::vector<std::string> nombres = {"Informe final.pdf", "Resolución nº 5 – copia.txt",
                                            "a+b&c=d #1?.txt", "100% listo;v2.txt"};
  // Names with spaces, accents, '+', '&', '=', '#', '?' and '%' must survive the upload, the
  // download path and a rename unchanged.
  for (const auto& nombre : nombres) {
    SCOPED_TRACE(nombre);
    const std::string contenido = "contenido de " + nombre;
    servicio.doble.olvidarSolicitudes();
    const auto cuerpo = cliente().subirNuevo(nombre, 1001, archivo("subida.bin", contenido), "text/plain");
    // `subirNuevo` returns the raw response body, so the id is taken from documento.id.
    const Id id = boost::json::parse(cuerpo).as_object().at("documento").as_object().at("id").as_int64();
    EXPECT_EQ(firma.documento(id)->nombre, nombre);
    EXPECT_EQ(firma.documento(id)->contenido, contenido);

    const fs::path bajada = servicio.entorno.raiz() / "bajada.bin";
    cliente().descargar(id, nombre, bajada);
    EXPECT_EQ(plataforma::leerArchivo(bajada), contenido);
    EXPECT_EQ(servicio.doble.solicitudes().back().ruta,
              "/api/drive/webdav/doc/" + std::to_string(id) + "/" + nombre);

    cliente().renombrar(id, "otro " + nombre);
    EXPECT_EQ(cliente().documento(id).nombre, "otro " + nombre);
  }
}

TEST_F(ApiContraServicio, ElNombreEsUnSoloSegmentoDeLaRuta) {
  // Names come from the service and from colleagues: whatever they hold, the
  // download and the edit go to the document's own address and nowhere else.
  struct Caso {
    std::string nombre;
    std::string segmento;  // as it travels
  };
  // Each name must travel as one path segment: '/' becomes %2F, a bare "." or ".." is escaped so
  // it is not read as a path step, and "..." is sent as it is.
  const std::vector<Caso> casos = {
      {"a/b", "a%2Fb"},
      {"..", "%2E%2E"},
      {"../../sync/doc/9/renombrar", "..%2F..%2Fsync%2Fdoc%2F9%2Frenombrar"},
      {".", "%2E"},
      {"...", "..."},
      {"./x", ".%2Fx"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    const Id id = documento(c.nombre, 1001);
    const std::string ruta = "/api/drive/webdav/doc/" + std::to_string(id) + "/";
    servicio.doble.olvidarSolicitudes();

    const fs::path bajada = servicio.entorno.raiz() / "bajada.bin";
    cliente().descargar(id, c.nombre, bajada);
    EXPECT_EQ(plataforma::leerArchivo(bajada), "x");
    cliente().subirEdicion(id, c.nombre, archivo("edicion.bin", "nuevo " + c.nombre), "text/plain");
    EXPECT_EQ(firma.documento(id)->contenido, "nuevo " + c.nombre);
    EXPECT_EQ(firma.documento(id)->nombre, c.nombre);

    const auto grabadas = servicio.doble.solicitudes();
    // Two requests, the download and the edit, both of which must target this document's own
    // segment.
    ASSERT_EQ(grabadas.size(), 2u);
    for (const auto& s : grabadas) {
      // The encoded path is compared after upper-casing its escapes, and the decoded path must
      // equal the prefix plus the original name.
      EXPECT_EQ(escapesEnMayusculas(s.rutaCodificada), ruta + c.segmento) << s.metodo;
      EXPECT_EQ(s.ruta, ruta + c.nombre) << s.metodo;
    }
  }
}

TEST_F(ApiContraServicio, CarpetasSeCreanRenombranYMueven) {
  const auto pruebas = cliente().crearCarpeta("Pruebas nuevas", 1001, std::nullopt);
  EXPECT_EQ(pruebas.radicado, 1001);
  EXPECT_EQ(pruebas.ruta, "Pruebas nuevas");
  // A subfolder inherits its parent's expedient 1001 even though none is passed.
  const auto sub = cliente().crearCarpeta("Peritajes", std::nullopt, pruebas.id);
  EXPECT_EQ(sub.parentId, pruebas.id);
  EXPECT_EQ(sub.radicado, 1001);
  EXPECT_EQ(sub.ruta, "Pruebas nuevas/Peritajes");
  EXPECT_EQ(sub.rutaPadre, "Pruebas nuevas");
  const auto hermana = cliente().crearCarpeta("Testigos", std::nullopt, pruebas.id);
  // A second "Testigos" under the same parent is refused with HTTP 422, while a duplicate name on
  // rename comes back as a rejection with code "duplicado" and a message that names the clashing
  // folder.
  EXPECT_EQ(errorDe([&] { cliente().crearCarpeta("Testigos", std::nullopt, pruebas.id); }), ApiError::http(422));

  cliente().renombrarCarpeta(sub.id, "Peritajes 2025");
  EXPECT_EQ(firma.rutaDe(sub.id), "Pruebas nuevas/Peritajes 2025");
  const auto duplicado = errorDe([&] { cliente().renombrarCarpeta(hermana.id, "Peritajes 2025"); });
  EXPECT_EQ(duplicado.caso(), ApiError::Caso::rechazo);
  EXPECT_EQ(duplicado.status(), 422);
  EXPECT_EQ(duplicado.codigo(), "duplicado");
  EXPECT_TRUE(duplicado.mensaje() && duplicado.mensaje()->find("Peritajes 2025") != std::string::npos);

  const Id doc = documento("dictamen.pdf", 1001);
  cliente().mover(doc, sub.id);
  EXPECT_EQ(firma.documento(doc)->carpetaId, sub.id);
  EXPECT_EQ(cliente().documento(doc).carpeta, "Pruebas nuevas/Peritajes 2025");
  // Passing no folder moves the document back to the expedient's top level.
  cliente().mover(doc, std::nullopt);
  EXPECT_EQ(firma.documento(doc)->carpetaId, std::nullopt);

  // Moves the subfolder to the expedient's top level under a new name; the firm records the body
  // exactly as sent.
  const std::string cuerpo = MovimientoCarpeta::cuerpo(1001, std::nullopt, "Peritajes sueltos");
  cliente().moverCarpeta(sub.id, cuerpo);
  EXPECT_EQ(firma.movimientosCarpeta(), (std::vector<std::pair<Id, std::string>>{{sub.id, cuerpo}}));
  EXPECT_EQ(firma.carpeta(sub.id)->parentId, std::nullopt);
  EXPECT_EQ(firma.rutaDe(sub.id), "Peritajes sueltos");
  // Moving a folder into itself is refused as a rejection with code "ciclo".
  const auto dentro = errorDe([&] { cliente().moverCarpeta(pruebas.id, MovimientoCarpeta::cuerpo(1001, pruebas.id, {})); });
  EXPECT_EQ(dentro.caso(), ApiError::Caso::rechazo);
  EXPECT_EQ(dentro.codigo(), "ciclo");

  // The feed reports the folders as they are now.
  const auto cambios = cliente().cambios("", {Sistema::orvel}, false);
  ASSERT_TRUE(cambios.carpetasCambios);
  std::map<Id, CarpetaSync> carpetas;
  for (const auto& c : *cambios.carpetasCambios) carpetas[c.id] = c;
  EXPECT_EQ(carpetas.at(sub.id).ruta, "Peritajes sueltos");
  EXPECT_EQ(carpetas.at(sub.id).parentId, std::nullopt);
  EXPECT_EQ(carpetas.at(hermana.id).ruta, "Pruebas nuevas/Testigos");
}

}  // namespace
}  // namespace quorvia
