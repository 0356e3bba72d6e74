// The local tree without the service: loading and ignoring files, the owner
// key, throttled and failed saves, the per-expedient indices and the change
// bookkeeping.
#include "Extension/ArbolLocal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "Compartido/ExpedientesHuella.h"
#include "apoyo/entorno_temporal.h"
#include "apoyo/reloj_manual.h"
#include "arbol_apoyo.h"
#include "plataforma/registro.h"

namespace quorvia {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using pruebas::carpeta;
using pruebas::doc;
using pruebas::DuenioCambiante;
using pruebas::escribirInstantanea;
using pruebas::expediente;
using pruebas::instantaneaCon;
using pruebas::leerInstantanea;

constexpr const char* kDuenio = "https://acme.localhost:1|ana@acme.test";

std::vector<Entero> ids(const std::vector<DocumentoSync>& documentos) {
  std::vector<Entero> r;
  for (const auto& d : documentos) r.push_back(d.id);
  return r;
}
std::vector<Entero> ids(const std::vector<CarpetaSync>& carpetas) {
  std::vector<Entero> r;
  for (const auto& c : carpetas) r.push_back(c.id);
  return r;
}

class ArbolLocalPrueba : public ::testing::Test {
 protected:
  std::unique_ptr<ArbolLocal> nuevo() {
    return std::make_unique<ArbolLocal>(archivo, duenio.funcion(), reloj, estadoRaiz);
  }
  std::string crudo() const { return plataforma::leerArchivo(archivo).value_or("(sin archivo)"); }
  void escribirCrudo(const std::string& texto) {
    fs::create_directories(archivo.parent_path());
    std::ofstream(archivo, std::ios::binary) << texto;
  }

  pruebas::EntornoTemporal entorno;
  pruebas::RelojManual reloj;
  EstadoRaiz estadoRaiz{reloj};
  DuenioCambiante duenio{kDuenio};
  fs::path archivo = entorno.raiz() / "soporte" / "OrvelDrive" / "arbol-v1.json";
  plataforma::RegistroEnMemoria registro;
};

TEST_F(ArbolLocalPrueba, ArchivoPorDefectoYDuenioActual) {
  EXPECT_EQ(ArbolLocal::archivoPorDefecto(),
            entorno.raiz() / "datos/quorvia/extension/OrvelDrive/arbol-v1.json");
  // Without a session both halves are empty.
  EXPECT_EQ(ArbolLocal::duenioActual(), "|");
}

TEST_F(ArbolLocalPrueba, LeeElArchivoUnaSolaVez) {
  escribirInstantanea(archivo, instantaneaCon(kDuenio, {expediente(7)}, {}, {doc(1, 7)}));
  auto arbol = nuevo();
  EXPECT_EQ(arbol->conocidos("orvel"), std::set<Entero>{7});
  EXPECT_TRUE(arbol->estado().cargadaDeDisco);
  // Later changes to the file are not read again by this process.
  escribirInstantanea(archivo, instantaneaCon(kDuenio, {expediente(8)}, {}, {}));
  EXPECT_EQ(arbol->conocidos("orvel"), std::set<Entero>{7});
}

// Every file that is not a whole snapshot of this owner in format 1 is left
// alone at load, and the first forced save replaces it.
TEST_F(ArbolLocalPrueba, ArchivosQueNoSirvenSeIgnoranYSeReemplazan) {
  const std::string bueno =
      codificarInstantanea(instantaneaCon(kDuenio, {expediente(7)}, {carpeta(3, 7)}, {doc(5, 7)}));
  auto sustituir = [&](const std::string& de, const std::string& por) {
    std::string texto = bueno;
    const auto donde = texto.find(de);
    EXPECT_NE(donde, std::string::npos) << de;
    return texto.replace(donde, de.size(), por);
  };
  Instantanea otroFormato = instantaneaCon(kDuenio, {expediente(7)}, {}, {});
  otroFormato.formato = 2;
  const std::string profundo = std::string(100000, '[') + std::string(100000, ']');

  const std::vector<std::pair<std::string, std::string>> casos = {
      {"vacío", ""},
      {"cortado", bueno.substr(0, bueno.size() / 2)},
      {"no es JSON", "esto no es JSON"},
      {"otro formato", codificarInstantanea(otroFormato)},
      {"otro dueño",
       codificarInstantanea(instantaneaCon("https://otra|b@c", {expediente(7)}, {}, {}))},
      {"miembro 12a", sustituir(R"("documentos":{"5")", R"("documentos":{"12a")")},
      {"número enorme", sustituir(R"({"id":5,)", R"({"id":9223372036854775808,)")},
      {"fracción por entero", sustituir(R"("formato":1)", R"("formato":1.5)")},
      {"falta una clave", sustituir(R"(,"personalesCargados":false)", "")},
      {"nulo requerido",
       sustituir(R"("duenio":")" + std::string(kDuenio) + "\"", R"("duenio":null)")},
      {"anidamiento profundo", profundo},
      {"anidamiento profundo dentro",
       sustituir(R"("formato":1)", R"("formato":1,"x":)" + profundo)},
  };
  for (const auto& [nombre, texto] : casos) {
    SCOPED_TRACE(nombre);
    escribirCrudo(texto);
    auto arbol = nuevo();
    arbol->cargarSiHaceFalta();
    EXPECT_EQ(arbol->copiaInstantanea(), std::nullopt);
    EXPECT_EQ(crudo(), texto) << "un archivo ignorado no se toca";
    arbol->registrarEmitidos("orvel", {{7, "Siete", "orvel"}}, {});
    const auto escrita = leerInstantanea(archivo);
    ASSERT_TRUE(escrita.has_value());
    EXPECT_EQ(escrita->emitidos, arbol->copiaInstantanea()->emitidos);
    EXPECT_EQ(escrita->duenio, kDuenio);
    EXPECT_EQ(escrita->formato, 1);
    EXPECT_EQ(escrita->documentos.size(), 0u);
  }
}

TEST_F(ArbolLocalPrueba, OtroDuenioDescartaLaInstantaneaYBorraElArchivo) {
  escribirInstantanea(archivo, instantaneaCon(kDuenio, {expediente(7)}, {}, {doc(1, 7)}));
  auto arbol = nuevo();
  EXPECT_EQ(arbol->conocidos("orvel"), std::set<Entero>{7});
  duenio.poner("https://acme.localhost:1|otra@acme.test");
  EXPECT_TRUE(arbol->conocidos("orvel").empty());
  EXPECT_EQ(arbol->copiaInstantanea(), std::nullopt);
  EXPECT_FALSE(fs::exists(archivo));
  // What the new owner does starts from an empty snapshot of their own.
  arbol->registrar({{9, "Nueve", "orvel"}});
  ASSERT_TRUE(arbol->copiaInstantanea());
  EXPECT_EQ(arbol->copiaInstantanea()->duenio, "https://acme.localhost:1|otra@acme.test");
  EXPECT_EQ(arbol->conocidos("orvel"), std::set<Entero>{9});
}

TEST_F(ArbolLocalPrueba, GuardaComoMuchoCadaSesentaSegundosSalvoForzado) {
  auto arbol = nuevo();
  arbol->registrar({{1, "Uno", "orvel"}});
  ASSERT_TRUE(leerInstantanea(archivo));
  EXPECT_EQ(leerInstantanea(archivo)->expedientes.size(), 1u);
  EXPECT_FALSE(arbol->estado().sucia);
  EXPECT_EQ(arbol->estado().guardadaEn, reloj.marca());

  reloj.avanzar(30s);
  arbol->registrar({{2, "Dos", "orvel"}});
  EXPECT_EQ(leerInstantanea(archivo)->expedientes.size(), 1u);
  EXPECT_TRUE(arbol->estado().sucia);

  // The system clock set an hour back does not hold the next save back.
  reloj.saltar(-1h);
  reloj.avanzar(29s);
  arbol->guardar(false);
  EXPECT_EQ(leerInstantanea(archivo)->expedientes.size(), 1u);
  reloj.avanzar(1s);
  arbol->guardar(false);
  EXPECT_EQ(leerInstantanea(archivo)->expedientes.size(), 2u);
  EXPECT_FALSE(arbol->estado().sucia);

  // A structural change is written at once.
  reloj.avanzar(1s);
  arbol->registrarEmitidos("orvel", {{3, "Tres", "orvel"}}, {});
  EXPECT_EQ(leerInstantanea(archivo)->emitidos, arbol->copiaInstantanea()->emitidos);
  EXPECT_EQ(arbol->estado().guardadaEn, reloj.marca());

  // The case files' names are the user's alone.
  struct stat datos {};
  ASSERT_EQ(::stat(archivo.c_str(), &datos), 0);
  EXPECT_EQ(datos.st_mode & 0777, 0600u);
}

TEST_F(ArbolLocalPrueba, GuardadoFallidoDejaLaInstantaneaSucia) {
  // The snapshot's directory cannot be created: a file stands where it would go.
  const fs::path estorbo = entorno.raiz() / "soporte";
  std::ofstream(estorbo) << "estorbo";
  auto arbol = nuevo();
  arbol->registrar({{1, "Uno", "orvel"}});
  EXPECT_TRUE(arbol->estado().sucia);
  EXPECT_EQ(arbol->estado().guardadaEn, ArbolLocal::Marca::min());
  const auto lineas = registro.textos("arbol");
  ASSERT_EQ(lineas.size(), 1u);
  EXPECT_TRUE(lineas[0].starts_with("no se pudo guardar la instantánea del árbol: ")) << lineas[0];
  EXPECT_EQ(registro.lineas()[0].nivel, plataforma::NivelRegistro::error);
  EXPECT_EQ(registro.lineas()[0].subsistema, "com.quorvia.desktop.drive");

  // Nothing new happened, but the next call writes what is still waiting.
  fs::remove(estorbo);
  arbol->guardar(false);
  EXPECT_FALSE(arbol->estado().sucia);
  EXPECT_EQ(leerInstantanea(archivo), arbol->copiaInstantanea());
}

TEST_F(ArbolLocalPrueba, SinArchivoTodoEnMemoria) {
  ArbolLocal arbol(std::nullopt, duenio.funcion(), reloj, estadoRaiz);
  arbol.registrarEmitidos("orvel", {{1, "Uno", "orvel"}}, {});
  arbol.guardar(true);
  EXPECT_EQ(arbol.conocidos("orvel"), std::set<Entero>{1});
  EXPECT_TRUE(arbol.estado().sucia);
  EXPECT_TRUE(registro.textos("arbol").empty());
}

TEST_F(ArbolLocalPrueba, TemporalesAbandonadosSeQuitanAlCargar) {
  fs::create_directories(archivo.parent_path());
  const fs::path abandonado = archivo.parent_path() / ".arbol-v1.json.Ab12Cd";
  const fs::path ajeno = archivo.parent_path() / ".otro.json.Ab12Cd";
  std::ofstream(abandonado) << "medio escrito";
  std::ofstream(ajeno) << "de otro";
  nuevo()->cargarSiHaceFalta();
  EXPECT_FALSE(fs::exists(abandonado));
  EXPECT_TRUE(fs::exists(ajeno));
}

TEST_F(ArbolLocalPrueba, RespuestaLocalDesdeLosIndices) {
  Instantanea n =
      instantaneaCon(kDuenio, {expediente(7)}, {carpeta(9, std::nullopt), carpeta(4, 7)},
                     {doc(3, 7), doc(1, 7), doc(10, std::nullopt), doc(2, 7), doc(6, 8)});
  n.expedientes[8] = expediente(8);  // known by name only
  escribirInstantanea(archivo, n);
  auto arbol = nuevo();

  const auto siete = arbol->respuestaLocal(7);
  ASSERT_TRUE(siete);
  EXPECT_TRUE(siete->success);
  EXPECT_EQ(siete->radicado, 7);
  EXPECT_EQ(siete->nombre, "Expediente de prueba 7");
  EXPECT_EQ(siete->sistema, "orvel");
  EXPECT_EQ(siete->secciones, std::vector<std::string>{"documentos"});
  EXPECT_EQ(ids(siete->documentos), (std::vector<Entero>{1, 2, 3}));
  EXPECT_EQ(ids(*siete->carpetas), std::vector<Entero>{4});
  EXPECT_TRUE(arbol->estado().indiceVigente);

  EXPECT_EQ(arbol->respuestaLocal(8), std::nullopt);
  EXPECT_EQ(arbol->respuestaLocal(0), std::nullopt);
  EXPECT_EQ(arbol->respuestaLocal(99), std::nullopt);

  // A change makes the indices stale; the next answer sees it.
  RespuestaCambios cambios;
  cambios.cursor = "c1";
  cambios.cambios = {doc(5, 7), doc(1, 7)};
  cambios.cambios[1].eliminado = true;
  arbol->aplicar(cambios);
  EXPECT_FALSE(arbol->estado().indiceVigente);
  EXPECT_EQ(ids(arbol->respuestaLocal(7)->documentos), (std::vector<Entero>{2, 3, 5}));

  // The user's own items sit under 0, answered as an expedient only when listed as one.
  n.expedientes[0] = expediente(0);
  n.expedientesCargados.insert(0);
  escribirInstantanea(archivo, n);
  const auto cero = nuevo()->respuestaLocal(0);
  ASSERT_TRUE(cero);
  EXPECT_EQ(ids(cero->documentos), std::vector<Entero>{10});
  EXPECT_EQ(ids(*cero->carpetas), std::vector<Entero>{9});
}

TEST_F(ArbolLocalPrueba, AplicarCambios) {
  // Nothing at all without a snapshot, not even the cursor.
  {
    auto arbol = nuevo();
    RespuestaCambios r;
    r.cursor = "c0";
    r.cambios = {doc(1, 7)};
    arbol->aplicar(r);
    EXPECT_EQ(arbol->copiaInstantanea(), std::nullopt);
    EXPECT_FALSE(fs::exists(archivo));
  }
  Instantanea n = instantaneaCon(kDuenio, {expediente(7)},
                                 {carpeta(4, 7), carpeta(9, std::nullopt)}, {doc(1, 7)});
  escribirInstantanea(archivo, n);
  auto arbol = nuevo();
  arbol->guardar(true);  // nothing dirty yet: no write, guardadaEn stays
  EXPECT_EQ(arbol->estado().guardadaEn, ArbolLocal::Marca::min());

  RespuestaCambios r;
  r.cursor = "2026-01-15T09:00:00.000Z";
  r.cambios = {doc(2, 8), doc(3, std::nullopt), doc(4, 7)};
  CarpetaSync borrada = carpeta(4, 7);
  borrada.eliminado = true;
  CarpetaSync nueva = carpeta(5, 7);
  CarpetaSync personal = carpeta(6, std::nullopt);
  r.carpetasCambios = std::vector<CarpetaSync>{borrada, nueva, personal};
  arbol->aplicar(r);
  auto ahora = arbol->copiaInstantanea();
  // Expedient 8 and the personal items are not held complete: dropped.
  EXPECT_EQ(ahora->documentos.size(), 2u);
  EXPECT_TRUE(ahora->documentos.contains(4));
  EXPECT_FALSE(ahora->carpetas.contains(4));
  EXPECT_TRUE(ahora->carpetas.contains(5));
  EXPECT_FALSE(ahora->carpetas.contains(6));
  EXPECT_EQ(ahora->cursorCambios, r.cursor);
  EXPECT_EQ(leerInstantanea(archivo), ahora) << "first change: written";

  // A document that moved to an expedient not held leaves the one it was in.
  RespuestaCambios mudanza;
  mudanza.cursor = "c1";
  mudanza.cambios = {doc(1, 8)};
  CarpetaSync mudada = carpeta(5, 8);
  mudanza.carpetasCambios = std::vector<CarpetaSync>{mudada};
  arbol->aplicar(mudanza);
  ahora = arbol->copiaInstantanea();
  EXPECT_EQ(ids(arbol->respuestaLocal(7)->documentos), std::vector<Entero>{4});
  EXPECT_TRUE(arbol->respuestaLocal(7)->carpetas->empty());
  EXPECT_FALSE(ahora->documentos.contains(1));

  // A change only to what is not held still moves the cursor and dirties the snapshot.
  reloj.avanzar(10s);
  RespuestaCambios ajeno;
  ajeno.cursor = "c2";
  ajeno.cambios = {doc(2, 8)};
  arbol->aplicar(ajeno);
  EXPECT_EQ(arbol->copiaInstantanea()->documentos, ahora->documentos);
  EXPECT_EQ(arbol->copiaInstantanea()->cursorCambios, "c2");
  EXPECT_TRUE(arbol->estado().sucia);

  // An empty feed dirties the snapshot only when the file is over an hour old.
  arbol->guardar(true);
  RespuestaCambios vacia;
  vacia.cursor = "c3";
  reloj.avanzar(3600s);
  arbol->aplicar(vacia);
  EXPECT_FALSE(arbol->estado().sucia);
  EXPECT_EQ(leerInstantanea(archivo)->cursorCambios, "c2");
  reloj.avanzar(1s);
  vacia.cursor = "c4";
  arbol->aplicar(vacia);
  EXPECT_EQ(leerInstantanea(archivo)->cursorCambios, "c4");

  // Once the user's own items are held, their changes apply.
  n = *arbol->copiaInstantanea();
  n.personalesCargados = true;
  escribirInstantanea(archivo, n);
  auto otro = nuevo();
  otro->aplicar(r);
  EXPECT_TRUE(otro->copiaInstantanea()->documentos.contains(3));
  EXPECT_TRUE(otro->copiaInstantanea()->carpetas.contains(6));
}

TEST_F(ArbolLocalPrueba, CursorParaDelta) {
  struct Caso {
    std::optional<std::string> propio;
    std::string anchor;
    std::string esperado;
  };
  const std::vector<Caso> casos = {
      {"2024-05-01T10:00:00.000Z", "2024-05-02T08:00:00.000Z", "2024-05-01T10:00:00.000Z"},
      {"2024-05-02T08:00:00.000Z", "2024-05-01T10:00:00.000Z", "2024-05-01T10:00:00.000Z"},
      {"2024-05-01T10:00:00.000Z", "no es una fecha", "no es una fecha"},
      {"no es una fecha", "2024-05-02T08:00:00.000Z", "2024-05-02T08:00:00.000Z"},
      {"2024-05-01T10:00:00.000Z", "2024-05-01T10:00:00.000Z", "2024-05-01T10:00:00.000Z"},
      // Without a fraction of a second it is not read as a date.
      {"2024-05-01T10:00:00Z", "2024-05-02T08:00:00.000Z", "2024-05-02T08:00:00.000Z"},
      // Compared as instants, not as texts.
      {"2024-05-01T12:00:00.000+05:00", "2024-05-01T08:00:00.000Z",
       "2024-05-01T12:00:00.000+05:00"},
      {std::nullopt, "2024-05-02T08:00:00.000Z", "2024-05-02T08:00:00.000Z"},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.propio.value_or("(ninguno)") + " / " + caso.anchor);
    Instantanea n = Instantanea::vacia(kDuenio);
    n.cursorCambios = caso.propio;
    escribirInstantanea(archivo, n);
    EXPECT_EQ(nuevo()->cursorParaDelta(caso.anchor), caso.esperado);
  }
  fs::remove(archivo);
  EXPECT_EQ(nuevo()->cursorParaDelta("2024-05-02T08:00:00.000Z"), "2024-05-02T08:00:00.000Z");
}

TEST_F(ArbolLocalPrueba, TomarBajasPersistidas) {
  Instantanea n = Instantanea::vacia(kDuenio);
  n.bajasPendientes = std::vector<std::string>{"exp-2", "doc-1"};
  escribirInstantanea(archivo, n);
  auto arbol = nuevo();
  const std::vector<std::string> bajas = {"doc-1", "exp-2"};
  EXPECT_EQ(arbol->tomarEliminadosPendientes(), bajas);
  EXPECT_TRUE(arbol->tomarEliminadosPendientes().empty());
  // Taken, they stay in the file until the taker confirms them: a process
  // that ends first leaves them to the next one.
  EXPECT_EQ(leerInstantanea(archivo)->bajasPendientes, n.bajasPendientes);
  EXPECT_EQ(nuevo()->tomarEliminadosPendientes(), bajas);
  arbol->confirmarEliminados(bajas);
  EXPECT_EQ(leerInstantanea(archivo)->bajasPendientes, std::nullopt);
  EXPECT_TRUE(arbol->tomarEliminadosPendientes().empty());
  EXPECT_TRUE(nuevo()->tomarEliminadosPendientes().empty());
}

TEST_F(ArbolLocalPrueba, RegistrarEmitidosYLectoresPorSistema) {
  Instantanea n = instantaneaCon(kDuenio, {expediente(7), expediente(8), expediente(9, "ORVEL")},
                                 {carpeta(4, 7), carpeta(5, std::nullopt)},
                                 {doc(1, 7), doc(2, 8), doc(3, std::nullopt)});
  n.expedientes[7].secciones = {"documentos", "actuaciones-judiciales"};
  escribirInstantanea(archivo, n);
  auto arbol = nuevo();
  EXPECT_EQ(arbol->huellaEmitida("orvel"), std::nullopt);
  EXPECT_EQ(arbol->emitidos("orvel"), std::nullopt);
  // Only the exact code counts.
  EXPECT_EQ(arbol->conocidos("orvel"), (std::set<Entero>{7, 8}));

  // An empty list still records its names and fingerprint.
  arbol->registrarEmitidos("reclamacion", {}, {});
  EXPECT_EQ(arbol->emitidos("reclamacion"), (std::map<Entero, std::string>{}));
  EXPECT_EQ(arbol->huellaEmitida("reclamacion"), HuellaExpedientes::de({}));
  EXPECT_EQ(arbol->huellaEmitida("orvel"), std::nullopt);

  reloj.avanzar(1s);
  const std::vector<ExpedienteSync> lista = {
      {7, "Siete viejo", "orvel"}, {150000, "Reclamo", std::nullopt}, {7, "Siete", "orvel"}};
  arbol->registrarEmitidos("orvel", lista, {8});
  EXPECT_EQ(arbol->emitidos("orvel"),
            (std::map<Entero, std::string>{{7, "Siete"}, {150000, "Reclamo"}}));
  EXPECT_EQ(arbol->huellaEmitida("orvel"), HuellaExpedientes::de(lista));
  const auto ahora = *arbol->copiaInstantanea();
  // The withdrawn expedient goes with everything it held; the rest stays.
  EXPECT_FALSE(ahora.expedientes.contains(8));
  EXPECT_FALSE(ahora.expedientesCargados.contains(8));
  EXPECT_FALSE(ahora.documentos.contains(2));
  EXPECT_TRUE(ahora.documentos.contains(1));
  EXPECT_TRUE(ahora.documentos.contains(3));
  EXPECT_EQ(ahora.carpetas.size(), 2u);
  // The names are registered: sections kept for a known expedient, defaulted for a new one.
  EXPECT_EQ(ahora.expedientes.at(7).nombre, "Siete");
  EXPECT_EQ(ahora.expedientes.at(7).secciones,
            (std::vector<std::string>{"documentos", "actuaciones-judiciales"}));
  EXPECT_EQ(ahora.expedientes.at(150000).sistema, "reclamacion");
  EXPECT_EQ(ahora.expedientes.at(150000).secciones,
            (std::vector<std::string>{"documentos", "actuaciones"}));
  EXPECT_FALSE(ahora.expedientesCargados.contains(150000));
  // The forced save wrote the bookkeeping; the names registered after it wait for the throttle.
  const auto escrita = leerInstantanea(archivo);
  EXPECT_EQ(escrita->huellas, ahora.huellas);
  EXPECT_EQ(escrita->expedientes.at(7).nombre, "Expediente de prueba 7");
  EXPECT_TRUE(arbol->estado().sucia);
}

}  // namespace
}  // namespace quorvia
