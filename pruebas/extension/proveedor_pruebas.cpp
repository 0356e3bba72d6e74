// The provider in-process against the service double, with private
// collaborators (tree, root state, folder memory, executor, signals).
#include "Extension/ProveedorArchivos.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Compartido/ApiError.h"
#include "Compartido/Ritmo429.h"
#include "Compartido/Sesion.h"
#include "Extension/AlmacenExtension.h"
#include "Extension/ArbolLocal.h"
#include "Extension/Enumeradores.h"
#include "Extension/EstadoRaiz.h"
#include "Extension/Identificadores.h"
#include "Extension/MemoriaCarpetas.h"
#include "Extension/Resolucion.h"
#include "apoyo/reloj_manual.h"
#include "compartido/entorno_servicio.h"
#include "conductor_proveedor.h"
#include "firma.h"
#include "plataforma/archivos.h"

namespace quorvia {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
namespace fs = std::filesystem;
namespace fp = plataforma::codigo_file_provider;
using pruebas::listar;
using pruebas::listarTodo;
using pruebas::pedirItem;
using pruebas::traerContenido;

// Runs the file provider in-process against a scripted HTTP service and checks what it returns.
// The fixture builds the provider's private collaborators (local tree, root state, folder memory,
// task executor and a signal recorder), places them in one shared environment, and hands that
// environment to init when a test calls crear(). Most tests first seed a firm with sembrar, then
// drive item lookup, deletion, listings and content fetches through the pruebas helpers. They
// check identifiers, names, error domains and codes, progress counts and the requests the service
// received. Teardown order matters: the provider is released and tareas drained before the manual
// clock is advanced to release pending folder-memory saves.
const std::string kRaiz(plataforma::kIdContenedorRaiz);

// Builds a scripted answer with a status and a body that defaults to empty, so respuesta(404) is a
// bare status with nothing in it.
pruebas::Respuesta respuesta(int estado, std::string cuerpo = "") {
  pruebas::Respuesta r;
  r.estado = estado;
  r.cuerpo = std::move(cuerpo);
  return r;
}

// Wraps a status and body as a Falla carrying that response, the form programar takes for routes
// that must fail.
pruebas::Falla falla(int estado, std::string cuerpo = "") {
  pruebas::Falla f;
  f.respuesta = respuesta(estado, std::move(cuerpo));
  return f;
}

using pruebas::documentoNuevo;
// Identifier of the working set: item lookup maps it to the root item, listing it yields nothing,
// and every deletion signals it.
const std::string kConjunto(plataforma::kIdConjuntoTrabajo);

// Each test gets a fresh tree, root state and folder memory, all bound to the same manual clock.
// The provider reaches them only through the EntornoProveedor built in the constructor.
class ProveedorPruebas : public ::testing::Test {
 protected:
  // The temporary directory exists before anything can fetch into it. The client is produced by a
  // lambda, so each call asks the service for a client behind the shared 429 gate. Signals are
  // recorded as "domain identifier" strings under cerrojo, because senalesVistas reads them while
  // tasks may still append.
  ProveedorPruebas() {
    fs::create_directories(temporal);
    auto e = std::make_shared<EntornoProveedor>();
    e->cliente = [this] { return servicio.cliente(compuerta); };
    e->arbol = &arbol;
    e->estado = &estado;
    e->memoria = memoria.get();
    e->tareas = &tareas;
    e->senalarEnumerador = [this](const plataforma::DominioArchivos& d, std::string_view id) {
      std::lock_guard bloqueo(cerrojo);
      senales.push_back(d.identifier + " " + std::string(id));
    };
    // The provider asks for the directory through this callback; archivosTemporales later inspects
    // what was left there.
    e->temporal = [this] { return temporal; };
    entorno = e;
  }

  // The provider is dropped and tareas drained first, so the provider has finished its work before
  // the clock is moved and tareasMemoria is drained.
  ~ProveedorPruebas() override {
    proveedor.reset();
    tareas.esperarTodas();
    // Folder-memory saves wait on the clock; every one is scheduled by now.
    reloj.avanzar(24h);
    tareasMemoria.esperarTodas();
  }

  // Creating it signals the root and starts warming the tree.
  ProveedorArchivos& crear() {
    // init receives the domain identifier, its display name, a boolean flag and the shared
    // environment. Draining tareas afterwards lets the root signal and the tree warm-up finish
    // before the test inspects anything.
    proveedor = ProveedorArchivos::init({"quorvia", "Quorvia Drive", true}, entorno);
    tareas.esperarTodas();
    return *proveedor;
  }

  // Returns a copy taken under the lock, so callers can compare sizes and the last entry without
  // racing the signal callback.
  std::vector<std::string> senalesVistas() {
    std::lock_guard bloqueo(cerrojo);
    return senales;
  }

  // Bare file names left in the temporary directory; the failed-fetch test expects this to be
  // empty.
  std::vector<std::string> archivosTemporales() const {
    std::vector<std::string> nombres;
    for (const auto& e : fs::directory_iterator(temporal)) nombres.push_back(e.path().filename());
    return nombres;
  }

  pruebas::Firma& firma() { return servicio.doble.firma(); }

  pruebas::EntornoServicio servicio;
  pruebas::RelojManual reloj;
  // The gate shares the manual clock, and its second argument is a lambda fixed at 0.0, so its
  // behaviour does not change between runs.
  Compuerta429 compuerta{reloj, [] { return 0.0; }};
  plataforma::Tareas tareasMemoria;
  // Folder memory saves through tareasMemoria and waits on reloj, which is why the destructor
  // advances the clock by a day before draining that executor.
  std::shared_ptr<MemoriaCarpetas> memoria =
      MemoriaCarpetas::crear(preferenciasExtension(), tareasMemoria, reloj);
  EstadoRaiz estado{reloj};
  // The tree starts with no initial value (nullopt), takes a fixed string from the lambda, and
  // uses the same clock and the root state it reports into.
  ArbolLocal arbol{std::nullopt, [] { return std::string("acme|ana"); }, reloj, estado};
  // Fetched files land here; the fixture constructor creates the directory.
  fs::path temporal = servicio.entorno.raiz() / "tmp";
  std::mutex cerrojo;
  std::vector<std::string> senales;
  // Set once in the constructor and passed to init by crear.
  std::shared_ptr<const EntornoProveedor> entorno;
  // Last: destroyed first, after waiting for every operation.
  plataforma::Tareas tareas;
  std::shared_ptr<ProveedorArchivos> proveedor;
};

// A small firm with one of everything the drive shows.
struct Sembrado {
  // Every id starts at 0 and is overwritten by sembrar with the value the firm returns when it
  // adds the record.
  pruebas::Id carpeta = 0, subcarpeta = 0, doc = 0, docEnCarpeta = 0, docActuacion = 0;
  pruebas::Id carpetaPersonal = 0, docPersonal = 0;
  pruebas::Id compartida = 0, docCompartido = 0, docEnSubcarpeta = 0;
};

// Adds expedient 120 under orvel and 150000 under reclamacion. It then adds a folder with a
// subfolder, documents in the base section, in the folder and in the judicial actions section, one
// personal folder and one personal document, and a share holding a top-level document and one
// under the "Informes" path. The contents are short strings whose byte lengths the fetch tests
// count: "FOTO" is 4 and "INFORME" is 7.
Sembrado sembrar(pruebas::Firma& f) {
  Sembrado s;
  f.agregarExpediente(120, "Pérez contra Gómez", "orvel");
  f.agregarExpediente(150000, "Reclamo", "reclamacion");
  s.carpeta = f.agregarCarpeta("Pruebas", 120);
  s.subcarpeta = f.agregarCarpeta("Peritajes", 120, s.carpeta);
  s.doc = f.agregarDocumento(documentoNuevo("demanda.pdf", "DEMANDA", 120));
  s.docEnCarpeta = f.agregarDocumento(documentoNuevo("foto.jpg", "FOTO", 120, s.carpeta));
  s.docActuacion = f.agregarDocumento(documentoNuevo("auto.pdf", "AUTO", 120, {}, "actuaciones-judiciales"));
  s.carpetaPersonal = f.agregarCarpetaPersonal("Mías");
  s.docPersonal = f.agregarDocumentoPersonal("nota.txt", "NOTA");
  s.compartida = f.agregarCompartida("De Luis", "luis@acme.test");
  s.docCompartido = f.agregarDocumentoCompartido(s.compartida, "", "acta.pdf", "ACTA");
  s.docEnSubcarpeta = f.agregarDocumentoCompartido(s.compartida, "Informes", "i.pdf", "INFORME");
  return s;
}

TEST_F(ProveedorPruebas, AlCrearseSenalaLaRaizYCargaElArbol) {
  sembrar(firma());
  crear();
  // Creation produces exactly one signal, the root of the quorvia domain. The snapshot carries a
  // completion time, so the tree was fully loaded once tareas drained.
  EXPECT_THAT(senalesVistas(), ElementsAre("quorvia " + kRaiz));
  ASSERT_TRUE(arbol.copiaInstantanea());
  EXPECT_TRUE(arbol.copiaInstantanea()->completadaEn);
}

TEST_F(ProveedorPruebas, SinSesionNoCargaNadaAlCrearse) {
  // With the session key erased before init, no request reaches the service and the tree keeps no
  // snapshot.
  Sesion::borrarClave();
  crear();
  EXPECT_TRUE(servicio.doble.solicitudes().empty());
  EXPECT_FALSE(arbol.copiaInstantanea());
}

// Every row of the lookup, in order: what each identifier resolves to.
TEST_F(ProveedorPruebas, CadaIdentificadorDaSuElementoOElErrorDeInexistente) {
  const Sembrado s = sembrar(firma());
  auto& p = crear();
  const std::string comp = std::to_string(s.compartida);
  const std::string sub = RutaCompartida::contenedor(s.compartida, "Informes");
  // esperado differs from id where the provider normalizes. For example, the working set resolves
  // to the root, and "exp-+120" resolves to "exp-120".
  struct Caso {
    std::string id;
    std::string esperado;  // the item's identifier, or "" for the no-such-item error
    std::string nombre;
  };
  // Covers malformed and boundary ids: an unknown or empty system, a non-numeric or empty
  // expedient number, a number far past 64-bit range, 9223372036854775808 (one past the largest
  // int64), a trailing space, a path, an embedded NUL, and ids pointing at the wrong owner or
  // share. Sections resolve without a service call, even for expedient 777, which does not exist.
  const std::vector<Caso> casos = {
      {kRaiz, kRaiz, "QUORVIA"},
      {kConjunto, kRaiz, "QUORVIA"},
      {"mis-documentos", "mis-documentos", "1. Mis documentos"},
      {"sistema-orvel", "sistema-orvel", "2. Procesos judiciales"},
      {"sistema-reclamacion", "sistema-reclamacion", "4. Reclamaciones"},
      {"sistema-otro", "", ""},
      {"sistema-", "", ""},
      {"exp-120", "exp-120", "120 Pérez contra Gómez"},
      {"exp-+120", "exp-120", "120 Pérez contra Gómez"},
      {"exp-abc", "", ""},
      {"exp-", "", ""},
      {"exp-999", "", ""},
      {"exp-99999999999999999999", "", ""},
      {"sec-120-actuaciones-judiciales", "sec-120-actuaciones-judiciales",
       "2. Actuaciones Judiciales"},
      {"sec-777-documentos", "sec-777-documentos", "1. Documentos"},  // no service call
      {"carp-120-" + std::to_string(s.carpeta), "carp-120-" + std::to_string(s.carpeta), "Pruebas"},
      {"carp-0-" + std::to_string(s.carpetaPersonal), "carp-0-" + std::to_string(s.carpetaPersonal),
       "Mías"},
      {"carp-0-" + std::to_string(s.carpeta), "", ""},  // not a personal folder
      {"carp-120-424242", "", ""},
      {"compartidas", "compartidas", "3. Carpetas compartidas"},
      {"comp-" + comp, "comp-" + comp, "De Luis"},
      {"comp-424242", "", ""},
      {sub, sub, "Informes"},
      {"compdoc-" + comp + "-" + std::to_string(s.docCompartido),
       "compdoc-" + comp + "-" + std::to_string(s.docCompartido), "acta.pdf"},
      {IdContenedor::deDocCompartido(s.compartida, s.docEnSubcarpeta, "Informes"),
       IdContenedor::deDocCompartido(s.compartida, s.docEnSubcarpeta, "Informes"), "i.pdf"},
      {"compdoc-" + comp + "-" + std::to_string(s.doc), "", ""},  // not in that share
      {"doc-" + std::to_string(s.doc), "doc-" + std::to_string(s.doc), "demanda.pdf"},
      {"doc-424242", "", ""},
      {"doc-9223372036854775808", "", ""},
      {"doc-1 ", "", ""},
      {"doc-../../listado", "", ""},
      {std::string("doc-1\0", 6), "", ""},
      {"", "", ""},
      {"otra-cosa", "", ""},
  };
  // Each lookup must call its handler exactly once, carrying either an item or the file-provider
  // domain's no-such-item error, never both.
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.id);
    const auto r = pedirItem(p, caso.id);
    EXPECT_EQ(r.llamadas, 1);
    if (caso.esperado.empty()) {
      EXPECT_FALSE(r.item);
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->dominio(), plataforma::kDominioFileProvider);
      EXPECT_EQ(r.error->codigo(), fp::elementoInexistente);
    } else {
      EXPECT_FALSE(r.error) << (r.error ? r.error->descripcion() : "");
      ASSERT_TRUE(r.item);
      EXPECT_EQ(r.item->itemIdentifier(), caso.esperado);
      EXPECT_EQ(r.item->filename(), caso.nombre);
    }
  }
  // Draining here keeps work scheduled by the first pass out of the progress checks below.
  tareas.esperarTodas();
  // The handler comes first, then the progress object is complete, on every path.
  for (const auto& caso : casos) {
    // Draining per case lets the progress check see whatever the lookup completes after its
    // handler has already answered.
    const auto r = pedirItem(p, caso.id);
    tareas.esperarTodas();
    ASSERT_TRUE(r.progreso);
    EXPECT_EQ(r.progreso->totalUnitCount(), 1);
    EXPECT_EQ(r.progreso->completedUnitCount(), 1) << caso.id;
  }
}

TEST_F(ProveedorPruebas, UnDocumentoEnCarpetaSeMuestraEnElla) {
  const Sembrado s = sembrar(firma());
  auto& p = crear();
  // The parent comes from the document's folder, not from its section "sec-120-documentos".
  const auto r = pedirItem(p, "doc-" + std::to_string(s.docEnCarpeta));
  ASSERT_TRUE(r.item);
  EXPECT_EQ(r.item->parentItemIdentifier(), "carp-120-" + std::to_string(s.carpeta));
  // A resolved server folder is remembered under its expedient.
  pedirItem(p, "carp-120-" + std::to_string(s.carpeta));
  // Asking the memory for the server folder id, with an empty second argument, gives back the
  // identifier just resolved.
  EXPECT_EQ(memoria->fantasma(s.carpeta, std::nullopt), "carp-120-" + std::to_string(s.carpeta));
}

TEST_F(ProveedorPruebas, SinSesionSoloResuelveLoQueNoPideAlServicio) {
  const Sembrado s = sembrar(firma());
  auto& p = crear();
  Sesion::borrarClave();
  servicio.doble.olvidarSolicitudes();
  // These ids are built from the identifier alone (static containers, systems, sections, share
  // subfolder paths), so they resolve without a session.
  for (const std::string& id : {kRaiz, std::string("mis-documentos"), std::string("compartidas"),
                                std::string("sistema-orvel"), std::string("sec-120-documentos"),
                                RutaCompartida::contenedor(s.compartida, "Informes")}) {
    const auto r = pedirItem(p, id);
    EXPECT_TRUE(r.item) << id;
  }
  // These need a server record, so without a session each one fails as not authenticated. Clearing
  // the request log first lets the final check prove nothing was sent.
  for (const std::string& id :
       {"doc-" + std::to_string(s.doc), std::string("exp-120"),
        "carp-120-" + std::to_string(s.carpeta), "comp-" + std::to_string(s.compartida),
        "compdoc-" + std::to_string(s.compartida) + "-" + std::to_string(s.docCompartido)}) {
    const auto r = pedirItem(p, id);
    ASSERT_TRUE(r.error) << id;
    EXPECT_EQ(r.error->codigo(), fp::noAutenticado) << id;
  }
  EXPECT_TRUE(servicio.doble.solicitudes().empty());
}

TEST_F(ProveedorPruebas, SoloUn404DeHttpSeVuelveInexistente) {
  // Runs conReglaInexistente over a body that throws the given failure. It returns the platform
  // error when the failure was translated, or nullopt when the ApiError came through unchanged.
  const auto comoError = [](const ApiError& fallo) -> std::optional<plataforma::ErrorPlataforma> {
    try {
      conReglaInexistente([&]() -> int { throw fallo; });
    } catch (const plataforma::ErrorPlataforma& e) {
      return e;
    } catch (const ApiError& e) {
      // Anything left untranslated must be the same ApiError that was thrown.
      EXPECT_EQ(e, fallo);
      return std::nullopt;
    }
    return std::nullopt;
  };
  const auto inexistente = comoError(ApiError::http(404));
  ASSERT_TRUE(inexistente);
  EXPECT_EQ(inexistente->codigo(), fp::elementoInexistente);
  // A service rejection carrying 404 with an error code, a 500, and a missing session all pass
  // through untouched; only a bare HTTP 404 is turned into elementoInexistente.
  EXPECT_FALSE(comoError(ApiError::rechazo(404, "noEncontrado", std::nullopt)));
  EXPECT_FALSE(comoError(ApiError::http(500)));
  EXPECT_FALSE(comoError(ApiError::sinSesion()));

  // Through the provider: a document the service answers with a plain 404.
  auto& p = crear();
  // Nothing is seeded in this test, so the scripted 404 is what the lookup of doc-77 meets.
  servicio.doble.programar("GET", "/api/drive/sync/doc/77", falla(404));
  const auto r = pedirItem(p, "doc-77");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->codigo(), fp::elementoInexistente);
  // Any other failure is translated as what it is.
  servicio.doble.programar("GET", "/api/drive/sync/doc/78", falla(500));
  const auto r500 = pedirItem(p, "doc-78");
  ASSERT_TRUE(r500.error);
  EXPECT_EQ(r500.error->codigo(), fp::servidorInalcanzable);
}

TEST_F(ProveedorPruebas, BorrarSeRechazaEnElActoYSenalaElConjuntoDeTrabajo) {
  const Sembrado s = sembrar(firma());
  auto& p = crear();
  servicio.doble.olvidarSolicitudes();
  // Covers a document, a folder, a system folder and an id that resolves to nothing; all are
  // refused the same way.
  for (const std::string& id :
       {"doc-" + std::to_string(s.doc), "carp-120-" + std::to_string(s.carpeta),
        std::string("sistema-orvel"), std::string("nada-de-esto")}) {
    SCOPED_TRACE(id);
    const auto antes = senalesVistas().size();
    int llamadas = 0;
    std::optional<plataforma::ErrorPlataforma> error;
    // Neither the version pair nor the recursive option changes the outcome. The handler runs
    // before deleteItem returns, with the Cocoa not-supported error, and the progress is left at 0
    // of 1.
    const auto progreso = p.deleteItem(id, {"v1", "v1"}, plataforma::opciones::recursive,
                                       [&](std::optional<plataforma::ErrorPlataforma> e) {
                                         ++llamadas;
                                         error = std::move(e);
                                       });
    // Already answered when the call returns.
    EXPECT_EQ(llamadas, 1);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->dominio(), plataforma::kDominioCocoa);
    EXPECT_EQ(error->codigo(), plataforma::codigo_cocoa::noSoportado);
    EXPECT_THAT(senalesVistas().size(), antes + 1);
    EXPECT_EQ(senalesVistas().back(), "quorvia " + kConjunto);
    EXPECT_EQ(progreso->totalUnitCount(), 1);
    EXPECT_EQ(progreso->completedUnitCount(), 0);
  }
  // Draining before checking the log shows that no request was scheduled later either.
  tareas.esperarTodas();
  EXPECT_TRUE(servicio.doble.solicitudes().empty());
}

// --- Listings ---

TEST_F(ProveedorPruebas, CadaContenedorListaLoSuyo) {
  const Sembrado s = sembrar(firma());
  auto& p = crear();
  const std::string c = "carp-120-" + std::to_string(s.carpeta);
  const std::string sc = "carp-120-" + std::to_string(s.subcarpeta);
  const std::string comp = "comp-" + std::to_string(s.compartida);
  struct Caso {
    std::string contenedor;
    std::vector<std::string> ids;
  };
  // Order is part of what is checked: the root's children appear in a fixed order, and folders
  // precede documents. A missing folder, the working set and unknown ids list as empty rather than
  // failing.
  const std::vector<Caso> casos = {
      {kRaiz, {"mis-documentos", "sistema-orvel", "compartidas", "sistema-reclamacion"}},
      {"mis-documentos",
       {"carp-0-" + std::to_string(s.carpetaPersonal), "doc-" + std::to_string(s.docPersonal)}},
      {"exp-120",
       {"sec-120-documentos", "sec-120-actuaciones-judiciales",
        "sec-120-actuaciones-prejudiciales"}},
      {"sec-120-documentos", {c, "doc-" + std::to_string(s.doc)}},
      {"sec-120-actuaciones-judiciales", {"doc-" + std::to_string(s.docActuacion)}},
      {"sec-120-actuaciones-prejudiciales", {}},
      {c, {sc, "doc-" + std::to_string(s.docEnCarpeta)}},
      {sc, {}},
      {"carp-120-424242", {}},
      {"compartidas", {comp}},
      {comp,
       {RutaCompartida::contenedor(s.compartida, "Informes"),
        "compdoc-" + std::to_string(s.compartida) + "-" + std::to_string(s.docCompartido)}},
      {RutaCompartida::contenedor(s.compartida, "Informes"),
       {IdContenedor::deDocCompartido(s.compartida, s.docEnSubcarpeta, "Informes")}},
      {kConjunto, {}},
      {"sistema-otro", {}},
      {"exp-abc", {}},
      {"", {}},
  };
  // Each listing must enumerate once, finish once and report no further page; siguiente holds an
  // empty inner optional.
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.contenedor);
    const auto l = listar(p, caso.contenedor);
    EXPECT_FALSE(l.error) << (l.error ? l.error->descripcion() : "");
    EXPECT_EQ(l.didEnumerate, 1);
    EXPECT_EQ(l.finales, 1);
    ASSERT_TRUE(l.siguiente);
    EXPECT_FALSE(*l.siguiente);
    EXPECT_THAT(l.identificadores(), ElementsAreArray(caso.ids));
  }
  // Each item's parent is the container it was listed in.
  for (const std::string& contenedor : {c, std::string("sec-120-documentos"), comp}) {
    for (const auto& item : listar(p, contenedor).items) {
      EXPECT_EQ(item->parentItemIdentifier(), contenedor) << item->itemIdentifier();
    }
  }
  tareas.esperarTodas();
  // Listing the shares tells the root state.
  EXPECT_EQ(estado.compartidas(), true);
}

TEST_F(ProveedorPruebas, LasCarpetasYLosDocumentosDeUnLugarSeFiltranComoSeDebe) {
  // Answers given as they are, to reach the cases the service rarely produces.
  const std::string doc = R"({"id":%ID%,"nombre":"%N%","updatedAt":"2024-01-02T03:04:05.000Z",)"
                          R"("eliminado":%E%,"radicado":120%X%})";
  const auto documento = [&](int id, std::string nombre, bool eliminado, std::string extra) {
    std::string d = doc;
    d.replace(d.find("%ID%"), 4, std::to_string(id));
    d.replace(d.find("%N%"), 3, nombre);
    d.replace(d.find("%E%"), 3, eliminado ? "true" : "false");
    d.replace(d.find("%X%"), 3, extra);
    return d;
  };
  // The eight documents probe placement. 2 is deleted and dropped. 3 goes into A by path. 4 names
  // the unknown path Z and stays at the top. 5 has folder id 10 and path A, and the id wins. 6
  // names the missing folder 99 and is not shown. 7 goes to the actuaciones section. 8 names an
  // unknown section and stays in documentos. The "otra" section is not listed.
  const std::string cuerpo =
      R"({"success":true,"radicado":120,"nombre":"Caso","sistema":"orvel",)"
      R"("secciones":["documentos","otra","actuaciones"],)"
      R"("carpetas":[{"id":9,"nombre":"A","ruta":"A"},{"id":10,"nombre":"B","ruta":"A/B","parentId":9}],)"
      R"("documentos":[)" +
      documento(1, "suelto", false, "") + "," + documento(2, "borrado", true, "") + "," +
      documento(3, "por-ruta-en-A", false, R"(,"carpeta":"A")") + "," +
      documento(4, "ruta-sin-carpeta", false, R"(,"carpeta":"Z")") + "," +
      documento(5, "id-en-B-ruta-A", false, R"(,"carpetaId":10,"carpeta":"A")") + "," +
      documento(6, "id-perdido", false, R"(,"carpetaId":99)") + "," +
      documento(7, "actuacion", false, R"(,"seccion":"actuaciones")") + "," +
      documento(8, "seccion-rara", false, R"(,"seccion":"rara")") + "]}";
  servicio.doble.responder("GET", "/api/drive/sync/arbol/120", respuesta(200, cuerpo));
  // Without a full listing the tree asks the service for the expedient.
  servicio.doble.responder("GET", "/api/drive/sync/listado", respuesta(404));
  auto& p = crear();

  EXPECT_THAT(listar(p, "exp-120").identificadores(),
              ElementsAre("sec-120-documentos", "sec-120-actuaciones"));
  EXPECT_THAT(listar(p, "sec-120-documentos").nombres(),
              ElementsAre("A", "suelto", "ruta-sin-carpeta", "seccion-rara"));
  EXPECT_THAT(listar(p, "sec-120-actuaciones").nombres(), ElementsAre("actuacion"));
  EXPECT_THAT(listar(p, "carp-120-9").nombres(), ElementsAre("B", "por-ruta-en-A"));
  EXPECT_THAT(listar(p, "carp-120-10").nombres(), ElementsAre("id-en-B-ruta-A"));

  // The user's own documents: only the folder path decides what sits at the top.
  const auto personal = [&](int id, std::string nombre, bool eliminado, std::string extra) {
    std::string d = documento(id, std::move(nombre), eliminado, std::move(extra));
    d.replace(d.find(R"(,"radicado":120)"), 15, "");
    return d;
  };
  // Here solo-id, which has folder id 9 but no path, lists both at the top and inside A.
  // ruta-perdida names the unknown path Z and stays at the top only.
  servicio.doble.responder(
      "GET", "/api/drive/sync/arbol/mis-documentos",
      respuesta(200, R"({"success":true,"carpetas":[{"id":9,"nombre":"A","ruta":"A"},)"
                     R"({"id":10,"nombre":"B","ruta":"A/B","parentId":9}],"documentos":[)" +
                         personal(1, "suelto", false, "") + "," + personal(2, "borrado", true, "") +
                         "," + personal(3, "en-A", false, R"(,"carpeta":"A")") + "," +
                         personal(4, "ruta-perdida", false, R"(,"carpeta":"Z")") + "," +
                         personal(5, "solo-id", false, R"(,"carpetaId":9)") + "]}"));
  EXPECT_THAT(listar(p, "mis-documentos").nombres(),
              ElementsAre("A", "suelto", "ruta-perdida", "solo-id"));
  EXPECT_THAT(listar(p, "carp-0-9").nombres(), ElementsAre("B", "en-A", "solo-id"));
}

TEST_F(ProveedorPruebas, SinCarpetasTodoDocumentoPersonalVaArriba) {
  // With no folders in the answer, a document naming path X still lists at the top.
  servicio.doble.responder("GET", "/api/drive/sync/listado", respuesta(404));
  servicio.doble.responder(
      "GET", "/api/drive/sync/arbol/mis-documentos",
      respuesta(200, R"({"success":true,"documentos":[{"id":1,"nombre":"a","carpeta":"X",)"
                     R"("updatedAt":"2024-01-02T03:04:05.000Z","eliminado":false}]})"));
  auto& p = crear();
  EXPECT_THAT(listar(p, "mis-documentos").nombres(), ElementsAre("a"));
}

TEST_F(ProveedorPruebas, UnExpedienteSinSeccionesMuestraSoloDocumentos) {
  auto& p = crear();
  // A tree answer with no secciones member gives the expedient just its base section.
  servicio.doble.responder("GET", "/api/drive/sync/arbol/321",
                           respuesta(200, R"({"success":true,"documentos":[]})"));
  EXPECT_THAT(listar(p, "exp-321").nombres(), ElementsAre("1. Documentos"));
}

TEST_F(ProveedorPruebas, LasCarpetasDeSistemaVanPorPaginas) {
  auto& f = firma();
  // Five orvel expedients with a tree page of 2 force paging. The first request carries only the
  // system filter, and the marker is the offset of the next page, "2".
  for (int r = 1; r <= 5; ++r) f.agregarExpediente(r, "E" + std::to_string(r), "orvel");
  f.agregarExpediente(150001, "Reclamo", "reclamacion");
  auto ajustes = f.ajustes();
  ajustes.paginaArbol = 2;
  f.fijarAjustes(ajustes);
  auto& p = crear();
  servicio.doble.olvidarSolicitudes();

  const auto primera = listar(p, "sistema-orvel");
  ASSERT_TRUE(primera.siguiente && *primera.siguiente);
  EXPECT_EQ(**primera.siguiente, "2");
  const auto pedidas = servicio.doble.solicitudes();
  ASSERT_EQ(pedidas.size(), 1u);
  EXPECT_TRUE(pedidas[0].consulta == pruebas::Pares({{"sistema", "orvel"}}));

  // A page below zero is the first page, and the next one counts from there.
  servicio.doble.olvidarSolicitudes();
  // "-5" is treated as offset 0, so the names and the marker match the first page.
  const auto negativa = listar(p, "sistema-orvel", "-5");
  EXPECT_THAT(negativa.nombres(), ElementsAre("1 E1", "2 E2"));
  ASSERT_TRUE(negativa.siguiente && *negativa.siguiente);
  EXPECT_EQ(**negativa.siguiente, "2");

  // Following every page yields all five expedients in order, each parented to the system folder.
  const auto todo = listarTodo(p, "sistema-orvel");
  EXPECT_THAT(todo.nombres(), ElementsAre("1 E1", "2 E2", "3 E3", "4 E4", "5 E5"));
  for (const auto& item : todo.items) EXPECT_EQ(item->parentItemIdentifier(), "sistema-orvel");
}

TEST_F(ProveedorPruebas, ElMarcadorDePaginaSigueAlDesplazamientoPedido) {
  auto& p = crear();
  std::string expedientes;
  for (int i = 0; i < 50; ++i) {
    expedientes += std::string(i ? "," : "") + R"({"radicado":)" + std::to_string(1000 + i) +
                   R"(,"nombre":"X","sistema":"reclamacion"})";
  }
  // The page's own offset field is not what counts.
  servicio.doble.responder("GET", "/api/drive/sync/arbol",
                           respuesta(200, R"({"success":true,"total":500,"offset":7,"hayMas":true,)"
                                          R"("expedientes":[)" +
                                              expedientes + "]}"));
  const auto l = listar(p, "sistema-orvel", "100");
  ASSERT_TRUE(l.siguiente && *l.siguiente);
  EXPECT_EQ(**l.siguiente, "150");
  ASSERT_EQ(l.items.size(), 50u);
  // Each expedient's own system decides its parent.
  EXPECT_EQ(l.items[0]->parentItemIdentifier(), "sistema-reclamacion");
  // No room for another page past the largest offset: the listing ends there.
  const auto alFinal = listar(p, "sistema-orvel", "9223372036854775807");
  EXPECT_FALSE(alFinal.error);
  ASSERT_TRUE(alFinal.siguiente);
  EXPECT_FALSE(*alFinal.siguiente);

  servicio.doble.olvidarProgramas();
  // An empty page ends the listing even with hayMas true, since offset plus zero would ask for the
  // same page again.
  servicio.doble.responder(
      "GET", "/api/drive/sync/arbol",
      respuesta(200, R"({"success":true,"total":0,"hayMas":true,"expedientes":[]})"));
  const auto vacia = listar(p, "sistema-orvel", "100");
  ASSERT_TRUE(vacia.siguiente);
  EXPECT_FALSE(*vacia.siguiente);
}

TEST_F(ProveedorPruebas, LasCompartidasVanPorPaginasYSusSubcarpetasSoloEnLaPrimera) {
  auto& f = firma();
  // Three top documents plus one in Sub, paged by 2. The first page carries the Sub subfolder
  // ahead of d0 and d1; the second page holds only d2 and ends.
  const auto s = f.agregarCompartida("De Luis", "luis@acme.test");
  for (int i = 0; i < 3; ++i) f.agregarDocumentoCompartido(s, "", "d" + std::to_string(i), "x");
  f.agregarDocumentoCompartido(s, "Sub", "dentro", "x");
  auto ajustes = f.ajustes();
  ajustes.paginaCompartida = 2;
  f.fijarAjustes(ajustes);
  auto& p = crear();
  const std::string comp = "comp-" + std::to_string(s);
  const auto primera = listar(p, comp);
  EXPECT_THAT(primera.nombres(), ElementsAre("Sub", "d0", "d1"));
  ASSERT_TRUE(primera.siguiente && *primera.siguiente);
  EXPECT_EQ(**primera.siguiente, "2");
  const auto segunda = listar(p, comp, "2");
  EXPECT_THAT(segunda.nombres(), ElementsAre("d2"));
  ASSERT_TRUE(segunda.siguiente);
  EXPECT_FALSE(*segunda.siguiente);

  // Deleted documents still move the offset on.
  std::string documentos;
  for (int i = 0; i < 30; ++i) {
    documentos += std::string(i ? "," : "") + R"({"id":)" + std::to_string(500 + i) +
                  R"(,"nombre":"b","updatedAt":"2024-01-02T03:04:05.000Z","eliminado":true})";
  }
  // This page holds 30 deleted documents and a folder S. Asked at offset 30, nothing is shown (S
  // is left out off the first page), yet the marker still advances by all 30, to 60.
  servicio.doble.responder("GET", "/api/drive/sync/compartidas/" + std::to_string(s),
                           respuesta(200, R"({"success":true,"compartida":{"id":1,"nombre":"x"},)"
                                          R"("hayMas":true,"carpetas":[{"nombre":"S","ruta":"S"}],)"
                                          R"("documentos":[)" +
                                              documentos + "]}"));
  const auto borrados = listar(p, comp, "30");
  EXPECT_TRUE(borrados.items.empty());
  ASSERT_TRUE(borrados.siguiente && *borrados.siguiente);
  EXPECT_EQ(**borrados.siguiente, "60");
}

TEST_F(ProveedorPruebas, UnaCompartidaQueYaNoEstaDaInexistente) {
  auto& p = crear();
  // A share that no longer exists fails the listing without enumerating: didEnumerate stays 0
  // while the finish callback still runs once.
  const auto l = listar(p, "comp-424242");
  ASSERT_TRUE(l.error);
  EXPECT_EQ(l.error->codigo(), fp::elementoInexistente);
  EXPECT_EQ(l.didEnumerate, 0);
  EXPECT_EQ(l.finales, 1);
}

TEST_F(ProveedorPruebas, SinSesionTodoListadoFallaIncluidaLaRaiz) {
  sembrar(firma());
  auto& p = crear();
  Sesion::borrarClave();
  // Unlike item lookup, where static containers still resolve, every listing fails as not
  // authenticated without a session, even the root and the working set.
  for (const std::string& c : {kRaiz, std::string("mis-documentos"), std::string("exp-120"),
                               std::string("compartidas"), kConjunto}) {
    const auto l = listar(p, c);
    ASSERT_TRUE(l.error) << c;
    EXPECT_EQ(l.error->codigo(), fp::noAutenticado) << c;
    EXPECT_EQ(l.finales, 1);
  }
}

// --- Contents ---

TEST_F(ProveedorPruebas, TraerUnDocumentoDejaSuContenidoEnUnArchivoNuevo) {
  const Sembrado s = sembrar(firma());
  auto& p = crear();
  const std::string id = "doc-" + std::to_string(s.docEnCarpeta);
  // Fetching twice gives two distinct files in temporal, each named like an uppercase version-4
  // UUID, and both hold the stored bytes.
  const auto a = traerContenido(p, id);
  const auto b = traerContenido(p, id);
  for (const auto* r : {&a, &b}) {
    ASSERT_FALSE(r->error) << r->error->descripcion();
    ASSERT_TRUE(r->archivo);
    EXPECT_EQ(plataforma::leerArchivo(*r->archivo), "FOTO");
    EXPECT_EQ(r->archivo->parent_path(), temporal);
    EXPECT_TRUE(std::regex_match(
        r->archivo->filename().string(),
        std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")));
    ASSERT_TRUE(r->item);
    EXPECT_EQ(r->item->itemIdentifier(), id);
    EXPECT_EQ(r->item->parentItemIdentifier(), "carp-120-" + std::to_string(s.carpeta));
    // The progress counts the document's bytes, all of them by the handler.
    EXPECT_EQ(r->completadoAlLlamar, 4);
    EXPECT_EQ(r->progreso->totalUnitCount(), 4);
  }
  EXPECT_NE(*a.archivo, *b.archivo);

  // The current record, whatever version was asked for.
  firma().cambiarContenido(s.docEnCarpeta, "FOTO NUEVA");
  const auto c = traerContenido(p, id);
  ASSERT_TRUE(c.item);
  EXPECT_EQ(plataforma::leerArchivo(*c.archivo), "FOTO NUEVA");
  // After one content change, the returned item's content version starts with "v2-".
  EXPECT_EQ(c.item->itemVersion().contentVersion.substr(0, 3), "v2-");
}

TEST_F(ProveedorPruebas, UnaTraidaCuentaYMuestraLosBytesMientrasLlegan) {
  const Sembrado s = sembrar(firma());
  auto& p = crear();
  // 4 MiB of a repeating byte pattern, so a chunk written at the wrong offset would show up in the
  // comparison.
  std::string contenido(4 << 20, '\0');
  for (std::size_t i = 0; i < contenido.size(); ++i) contenido[i] = static_cast<char>(i * 7 % 251);
  firma().cambiarContenido(s.doc, contenido);
  // The double sends the first mebibyte and holds the rest until released.
  const std::int64_t mitad = 1 << 20;
  servicio.doble.pausarCuerpo(
      "GET", "/api/drive/webdav/doc/" + std::to_string(s.doc) + "/demanda.pdf", mitad);

  // The file as it fills, opened while it is reported (it moves later).
  std::mutex m;
  int visto = -1;
  std::int64_t parcial = 0, anunciado = 0;
  std::promise<std::optional<fs::path>> llegada;
  // The fourth argument reports the partial file. The first report opens a descriptor that
  // survives the later move, and each report records the bytes written so far and the total the
  // answer announced.
  const auto progreso = p.fetchContents(
      "doc-" + std::to_string(s.doc), std::nullopt,
      [&llegada](std::optional<fs::path> archivo, plataforma::ItemCompartido,
                 std::optional<plataforma::ErrorPlataforma>) { llegada.set_value(archivo); },
      [&](const fs::path& archivo, std::int64_t bytes, std::int64_t total) {
        std::lock_guard l(m);
        if (visto < 0) visto = ::open(archivo.c_str(), O_RDONLY | O_CLOEXEC);
        parcial = bytes;
        anunciado = total;
      });
  auto futuro = llegada.get_future();
  const auto limite = std::chrono::steady_clock::now() + pruebas::kPlazoRespuesta;
  auto mostrado = [&] {
    std::lock_guard l(m);
    return parcial;
  };
  // Polls, for at most kPlazoRespuesta, until both the progress object and the callback reach the
  // first mebibyte.
  while ((progreso->completedUnitCount() < mitad || mostrado() < mitad) &&
         std::chrono::steady_clock::now() < limite) {
    std::this_thread::sleep_for(5ms);
  }
  // Under way: what arrived of what the answer announced, and no answer yet;
  // the file shown holds those bytes already.
  EXPECT_EQ(progreso->completedUnitCount(), mitad);
  EXPECT_EQ(progreso->totalUnitCount(), static_cast<std::int64_t>(contenido.size()));
  EXPECT_EQ(futuro.wait_for(0s), std::future_status::timeout);
  {
    std::lock_guard l(m);
    EXPECT_EQ(parcial, mitad);
    EXPECT_EQ(anunciado, static_cast<std::int64_t>(contenido.size()));
  }
  ASSERT_GE(visto, 0);
  std::string primeros(mitad, '\0');
  // Reading through the early descriptor shows the first mebibyte already on disk while the
  // download is held.
  EXPECT_EQ(::pread(visto, primeros.data(), primeros.size(), 0), mitad);
  EXPECT_TRUE(primeros == contenido.substr(0, mitad));

  // Releasing the held remainder lets the download finish and the handler fire.
  servicio.doble.liberar();
  ASSERT_EQ(futuro.wait_for(pruebas::kPlazoRespuesta), std::future_status::ready);
  const auto archivo = futuro.get();
  tareas.esperarTodas();
  ASSERT_TRUE(archivo);
  EXPECT_EQ(plataforma::leerArchivo(*archivo), contenido);
  // The file handed over is the one shown.
  struct stat st1 {}, st2 {};
  ASSERT_EQ(::fstat(visto, &st1), 0);
  ASSERT_EQ(::stat(archivo->c_str(), &st2), 0);
  // The same inode means the delivered file is the one reported during the download, not a copy of
  // it.
  EXPECT_EQ(st1.st_ino, st2.st_ino);
  ::close(visto);
  EXPECT_EQ(progreso->completedUnitCount(), static_cast<std::int64_t>(contenido.size()));
  EXPECT_EQ(progreso->totalUnitCount(), static_cast<std::int64_t>(contenido.size()));
}

TEST_F(ProveedorPruebas, TraerUnDocumentoCompartidoDaSuElementoDeLaCompartida) {
  const Sembrado s = sembrar(firma());
  auto& p = crear();
  const std::string id = IdContenedor::deDocCompartido(s.compartida, s.docEnSubcarpeta, "Informes");
  const auto r = traerContenido(p, id);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(plataforma::leerArchivo(*r.archivo), "INFORME");
  ASSERT_TRUE(r.item);
  EXPECT_EQ(r.item->itemIdentifier(), id);
  EXPECT_EQ(r.item->parentItemIdentifier(), RutaCompartida::contenedor(s.compartida, "Informes"));
  // "INFORME" is 7 bytes, all counted by the time the handler runs.
  EXPECT_EQ(r.completadoAlLlamar, 7);
  EXPECT_EQ(r.progreso->totalUnitCount(), 7);

  // One step after another: record, download, then the share's listing.
  std::vector<std::string> rutas;
  for (const auto& pedida : servicio.doble.solicitudes()) rutas.push_back(pedida.ruta);
  // Starting at the record request skips the traffic from creation, so only this fetch's three
  // steps are compared.
  const auto desde = std::find(rutas.begin(), rutas.end(),
                               "/api/drive/sync/doc/" + std::to_string(s.docEnSubcarpeta));
  ASSERT_NE(desde, rutas.end());
  EXPECT_THAT(std::vector<std::string>(desde, rutas.end()),
              ElementsAre("/api/drive/sync/doc/" + std::to_string(s.docEnSubcarpeta),
                          "/api/drive/webdav/doc/" + std::to_string(s.docEnSubcarpeta) + "/i.pdf",
                          "/api/drive/sync/compartidas/" + std::to_string(s.compartida)));
}

TEST_F(ProveedorPruebas, UnaTraidaFallidaNoDejaNadaYTerminaSuProgreso) {
  const Sembrado s = sembrar(firma());
  auto& p = crear();
  struct Caso {
    std::string id;
    long codigo;
  };
  const std::string enCompartida =
      "compdoc-" + std::to_string(s.compartida) + "-" + std::to_string(s.docCompartido);
  // Only the content download of the seeded demanda fails, with a 500 and a partial body.
  servicio.doble.programar("GET", "/api/drive/webdav/doc/" + std::to_string(s.doc) + "/demanda.pdf",
                           falla(500, "a medias"));
  // Downloaded, but no longer listed in its share.
  servicio.doble.responder("GET", "/api/drive/sync/compartidas/" + std::to_string(s.compartida),
                           respuesta(200, R"({"success":true,"compartida":{"id":1,"nombre":"x"},)"
                                          R"("documentos":[]})"));
  // Containers and an unknown document give no-such-item, and the 500 becomes
  // servidorInalcanzable. The shared document downloads but is missing from its share's now-empty
  // listing, so it is no-such-item too.
  const std::vector<Caso> casos = {
      {"carp-120-" + std::to_string(s.carpeta), fp::elementoInexistente},
      {"sistema-orvel", fp::elementoInexistente},
      {kRaiz, fp::elementoInexistente},
      {"doc-424242", fp::elementoInexistente},
      {"doc-" + std::to_string(s.doc), fp::servidorInalcanzable},
      {enCompartida, fp::elementoInexistente},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.id);
    const auto r = traerContenido(p, caso.id);
    EXPECT_EQ(r.llamadas, 1);
    EXPECT_FALSE(r.archivo);
    EXPECT_FALSE(r.item);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->codigo(), caso.codigo);
    // Once the handler has run, the progress is complete on every path.
    tareas.esperarTodas();
    EXPECT_EQ(r.progreso->completedUnitCount(), r.progreso->totalUnitCount());
  }
  tareas.esperarTodas();
  // No failure may leave a temporary file behind, including the download that completed for the
  // shared document.
  EXPECT_TRUE(archivosTemporales().empty());

  // Erasing the key afterwards makes the same fetch fail as not authenticated.
  Sesion::borrarClave();
  const auto sinSesion = traerContenido(p, "doc-" + std::to_string(s.doc));
  ASSERT_TRUE(sinSesion.error);
  EXPECT_EQ(sinSesion.error->codigo(), fp::noAutenticado);
}

}  // namespace
}  // namespace quorvia
