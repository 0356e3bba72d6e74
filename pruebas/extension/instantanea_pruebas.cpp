/*
 * Tests the text form of an Instantanea: codificarInstantanea writes a snapshot as JSON and
 * decodificarInstantanea reads it back, so most tests encode, decode and compare with operator==.
 * rica fills every field with edge values for the round trip. con builds a minimal valid document
 * around a given "documentos" value and extra members. errorAlDecodificar turns a rejected text
 * into its failure description, so each bad input can be matched against part of its message.
 * Instants travel as seconds since 2001-01-01, kept to the millisecond.
 */
#include "Extension/Instantanea.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace quorvia {
namespace {

using namespace std::chrono;
using json::ErrorDecodificacion;

// Epoch of completadaEn on the wire; a stored number n decodes to k2001 plus n seconds.
constexpr auto k2001 = sys_days{year{2001} / 1 / 1};

// Every field set, with texts that need escaping and ids of every sign.
Instantanea rica() {
  Instantanea i = Instantanea::vacia("https://acme.quorvia.com/|ana@acme.co");
  // Encodes as 819000000.125, the seconds since k2001 with the milliseconds as a fraction, which
  // the round-trip test looks for.
  i.completadaEn = k2001 + seconds(819'000'000) + milliseconds(125);
  i.cursorCambios = "2026-01-15T09:00:00.000Z";
  i.expedientes[120001] = {
      120001, "Gómez contra \"Pérez\"", "orvel", {"documentos", "actuaciones"}};
  // A negative id checks that signed keys are written as "-3", and the name holds a newline, tab
  // and backslash that must be escaped.
  i.expedientes[-3] = {-3, "Reclamación\n\t\\ 1", "reclamacion", {}};
  i.carpetas[4] = {4, "Pruebas", "/Pruebas", "/", 1, 120001, false};
  // Every optional field is empty, so the encoded record has only id, nombre and ruta.
  i.carpetas[5] = {5, "Mías", "/Mías", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  DocumentoSync d;
  d.id = 900001;
  d.nombre = std::string("control\x01\x1f y nulo ") + '\0' + " fin.pdf";
  d.carpeta = "Pruebas";
  d.carpetaId = 4;
  d.categoria = "escritos";
  d.seccion = "documentos";
  // Size at the int64 maximum, which must round-trip exactly.
  d.tamano = 9'223'372'036'854'775'807;
  d.mimeType = "application/pdf";
  d.extensionArchivo = "pdf";
  // Written as -max - 1 because the literal 9223372036854775808 does not fit a signed 64-bit
  // value; this is the int64 minimum.
  d.version = -9'223'372'036'854'775'807 - 1;
  d.updatedAt = "2024-03-05T14:07:09.120Z";
  d.radicado = 120001;
  d.eliminado = true;
  d.contenedor = "exp-120001";
  d.compartida = UbicacionCompartida{12, "/a/b", "Compartida"};
  i.documentos[d.id] = d;
  // Only the members a record cannot omit are set, so every optional of a document is exercised as
  // absent.
  DocumentoSync minimo;
  minimo.id = 7;
  minimo.nombre = "mío.txt";
  minimo.updatedAt = "x";
  i.documentos[7] = minimo;
  // Zero is stored as an ordinary expediente id.
  i.expedientesCargados = {120001, -3, 0};
  i.personalesCargados = true;
  // An empty hash value must be written and read back, not dropped.
  i.huellas = MapaTextos{{"orvel", "h1"}, {"reclamacion", ""}};
  i.emitidos = std::map<std::string, std::map<Entero, std::string>>{
      {"orvel", {{120001, "120001 Gómez"}, {5, "5"}}}, {"reclamacion", {}}};
  i.bajasPendientes = std::vector<std::string>{"doc-120001-9", "carp-0-5"};
  return i;
}

// Returns the failure's description, or "(decodificó)" when decoding succeeds; that text contains
// none of the expected fragments, so the caller's check fails. Each ErrorDecodificacion must also
// carry code 4864.
std::string errorAlDecodificar(const std::string& texto) {
  try {
    decodificarInstantanea(texto);
  } catch (const ErrorDecodificacion& e) {
    EXPECT_EQ(e.codigo(), 4864);
    return e.descripcion();
  }
  return "(decodificó)";
}

// A minimal valid snapshot with `extra` spliced in before the closing brace
// and `documentos` as given.
std::string con(const std::string& documentos, const std::string& extra = "") {
  // The closing brace follows extra, so extra must start with a comma; in con("{}") the value of
  // "formato" sits at offset 11.
  return R"({"formato":1,"duenio":"u","expedientes":{},"carpetas":{},"documentos":)" + documentos +
         R"(,"expedientesCargados":[],"personalesCargados":false)" + extra + "}";
}

// The four members a document record cannot omit; dropping eliminado or nulling nombre is rejected
// below.
const std::string kDoc = R"({"id":5,"nombre":"a","updatedAt":"x","eliminado":false})";

TEST(Instantanea, VaciaSinLosOpcionales) {
  // Absent optionals are omitted entirely rather than written as null, and members come out in
  // this fixed order.
  EXPECT_EQ(codificarInstantanea(Instantanea::vacia("u")),
            R"({"formato":1,"duenio":"u","expedientes":{},"carpetas":{},"documentos":{},)"
            R"("expedientesCargados":[],"personalesCargados":false})");
  EXPECT_EQ(decodificarInstantanea(codificarInstantanea(Instantanea::vacia("u"))),
            Instantanea::vacia("u"));
}

TEST(Instantanea, IdaYVueltaDeUnaInstantaneaRica) {
  const Instantanea original = rica();
  const std::string texto = codificarInstantanea(original);
  EXPECT_EQ(decodificarInstantanea(texto), original);
  // Integer keys as decimal member names, the wire form of the records.
  EXPECT_NE(texto.find(R"("expedientes":{"-3":{"radicado":-3,)"), std::string::npos) << texto;
  EXPECT_NE(texto.find(R"("5":{"id":5,"nombre":"Mías","ruta":"/Mías"})"), std::string::npos);
  // The extensionArchivo field is written under the member name "extension".
  EXPECT_NE(texto.find(R"("extension":"pdf")"), std::string::npos);
  EXPECT_NE(texto.find(R"(\u0000)"), std::string::npos);
  // Inner keys come out in numeric order, 5 before 120001, not in text order where "120001" sorts
  // before "5".
  EXPECT_NE(
      texto.find(R"("emitidos":{"orvel":{"5":"5","120001":"120001 Gómez"},"reclamacion":{}})"),
      std::string::npos);
  EXPECT_NE(texto.find(R"("completadaEn":819000000.125,)"), std::string::npos);
  // Another writer's form: white space, other member order, unknown keys.
  const std::string ajeno =
      R"( { "personalesCargados" : true , "documentos" : { "5" : )" + kDoc +
      R"( }, "otra": {"a":[1,{"b":null}]}, "carpetas":{}, "expedientes":{}, "expedientesCargados":[0,0],)"
      R"( "duenio":"u", "formato":1 } )";
  // Member order, white space and unknown members such as "otra" must not change the result.
  const Instantanea leida = decodificarInstantanea(ajeno);
  EXPECT_TRUE(leida.personalesCargados);
  EXPECT_EQ(leida.documentos.at(5).nombre, "a");
  // Duplicate ids in the list collapse, since expedientesCargados is a set.
  EXPECT_EQ(leida.expedientesCargados, std::set<Entero>{0});
}

TEST(Instantanea, CompletadaEnEnSegundosDesde2001) {
  struct Caso {
    std::string numero;
    sys_time<milliseconds> instante;
  };
  // Each number decodes to k2001 plus that many seconds: -978307200 is 11323 days back, landing on
  // 1970-01-01, and 787449600.25 is 9114 days plus 250 ms, landing on 2025-12-15.
  const Caso casos[] = {
      {"0", k2001},
      {"-0.0", k2001},
      {"86400", k2001 + days(1)},
      {"1.5", k2001 + milliseconds(1500)},
      {"-978307200", sys_days{year{1970} / 1 / 1}},
      {"787449600.25", sys_days{year{2025} / 12 / 15} + milliseconds(250)},
      {"8.19e8", k2001 + seconds(819'000'000)},
      {"0.0004", k2001},  // kept to the millisecond
  };
  for (const auto& c : casos) {
    const auto i = decodificarInstantanea(con("{}", R"(,"completadaEn":)" + c.numero));
    ASSERT_TRUE(i.completadaEn) << c.numero;
    EXPECT_EQ(*i.completadaEn, c.instante) << c.numero;
    // Re-encoding must reproduce the same instant, whichever form the number was read from.
    EXPECT_EQ(decodificarInstantanea(codificarInstantanea(i)).completadaEn, i.completadaEn);
  }
  // An instant finer than a millisecond is written rounded, the way it reads back.
  Instantanea fina = Instantanea::vacia("u");
  // 2000.6 ms, which is written rounded to 2001 ms.
  fina.completadaEn = k2001 + microseconds(2'000'600);
  EXPECT_EQ(decodificarInstantanea(codificarInstantanea(fina)).completadaEn,
            k2001 + milliseconds(2001));
}

TEST(Instantanea, OpcionalesNulosOAusentes) {
  // null and absence are treated alike for every optional top-level member.
  const auto i = decodificarInstantanea(
      con("{}", R"(,"completadaEn":null,"cursorCambios":null,"huellas":null,"emitidos":null,)"
                R"("bajasPendientes":null)"));
  EXPECT_EQ(i, Instantanea::vacia("u"));
  // Inside the records too.
  const auto d = decodificarInstantanea(
      con(R"({"5":{"id":5,"nombre":"a","updatedAt":"x","eliminado":false,"radicado":null}})"));
  EXPECT_EQ(d.documentos.at(5).radicado, std::nullopt);
}

TEST(Instantanea, EntradasQueHacenIlegibleElArchivo) {
  const std::string entera = codificarInstantanea(rica());
  struct Caso {
    std::string texto;
    std::string mensaje;  // a part of the failure's description
  };
  const Caso casos[] = {
      {entera.substr(0, entera.size() / 2), "no es JSON"},
      {entera.substr(0, entera.size() - 1), "no es JSON"},
      {"", "no es JSON"},
      {"arbol", "no es JSON"},
      {entera + "x", "no es JSON"},
      {"[]", "(raíz)\" no es un objeto"},
      {con(R"({"12a":)" + kDoc + "}"), R"(el nombre "12a" de la clave "documentos")"},
      {con(R"({"":)" + kDoc + "}"), R"(el nombre "" de la clave "documentos")"},
      {con(R"({"+5":)" + kDoc + "}"), R"(el nombre "+5")"},
      {con(R"({" 5":)" + kDoc + "}"), R"(el nombre " 5")"},
      {con(R"({"5 ":)" + kDoc + "}"), R"(el nombre "5 ")"},
      {con(R"({"0x5":)" + kDoc + "}"), R"(el nombre "0x5")"},
      {con(R"({"9223372036854775808":)" + kDoc + "}"), R"(el nombre "9223372036854775808")"},
      {con("{}", R"(,"emitidos":{"orvel":{"1e3":"x"}})"),
       R"(el nombre "1e3" de la clave "emitidos.orvel")"},
      {R"({"formato":1,"duenio":"u","expedientes":{"1.0":{}},"carpetas":{},"documentos":{},)"
       R"("expedientesCargados":[],"personalesCargados":false})",
       R"(el nombre "1.0" de la clave "expedientes")"},
      {con("{}").replace(11, 1, "1.5"), R"("formato" no es un entero)"},
      {con("{}").replace(11, 1, "\"1\""), R"("formato" no es un entero)"},
      {con("{}").replace(11, 1, "9223372036854775808"), R"("formato" no es un entero)"},
      {con("{}").replace(11, 1, "1e300"), R"("formato" no es un entero)"},
      {con("{}").replace(11, 1, "null"), R"(falta la clave "formato")"},
      {con(R"({"5":{"id":1.5,"nombre":"a","updatedAt":"x","eliminado":false}})"),
       R"("documentos.5.id" no es un entero)"},
      {con(R"({"5":{"id":5,"nombre":"a","updatedAt":"x"}})"),
       R"(falta la clave "documentos.5.eliminado")"},
      {con(R"({"5":{"id":5,"nombre":null,"updatedAt":"x","eliminado":false}})"),
       R"(falta la clave "documentos.5.nombre")"},
      {con("{}", R"(,"completadaEn":1e300)"), R"("completadaEn" no es un instante representable)"},
      {con("{}", R"(,"completadaEn":-1e300)"), R"("completadaEn" no es un instante representable)"},
      {con("{}", R"(,"completadaEn":1e11)"), R"("completadaEn" no es un instante representable)"},
      {con("{}", R"(,"completadaEn":18446744073709551615)"), R"("completadaEn" no es un instante)"},
      {con("{}", R"(,"completadaEn":"1.5")"), R"("completadaEn" no es un número)"},
      {con("{}", R"(,"completadaEn":NaN)"), "no es JSON"},
      {con("{}", R"(,"expedientesCargados":[1,1.5])"),
       R"("expedientesCargados[1]" no es un entero)"},
      {con("{}", R"(,"huellas":{"orvel":1})"), R"("huellas.orvel" no es un texto)"},
      {con("{}", R"(,"bajasPendientes":"doc-1")"), R"("bajasPendientes" no es una lista)"},
      {con("[]"), R"("documentos" no es un objeto)"},
      {R"({"formato":1,"expedientes":{},"carpetas":{},"documentos":{},"expedientesCargados":[],)"
       R"("personalesCargados":false})",
       R"(falta la clave "duenio")"},
      {R"({"formato":1,"duenio":"u","expedientes":{},"carpetas":{},"expedientesCargados":[],)"
       R"("personalesCargados":false})",
       R"(falta la clave "documentos")"},
      {con("{}").replace(con("{}").find("false"), 5, "null"),
       R"(falta la clave "personalesCargados")"},
      // Deep nesting, in an unknown key and in place of a record.
      {con("{}", R"(,"otra":)" + std::string(100'000, '[') + std::string(100'000, ']')),
       "no es JSON"},
      {con(R"({"5":)" + std::string(100'000, '{') + "}"), "no es JSON"},
  };
  // Each case must fail with code 4864, checked inside errorAlDecodificar, and a description
  // containing its fragment.
  for (const auto& c : casos) {
    const std::string mensaje = errorAlDecodificar(c.texto);
    EXPECT_NE(mensaje.find(c.mensaje), std::string::npos)
        << mensaje << "\n  en: " << c.texto.substr(0, 200);
  }
}

}  // namespace
}  // namespace quorvia
