/*
 * Tests how ItemArchivo turns synced server data into items for the platform's file layer. Each
 * Clase factory, covering system folders, expedientes, sections, server folders, shared folders
 * and subfolders, own and shared documents, is wrapped in an ItemArchivo and checked for
 * identifier, parent, display name, capabilities, content type, size, date and version. Parent
 * identifiers name other items' identifiers, chaining up to the root container. Further tests
 * cover TipoContenido lookup by extension, the fixed ItemRaiz, and sistemaPara, which picks a
 * Sistema from a name or a radicado range.
 */
#include "Extension/ItemArchivo.h"

#include <gtest/gtest.h>

#include <chrono>

#include "Compartido/Fechas.h"
#include "plataforma/tipos_contenido.h"

namespace quorvia {
namespace {

using C = ItemArchivo::Clase;
using plataforma::TipoContenido;
using plataforma::VersionItem;

// Fixed id 44 and an updatedAt with milliseconds, the form that is read as a date in the tests
// below.
DocumentoSync documento(std::string nombre) {
  DocumentoSync d;
  d.id = 44;
  d.nombre = std::move(nombre);
  d.updatedAt = "2024-01-02T03:04:05.000Z";
  return d;
}

CarpetaSync carpeta(Entero id, std::string nombre) {
  CarpetaSync c;
  c.id = id;
  c.nombre = std::move(nombre);
  c.ruta = c.nombre + "/";
  return c;
}

// Every folder case with its name, parent and capabilities.
TEST(ItemArchivo, CarpetasNombrePadreVersionYCapacidades) {
  // Top-level folders and ItemRaiz share this parent identifier.
  const std::string raiz(plataforma::kIdContenedorRaiz);
  CarpetaSync hija = carpeta(9, "Pruebas");
  // With a parentId the server folder hangs under carp-<exp>-8 instead of a section or
  // mis-documentos.
  hija.parentId = 8;
  CompartidaSync compartida;
  compartida.id = 3;
  compartida.nombre = "De Ana";
  struct Caso {
    C clase;
    std::string id, padre, nombre;
    plataforma::CapacidadesItem capacidades;
  };
  const Caso casos[] = {
      {C::carpetaSistema(Sistema::orvel), "sistema-orvel", raiz, "2. Procesos judiciales", 1},
      {C::carpetaSistema(Sistema::reclamacion), "sistema-reclamacion", raiz, "4. Reclamaciones", 1},
      {C::carpetaExpediente(120, "Pérez contra Gómez", Sistema::orvel), "exp-120", "sistema-orvel",
       "120 Pérez contra Gómez", 1},
      {C::carpetaExpediente(120, "", Sistema::reclamacion), "exp-120", "sistema-reclamacion", "120",
       1},
      {C::carpetaExpediente(120, " Caso \t\u00a0", Sistema::orvel), "exp-120", "sistema-orvel",
       "120  Caso", 1},
      {C::carpetaExpediente(120, "Caso\n", Sistema::orvel), "exp-120", "sistema-orvel",
       "120 Caso\n", 1},  // line breaks stay
      {C::carpetaSeccion(120, Seccion::documentos), "sec-120-documentos", "exp-120",
       "1. Documentos", 3},
      {C::carpetaSeccion(120, Seccion::actuaciones), "sec-120-actuaciones", "exp-120",
       "2. Actuaciones", 1},
      {C::carpetaSeccion(120, Seccion::actuacionesJudiciales), "sec-120-actuaciones-judiciales",
       "exp-120", "2. Actuaciones Judiciales", 1},
      {C::carpetaSeccion(120, Seccion::actuacionesPrejudiciales),
       "sec-120-actuaciones-prejudiciales", "exp-120", "3. Actuaciones Prejudiciales", 1},
      {C::carpetaServidor(carpeta(9, "Pruebas"), 120), "carp-120-9", "sec-120-documentos",
       "Pruebas", 3},
      {C::carpetaServidor(carpeta(9, "Pruebas"), std::nullopt), "carp-0-9", "mis-documentos",
       "Pruebas", 3},
      {C::carpetaServidor(hija, 120), "carp-120-9", "carp-120-8", "Pruebas", 3},
      {C::carpetaServidor(hija, std::nullopt), "carp-0-9", "carp-0-8", "Pruebas", 3},
      {C::carpetaCompartida(compartida), "comp-3", "compartidas", "De Ana", 1},
      {C::subcarpetaCompartida("A/B/", 3), RutaCompartida::contenedor(3, "A/B/"),
       RutaCompartida::contenedor(3, "A/"), "B", 1},
      {C::carpetaMisDocumentos(), "mis-documentos", raiz, "1. Mis documentos", 3},
      {C::carpetaCompartidasRaiz(), "compartidas", raiz, "3. Carpetas compartidas", 1},
  };
  for (const auto& c : casos) {
    const ItemArchivo item(c.clase);
    SCOPED_TRACE(c.id);
    EXPECT_EQ(item.itemIdentifier(), c.id);
    EXPECT_EQ(item.parentItemIdentifier(), c.padre);
    EXPECT_EQ(item.filename(), c.nombre);
    EXPECT_EQ(item.capabilities(), c.capacidades);
    EXPECT_EQ(item.contentType(), TipoContenido::carpeta());
    // Folders have no size or date; their version is "carpeta" for content and "carpeta-" plus the
    // display name for metadata.
    EXPECT_EQ(item.documentSize(), std::nullopt);
    EXPECT_EQ(item.contentModificationDate(), std::nullopt);
    EXPECT_EQ(item.itemVersion(), (VersionItem{"carpeta", "carpeta-" + c.nombre}));
  }
}

// Only the metadata version includes the name, so a rename leaves the content version unchanged.
TEST(ItemArchivo, UnRenombradoCambiaSoloLaVersionDeMetadatos) {
  const ItemArchivo antes(C::carpetaServidor(carpeta(9, "Pruebas"), 120));
  const ItemArchivo despues(C::carpetaServidor(carpeta(9, "Pruebas 2"), 120));
  EXPECT_EQ(antes.itemVersion().contentVersion, despues.itemVersion().contentVersion);
  EXPECT_NE(antes.itemVersion().metadataVersion, despues.itemVersion().metadataVersion);
}

TEST(ItemArchivo, DocumentosCapacidadesPorSeccion) {
  struct Caso {
    std::optional<std::string> seccion;
    plataforma::CapacidadesItem capacidades;
  };
  // Only the exact lower-case actuaciones sections restrict a document; "Actuaciones" with a
  // capital, unknown sections and no section all get the same capabilities as documentos.
  const Caso casos[] = {
      {std::nullopt, 15},
      {"documentos", 15},
      {"otra", 15},
      {"Actuaciones", 15},
      {"actuaciones", 1},
      {"actuaciones-judiciales", 1},
      {"actuaciones-prejudiciales", 1},
  };
  for (const auto& c : casos) {
    DocumentoSync d = documento("acta.pdf");
    d.radicado = 120;
    d.seccion = c.seccion;
    SCOPED_TRACE(c.seccion.value_or("(sin sección)"));
    // The container does not matter: an "actuaciones" document is read-only
    // even when it is listed in a section folder.
    EXPECT_EQ(ItemArchivo(C::documento(d, "sec-120-documentos")).capabilities(), c.capacidades);
    // A shared document gets the same capabilities whatever its section.
    EXPECT_EQ(ItemArchivo(C::documentoCompartido(d, 3, "")).capabilities(), 1u);
  }
}

TEST(ItemArchivo, DocumentosIdentificadorPadreNombreTamanoYFecha) {
  DocumentoSync d = documento("Acta final.v2.PDF");
  d.tamano = 2048;
  d.updatedAt = "2024-03-05T14:07:09.120Z";
  const ItemArchivo propio(C::documento(d, "carp-120-9"));
  EXPECT_EQ(propio.itemIdentifier(), "doc-44");
  EXPECT_EQ(propio.parentItemIdentifier(), "carp-120-9");
  EXPECT_EQ(propio.filename(), "Acta final.v2.PDF");
  EXPECT_EQ(propio.documentSize(), 2048);
  // The date is whatever FechasIso8601::leer parses from updatedAt.
  EXPECT_EQ(propio.contentModificationDate(), FechasIso8601::leer(d.updatedAt));

  // At the top of a share the id is compdoc-<share>-<doc> and the parent is comp-<share>; inside a
  // subpath the id adds the encoded path and the parent is that subpath's container.
  const ItemArchivo arriba(C::documentoCompartido(d, 3, ""));
  EXPECT_EQ(arriba.itemIdentifier(), "compdoc-3-44");
  EXPECT_EQ(arriba.parentItemIdentifier(), "comp-3");
  const ItemArchivo dentro(C::documentoCompartido(d, 3, "A/B/"));
  EXPECT_EQ(dentro.itemIdentifier(), "compcdoc-3-44-" + RutaCompartida::codificar("A/B/"));
  EXPECT_EQ(dentro.parentItemIdentifier(), RutaCompartida::contenedor(3, "A/B/"));
  EXPECT_EQ(dentro.filename(), "Acta final.v2.PDF");
  EXPECT_EQ(dentro.documentSize(), 2048);

  // Without tamano the size is absent, not zero.
  d.tamano.reset();
  EXPECT_EQ(ItemArchivo(C::documento(d, "mis-documentos")).documentSize(), std::nullopt);
}

TEST(ItemArchivo, UnaFechaQueNoSeLeeEsLaHoraActual) {
  DocumentoSync d = documento("a.pdf");
  // Without milliseconds the text is not read as a date, so the item falls back to the current
  // time, bracketed by the two clock readings.
  d.updatedAt = "2024-03-05T14:07:09Z";  // no fraction of a second
  const auto antes = plataforma::Reloj::sistema().ahora();
  const auto fecha = ItemArchivo(C::documento(d, "mis-documentos")).contentModificationDate();
  const auto despues = plataforma::Reloj::sistema().ahora();
  ASSERT_TRUE(fecha);
  EXPECT_GE(*fecha, antes);
  EXPECT_LE(*fecha, despues);
}

TEST(ItemArchivo, VersionDeDocumentos) {
  DocumentoSync d = documento("a.pdf");
  // With no version set the text uses 1, as "v" + version + "-" + updatedAt, and the same value
  // serves as both content and metadata version.
  const std::string sinVersion = "v1-2024-01-02T03:04:05.000Z";
  EXPECT_EQ(ItemArchivo(C::documento(d, "mis-documentos")).itemVersion(),
            (VersionItem{sinVersion, sinVersion}));
  EXPECT_EQ(ItemArchivo(C::documentoCompartido(d, 3, "")).itemVersion(),
            (VersionItem{sinVersion, sinVersion}));
  d.version = 7;
  EXPECT_EQ(ItemArchivo(C::documento(d, "mis-documentos")).itemVersion().contentVersion,
            "v7-2024-01-02T03:04:05.000Z");
  // updatedAt is copied verbatim, so the version accepts any text even when it is not a date.
  d.updatedAt = "cualquier cosa";
  EXPECT_EQ(ItemArchivo(C::documento(d, "mis-documentos")).itemVersion(),
            (VersionItem{"v7-cualquier cosa", "v7-cualquier cosa"}));
}

TEST(ItemArchivo, TipoDeDocumentoPorExtension) {
  const auto pdf = TipoContenido::paraExtension("pdf");
  ASSERT_TRUE(pdf);
  struct Caso {
    std::string nombre;
    std::optional<std::string> extension;
    std::string tipo;
  };
  // A set extensionArchivo wins over the name, with case ignored and surrounding dots dropped
  // (..pdf.. reads as pdf); without it the text after the last dot of the name is used, and
  // anything unknown, empty or containing a slash falls back to octet-stream.
  const Caso casos[] = {
      {"acta", ".PDF", "application/pdf"},
      {"acta", "pdf", "application/pdf"},
      {"acta", "..pdf..", "application/pdf"},
      {"acta.PDF", std::nullopt, "application/pdf"},
      {"acta.tar.pdf", std::nullopt, "application/pdf"},
      {"acta.pdf", "docx",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"acta.pdf", "", "application/octet-stream"},  // the field wins even when empty
      {"acta", std::nullopt, "application/octet-stream"},
      {"acta.", std::nullopt, "application/octet-stream"},
      {"acta.zzqqxx", std::nullopt, "application/octet-stream"},
      {"acta", "a/pdf", "application/octet-stream"},
      {"Foto.JPG", std::nullopt, "image/jpeg"},
  };
  for (const auto& c : casos) {
    DocumentoSync d = documento(c.nombre);
    d.extensionArchivo = c.extension;
    SCOPED_TRACE(c.nombre + " / " + c.extension.value_or("(sin extensión)"));
    // Own and shared documents must resolve the type the same way.
    EXPECT_EQ(ItemArchivo(C::documento(d, "mis-documentos")).contentType().identificador(), c.tipo);
    EXPECT_EQ(ItemArchivo(C::documentoCompartido(d, 3, "")).contentType().identificador(), c.tipo);
  }
}

TEST(TipoContenido, CarpetaDatosYTiposPorExtension) {
  const auto datos = TipoContenido::datos();
  const auto carpeta = TipoContenido::carpeta();
  EXPECT_EQ(datos.identificador(), "application/octet-stream");
  EXPECT_EQ(carpeta.identificador(), "inode/directory");
  // Folders do not conform to the generic data type, while pdf does.
  EXPECT_FALSE(carpeta.conformaA(datos));
  EXPECT_TRUE(datos.conformaA(datos));

  const auto pdf = TipoContenido::paraExtension("pdf");
  ASSERT_TRUE(pdf);
  EXPECT_EQ(TipoContenido::paraExtension("PDF"), pdf);
  EXPECT_EQ(TipoContenido::paraExtension("Pdf"), pdf);
  EXPECT_TRUE(pdf->conformaA(datos));
  EXPECT_EQ(pdf->mimePreferido(), "application/pdf");
  EXPECT_EQ(TipoContenido::paraExtension("txt")->mimePreferido(), "text/plain");

  for (const std::string& nada :
       std::vector<std::string>{"", "zzqqxx", "a/pdf", std::string("p\0df", 4)}) {
    EXPECT_EQ(TipoContenido::paraExtension(nada), std::nullopt) << nada;
  }
}

TEST(ItemRaiz, Constantes) {
  const ItemRaiz raiz;
  EXPECT_EQ(raiz.itemIdentifier(), plataforma::kIdContenedorRaiz);
  EXPECT_EQ(raiz.parentItemIdentifier(), plataforma::kIdContenedorRaiz);
  EXPECT_EQ(raiz.filename(), "QUORVIA");
  EXPECT_EQ(raiz.contentType(), TipoContenido::carpeta());
  EXPECT_EQ(raiz.capabilities(), plataforma::capacidades::allowsReading);
  EXPECT_EQ(raiz.itemVersion(), (VersionItem{"raiz", "raiz"}));
  EXPECT_EQ(raiz.documentSize(), std::nullopt);
  EXPECT_EQ(raiz.contentModificationDate(), std::nullopt);
  // The root container and the working set must have distinct identifiers.
  EXPECT_NE(plataforma::kIdContenedorRaiz, plataforma::kIdConjuntoTrabajo);
}

TEST(Sistema, SistemaPorNombreORadicado) {
  struct Caso {
    std::optional<std::string> nombre;
    Entero radicado;
    Sistema esperado;
  };
  // Without a name, radicados from 100000 to 199999 belong to reclamacion and everything else,
  // zero and negatives included, to orvel.
  const Caso casos[] = {
      {std::nullopt, 100000, Sistema::reclamacion},
      {std::nullopt, 99999, Sistema::orvel},
      {std::nullopt, 199999, Sistema::reclamacion},
      {std::nullopt, 200000, Sistema::orvel},
      {std::nullopt, 0, Sistema::orvel},
      {std::nullopt, -150000, Sistema::orvel},
      {"RECLAMACION", 5, Sistema::reclamacion},
      {"Reclamacion", 5, Sistema::reclamacion},
      {"ORVEL", 150000, Sistema::orvel},
      {"orvel", 150000, Sistema::orvel},
      {"otro", 200000, Sistema::orvel},
      {"otro", 150000, Sistema::reclamacion},
      {"", 150000, Sistema::reclamacion},
      {" orvel", 150000, Sistema::reclamacion},
      {"reclamación", 5, Sistema::orvel},
  };
  for (const auto& c : casos) {
    // The string_view points into c.nombre, which outlives the call.
    const std::optional<std::string_view> nombre =
        c.nombre ? std::optional<std::string_view>(*c.nombre) : std::nullopt;
    EXPECT_EQ(sistemaPara(nombre, c.radicado), c.esperado)
        << c.nombre.value_or("(sin texto)") << " " << c.radicado;
  }
}

}  // namespace
}  // namespace quorvia
