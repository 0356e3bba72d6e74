/*
 * These tests check how sync records decode from and encode to JSON, and how strictly ISO 8601
 * dates are read and written. A failed decode throws ErrorDecodificacion carrying a fixed domain
 * and code plus a message that names the offending key by its full path, such as "cambios[1].id".
 * A single bad entry therefore rejects the whole response. Encoding omits optionals without a
 * value and writes extensionArchivo under the key "extension". DocumentoSync::fechaModificacion
 * reads updatedAt and falls back to the manual clock when that text is not a strict date.
 */
#include "Compartido/Modelos.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "Compartido/Fechas.h"
#include "apoyo/reloj_manual.h"

namespace quorvia {
namespace {

using namespace std::chrono;
using json::ErrorDecodificacion;

// Builds a valid document with every required key. `extra` is spliced in before the closing brace,
// so it must start with a comma or be empty.
std::string documento(const std::string& extra) {
  return R"({"id":7,"nombre":"acta.pdf","updatedAt":"2024-03-05T14:07:09.120Z","eliminado":false)" +
         extra + "}";
}

// Every decoding error is expected to carry the same domain and code, and only the description is
// returned. On success it returns a marker text, so the caller's comparison with an error message
// fails.
std::string errorAlDecodificar(const std::string& texto) {
  try {
    json::decodificar<RespuestaCambios>(texto);
  } catch (const ErrorDecodificacion& e) {
    EXPECT_EQ(e.dominio(), "NSCocoaErrorDomain");
    EXPECT_EQ(e.codigo(), 4864);
    return e.descripcion();
  }
  return "(decodificó)";
}

// The JSON key "extension" fills extensionArchivo. A key literally named "extensionArchivo" and
// unknown keys with nested values are skipped, and neither appears when the record is encoded
// again.
TEST(Registros, LaExtensionViajaComoExtension) {
  const auto d = json::decodificar<DocumentoSync>(
      documento(R"(,"extension":"pdf","extensionArchivo":"otra","desconocida":[1,{"x":null}])"));
  EXPECT_EQ(d.extensionArchivo, "pdf");
  EXPECT_EQ(json::codificar(d),
            R"({"id":7,"nombre":"acta.pdf","extension":"pdf","updatedAt":"2024-03-05T14:07:09.120Z","eliminado":false})");
  // With only "extensionArchivo" present, nothing is read into the field.
  EXPECT_EQ(json::decodificar<DocumentoSync>(documento(R"(,"extensionArchivo":"otra")")).extensionArchivo,
            std::nullopt);
}

TEST(Registros, UnDocumentoMalFormadoTumbaLaPaginaEntera) {
  struct Caso {
    std::string segundo;  // the second document of the page
    std::string mensaje;
  };
  const std::string sinEliminado =
      R"({"id":8,"nombre":"b","updatedAt":"2024-03-05T14:07:09.120Z"})";
  // The first document on the page is always valid, which is why every path points at index 1. An
  // id must be a JSON integer that fits in 64 signed bits: 1.5, "3", true and 2^63 all fail. A
  // size written as 2.0 also fails.
  const Caso casos[] = {
      {sinEliminado, "falta la clave \"cambios[1].eliminado\" o es null"},
      {documento(R"(,"eliminado":null)").replace(0, 7, R"({"id":8)"),
       "falta la clave \"cambios[1].eliminado\" o es null"},
      {R"({"id":1.5,"nombre":"b","updatedAt":"x","eliminado":true})",
       "la clave \"cambios[1].id\" no es un entero"},
      {R"({"id":"3","nombre":"b","updatedAt":"x","eliminado":true})",
       "la clave \"cambios[1].id\" no es un entero"},
      {R"({"id":true,"nombre":"b","updatedAt":"x","eliminado":true})",
       "la clave \"cambios[1].id\" no es un entero"},
      {R"({"id":9223372036854775808,"nombre":"b","updatedAt":"x","eliminado":true})",
       "la clave \"cambios[1].id\" no es un entero"},
      {R"({"id":1,"nombre":"b","updatedAt":"x","eliminado":"false"})",
       "la clave \"cambios[1].eliminado\" no es un booleano"},
      {R"({"id":1,"nombre":"b","updatedAt":"x","eliminado":false,"tamano":2.0})",
       "la clave \"cambios[1].tamano\" no es un entero"},
      {R"({"id":1,"nombre":"b","updatedAt":"x","eliminado":false,"compartida":{"id":1,"ruta":"/"}})",
       "falta la clave \"cambios[1].compartida.nombre\" o es null"},
      {R"([])", "la clave \"cambios[1]\" no es un objeto"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.segundo);
    EXPECT_EQ(errorAlDecodificar(R"({"success":true,"cursor":"c","cambios":[)" + documento("") + "," +
                                 c.segundo + "]}"),
              c.mensaje);
  }
  // Top-level keys are reported without a prefix, and the root itself is reported as "(raíz)".
  EXPECT_EQ(errorAlDecodificar(R"({"success":true,"cambios":[]})"),
            "falta la clave \"cursor\" o es null");
  // Map values are checked too, and the map key becomes part of the path.
  EXPECT_EQ(errorAlDecodificar(R"({"success":true,"cursor":"c","cambios":[],"expedientes":{"algoritmo":1,"huellas":{"orvel":3}}})"),
            "la clave \"expedientes.huellas.orvel\" no es un texto");
  EXPECT_EQ(errorAlDecodificar("[]"), "la clave \"(raíz)\" no es un objeto");
  // For text that is not JSON, only the phrase is checked, since the rest of the message is not
  // fixed here.
  EXPECT_NE(errorAlDecodificar(R"({"success":true,)").find("no es JSON válido"), std::string::npos);
}

// Both ends of the signed 64-bit range decode exactly. An explicit null leaves an optional without
// a value rather than failing.
TEST(Registros, ExtremosDeEnterosYOpcionalesNulos) {
  const auto d = json::decodificar<DocumentoSync>(
      documento(R"(,"tamano":9223372036854775807,"radicado":-9223372036854775808,"version":null)"));
  EXPECT_EQ(d.tamano, INT64_MAX);
  EXPECT_EQ(d.radicado, INT64_MIN);
  EXPECT_EQ(d.version, std::nullopt);

  const auto arbol = json::decodificar<RespuestaArbol>(
      R"({"success":false,"total":0,"hayMas":null,"expedientes":[{"radicado":1,"nombre":"A"}]})");
  EXPECT_EQ(arbol.hayMas, std::nullopt);
  EXPECT_EQ(arbol.expedientes.at(0), (ExpedienteSync{1, "A", std::nullopt}));
}

// Fields without a value are left out entirely rather than written as null. The key order stays
// fixed.
TEST(Registros, EscribirDejaFueraLosOpcionalesSinValor) {
  CarpetaSync carpeta{4, "Pruebas", "/Pruebas", std::nullopt, std::nullopt, 120045, std::nullopt};
  EXPECT_EQ(json::codificar(carpeta), R"({"id":4,"nombre":"Pruebas","ruta":"/Pruebas","radicado":120045})");
  carpeta.eliminado = false;
  EXPECT_EQ(json::codificar(carpeta),
            R"({"id":4,"nombre":"Pruebas","ruta":"/Pruebas","radicado":120045,"eliminado":false})");

  // Every optional field is set, the name holds non-ASCII letters and quotes, and the nested
  // location is filled. The round trip therefore compares every member and exercises escaping.
  DocumentoSync completo;
  completo.id = 1;
  completo.nombre = "Ñandú \"citado\".docx";
  completo.carpeta = "A/B";
  completo.carpetaId = 3;
  completo.categoria = "c";
  completo.seccion = "actuaciones";
  completo.tamano = 0;
  completo.mimeType = "application/pdf";
  completo.extensionArchivo = "docx";
  completo.version = 2;
  completo.updatedAt = "2024-01-01T00:00:00.000Z";
  completo.radicado = 100001;
  completo.eliminado = true;
  completo.contenedor = "exp";
  completo.compartida = UbicacionCompartida{5, "/x", "Compartida"};
  EXPECT_EQ(json::decodificar<DocumentoSync>(json::codificar(completo)), completo);
}

// Reading requires a fraction of at least one digit, the T separator, and either Z or a ±hh:mm
// offset. The date must be real, the hour below 24 and nothing may trail. Fractions past six
// digits are cut, so .123456789 gives 123456 µs. 09:07 at -05:00 is 14:07 UTC.
TEST(Fechas, LecturaEstricta) {
  const auto base = sys_days{2024y / 3 / 5} + 14h + 7min + 9s;
  struct Caso {
    const char* texto;
    std::optional<plataforma::Reloj::Instante> instante;
  };
  const Caso casos[] = {
      {"2024-03-05T14:07:09.120Z", base + 120ms},
      {"2024-03-05T14:07:09.5Z", base + 500ms},
      {"2024-03-05T09:07:09.000-05:00", base},
      {"2024-03-05T15:37:09.000+01:30", base},
      {"2024-03-05T14:07:09.123456789Z", base + 123456us},
      {"2024-03-05T14:07:09Z", std::nullopt},
      {"2024-03-05T14:07:09.Z", std::nullopt},
      {"2024-03-05 14:07:09.120Z", std::nullopt},
      {"2024-03-05T14:07:09.120", std::nullopt},
      {"2024-03-05T14:07:09.120+0100", std::nullopt},
      {"2024-02-30T14:07:09.120Z", std::nullopt},
      {"2024-03-05T24:00:00.000Z", std::nullopt},
      {"2024-03-05T14:07:09.120Z ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.texto);
    EXPECT_EQ(FechasIso8601::leer(c.texto), c.instante);
  }
  // Writing pads to three digits and cuts rather than rounds. 999999 µs gives .999, and 998.5 ms
  // before the epoch gives .001, the millisecond below.
  EXPECT_EQ(FechasIso8601::escribir(base + 5ms), "2024-03-05T14:07:09.005Z");
  EXPECT_EQ(FechasIso8601::escribir(base + 999999us), "2024-03-05T14:07:09.999Z");
  EXPECT_EQ(FechasIso8601::escribir(sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 1500us),
            "1969-12-31T23:59:59.001Z");
}

// A date without a fraction fails strict reading, so the clock's current instant is used instead.
TEST(Fechas, FechaModificacionSinFraccionEsAhora) {
  pruebas::RelojManual reloj;
  DocumentoSync d;
  d.updatedAt = "2024-03-05T14:07:09.000Z";
  EXPECT_EQ(d.fechaModificacion(reloj), sys_days{2024y / 3 / 5} + 14h + 7min + 9s);
  d.updatedAt = "2024-03-05T14:07:09Z";
  EXPECT_EQ(d.fechaModificacion(reloj), reloj.ahora());
}

}  // namespace
}  // namespace quorvia
