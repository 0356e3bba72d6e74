/*
 * Tests that every container and item identifier reads back, through a single parser, as the
 * values it was built from. A seeded Mersenne twister builds random folders, documents and shares
 * for 3000 rounds, and the significado helper runs each identifier through every parser, so a
 * second reading shows up as a mismatch. Seeded rounds also check the URL-safe Base64 round trip
 * of share paths. Tables pin down each parser's accepted and rejected texts, the name and parent
 * of paths, decimal integer limits, and how a document's container is chosen. Setting
 * QUORVIA_SEMILLA repeats a failing seed.
 */
#include "Extension/Identificadores.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <limits>
#include <random>
#include <sstream>

#include "Compartido/MovimientoCarpeta.h"
#include "Extension/ItemArchivo.h"

namespace quorvia {
namespace {

using ClaseItem = ItemArchivo::Clase;
using IdContenedor::IdCarpeta;
using IdContenedor::IdDocCompartido;
using IdContenedor::IdSeccion;
using IdContenedor::IdSubcarpeta;

// Because substr with position 0 clamps its length, a text shorter than the prefix just compares
// unequal instead of throwing.
bool empieza(std::string_view texto, std::string_view prefijo) {
  return texto.substr(0, prefijo.size()) == prefijo;
}

// Writes an absent radicado as "-", so an expected string tells absence apart from a real number.
std::string opcional(std::optional<Entero> n) { return n ? std::to_string(*n) : "-"; }

// What an identifier names, read with every parser of the grammar (including
// the callers' rule for "exp-", "doc-" and "sistema-"). More than one reading
// of the same text is itself a fault.
std::string significado(std::string_view id) {
  // Every matching parser adds a reading, not just the first. An id two parsers accept gives "a |
  // b", which never equals the single expected reading.
  std::vector<std::string> lecturas;
  if (id == plataforma::kIdContenedorRaiz) lecturas.push_back("raiz");
  if (id == kIdMisDocumentos) lecturas.push_back("mis-documentos");
  if (id == kIdCompartidas) lecturas.push_back("compartidas");
  if (empieza(id, "sistema-")) {
    // substr(8) drops the eight characters of "sistema-". Only a code sistemaDesdeCodigo knows
    // counts as a reading.
    if (const auto s = sistemaDesdeCodigo(id.substr(8))) {
      lecturas.push_back("sistema " + std::string(codigo(*s)));
    }
  }
  if (empieza(id, "exp-")) {
    // The text after "exp-" must parse entirely as an integer. "exp-" followed by junk gives no
    // reading.
    if (const auto r = IdContenedor::entero(id.substr(4))) {
      lecturas.push_back("exp " + std::to_string(*r));
    }
  }
  if (empieza(id, "doc-")) {
    if (const auto d = IdContenedor::entero(id.substr(4))) {
      lecturas.push_back("doc " + std::to_string(*d));
    }
  }
  if (const auto s = IdContenedor::seccion(id)) {
    lecturas.push_back("sec " + std::to_string(s->radicado) + " " +
                       std::string(codigo(s->seccion)));
  }
  if (const auto c = IdContenedor::carpeta(id)) {
    lecturas.push_back("carp " + opcional(c->radicado) + " " + std::to_string(c->id));
  }
  if (const auto c = IdContenedor::compartida(id)) {
    lecturas.push_back("comp " + std::to_string(*c));
  }
  if (const auto s = IdContenedor::subcarpetaCompartida(id)) {
    lecturas.push_back("compc " + std::to_string(s->compartidaId) + " [" + s->ruta + "]");
  }
  if (const auto d = IdContenedor::docCompartido(id)) {
    lecturas.push_back("compdoc " + std::to_string(d->compartidaId) + " " +
                       std::to_string(d->docId) + " [" + d->ruta + "]");
  }
  // An identifier no parser accepts reads as "(nada)", which no expected value uses.
  if (lecturas.empty()) return "(nada)";
  std::string todas = lecturas[0];
  for (std::size_t i = 1; i < lecturas.size(); ++i) todas += " | " + lecturas[i];
  return todas;
}

// What the identifier of a container should read as, from its values.
std::string esperadoCompartida(Entero compartidaId, const std::string& ruta) {
  // An empty path names the share itself, so its identifier reads as the share, not as a
  // subfolder.
  if (ruta.empty()) return "comp " + std::to_string(compartidaId);
  return "compc " + std::to_string(compartidaId) + " [" + ruta + "]";
}

std::string esperadoCarpeta(std::optional<Entero> radicado, Entero id) {
  return "carp " + opcional(radicado) + " " + std::to_string(id);
}

// Sets only the fields that decide a document's container. The id defaults to 1.
DocumentoSync doc(std::optional<std::string> carpeta, std::optional<Entero> carpetaId,
                  std::optional<std::string> seccion, std::optional<Entero> radicado,
                  Entero id = 1) {
  DocumentoSync d;
  d.id = id;
  d.carpeta = std::move(carpeta);
  d.carpetaId = carpetaId;
  d.seccion = std::move(seccion);
  d.radicado = radicado;
  return d;
}

CarpetaSync carpetaEn(Entero id, std::string ruta) {
  CarpetaSync c;
  c.id = id;
  c.ruta = std::move(ruta);
  return c;
}

unsigned semilla() {
  // strtoul yields 0 for text without leading digits, so a malformed variable still gives a fixed
  // seed rather than a random one.
  if (const char* texto = std::getenv("QUORVIA_SEMILLA")) {
    return static_cast<unsigned>(std::strtoul(texto, nullptr, 10));
  }
  return std::random_device{}();
}

class Generador {
 public:
  explicit Generador(unsigned s) : azar_(s) {}

  // Draws from 0 to 4: 0 gives a small number from 0 to 9, 1 gives a value within two of Entero's
  // maximum, and 2 to 4 give an ordinary number. Parsers thus meet single digits and the 64-bit
  // edge as well as common values.
  Entero numero() {
    switch (uniforme(0, 4)) {
      case 0:
        return uniforme(0, 9);
      case 1:
        return std::numeric_limits<Entero>::max() - uniforme(0, 2);
      default:
        return uniforme(1, 999999);
    }
  }
  // One draw in four is Entero's maximum, to test how a radicado behaves at the limit.
  Entero radicado() {
    return uniforme(0, 3) == 0 ? std::numeric_limits<Entero>::max() : uniforme(1, 999999);
  }
  std::optional<Entero> quizaRadicado() {
    // One draw in three has no radicado, which sends folders and documents to their own-documents
    // containers.
    if (uniforme(0, 2) == 0) return std::nullopt;
    return radicado();
  }
  bool moneda() { return uniforme(0, 1) == 1; }

  // A path of pieces that stress the grammar: "-", "_", "/", spaces,
  // accents, emoji, U+001F, Base64's own characters.
  std::string ruta(bool puedeSerVacia) {
    static const std::vector<std::string> piezas = {
        "-", "_", "/", " ", "a", "Z", "9",          "á",    "ñ",  "É",  "📁",  "🧾", "\x1f",
        "=", "+", ".", "~", "?", ">", "Acta final", "2024", "--", "__", "//", "ü",    "\xc3\xbf"};
    // A length of 0 to 12 pieces, or 1 to 12 when empty is not allowed. Pieces are several bytes
    // long, so the byte length varies much more.
    const int largo = uniforme(puedeSerVacia ? 0 : 1, 12);
    std::string texto;
    for (int i = 0; i < largo; ++i)
      texto += piezas[static_cast<std::size_t>(uniforme(0, static_cast<int>(piezas.size()) - 1))];
    return texto;
  }
  std::string texto() { return ruta(true); }

  Sistema sistema() { return moneda() ? Sistema::orvel : Sistema::reclamacion; }
  Seccion seccion() {
    static constexpr Seccion todas[] = {Seccion::documentos, Seccion::actuaciones,
                                        Seccion::actuacionesJudiciales,
                                        Seccion::actuacionesPrejudiciales};
    // The range 0 to 3 matches the four entries of todas.
    return todas[uniforme(0, 3)];
  }

  DocumentoSync documento() {
    DocumentoSync d;
    d.id = numero();
    d.nombre = texto();
    d.updatedAt = "2024-01-02T03:04:05.000Z";
    d.radicado = quizaRadicado();
    if (moneda()) d.carpetaId = numero();
    // Half of the section codes are valid ones; the rest are random text, which usually fails to
    // parse and falls back to documentos.
    if (moneda()) d.seccion = moneda() ? std::string(codigo(seccion())) : texto();
    return d;
  }

  CarpetaSync carpeta() {
    CarpetaSync c;
    c.id = numero();
    c.nombre = texto();
    // A folder's path is never empty, so its path can be matched by a document.
    c.ruta = ruta(false);
    if (moneda()) c.parentId = numero();
    return c;
  }

  // Builds a new distribution on each call, with both bounds included. Every draw uses the single
  // azar_, so a seed reproduces a run only if the calls keep their order.
  int uniforme(int desde, int hasta) {
    return std::uniform_int_distribution<int>(desde, hasta)(azar_);
  }

 private:
  std::mt19937 azar_;
};

// Every identifier an item builds, its own and its parent's, reads back as the
// values it was built from, and as nothing else.
TEST(Identificadores, CadaIdentificadorDeUnItemSeLeeConLosMismosValores) {
  const unsigned s = semilla();
  // The seed is printed, recorded as a test property and attached to every failure, so any failing
  // round can be rerun.
  std::cout << "semilla " << s << " (QUORVIA_SEMILLA=" << s << " la repite)\n";
  RecordProperty("semilla", std::to_string(s));
  SCOPED_TRACE("semilla " + std::to_string(s));
  Generador g(s);
  const std::string raiz(plataforma::kIdContenedorRaiz);

  for (int vuelta = 0; vuelta < 3000; ++vuelta) {
    struct Esperado {
      ClaseItem clase;
      std::string propio;
      std::string padre;
    };
    // Each round fills ten cases, one for each kind of item, and checks each one's own and parent
    // identifier.
    std::vector<Esperado> casos;

    const Sistema sistema = g.sistema();
    casos.push_back(
        {ClaseItem::carpetaSistema(sistema), "sistema " + std::string(codigo(sistema)), "raiz"});

    const Entero radicado = g.radicado();
    // The expedient and the section share one radicado, so the section's expected parent is that
    // expedient.
    casos.push_back({ClaseItem::carpetaExpediente(radicado, g.texto(), sistema),
                     "exp " + std::to_string(radicado), "sistema " + std::string(codigo(sistema))});

    const Seccion seccion = g.seccion();
    casos.push_back({ClaseItem::carpetaSeccion(radicado, seccion),
                     "sec " + std::to_string(radicado) + " " + std::string(codigo(seccion)),
                     "exp " + std::to_string(radicado)});

    const CarpetaSync carpeta = g.carpeta();
    const auto radicadoCarpeta = g.quizaRadicado();
    // Expected parent of a server folder: with a parentId, the folder under the same radicado.
    // Otherwise, with a radicado, that expedient's documentos section; with neither,
    // mis-documentos. Example: no parentId and radicado 120 read as "sec 120 documentos".
    casos.push_back({ClaseItem::carpetaServidor(carpeta, radicadoCarpeta),
                     esperadoCarpeta(radicadoCarpeta, carpeta.id),
                     carpeta.parentId  ? esperadoCarpeta(radicadoCarpeta, *carpeta.parentId)
                     : radicadoCarpeta ? "sec " + std::to_string(*radicadoCarpeta) + " documentos"
                                       : "mis-documentos"});

    CompartidaSync compartida;
    compartida.id = g.numero();
    compartida.nombre = g.texto();
    casos.push_back({ClaseItem::carpetaCompartida(compartida),
                     "comp " + std::to_string(compartida.id), "compartidas"});

    const Entero compartidaId = g.numero();
    const std::string ruta = g.ruta(true);
    // The parent comes from RutaCompartida::padre. For a one-component path such as "A/" that is
    // "", which reads as the share.
    casos.push_back({ClaseItem::subcarpetaCompartida(ruta, compartidaId),
                     esperadoCompartida(compartidaId, ruta),
                     esperadoCompartida(compartidaId, RutaCompartida::padre(ruta))});

    DocumentoSync documento = g.documento();
    // Half the time the document gets a path: either the generated folder's path, so it matches,
    // or a random one that usually does not.
    if (g.moneda()) documento.carpeta = g.moneda() ? carpeta.ruta : g.ruta(false);
    const std::vector<CarpetaSync> carpetas = {carpeta};
    std::string contenedorEsperado;
    // Expected container, in order: folder id first, then a path matching the one-folder list,
    // then mis-documentos when there is no radicado. Otherwise it is the document's section, with
    // an unknown code falling back to documentos. The ContenedorDeUnDocumento table checks the
    // same order.
    if (documento.carpetaId) {
      contenedorEsperado = esperadoCarpeta(documento.radicado, *documento.carpetaId);
    } else if (documento.carpeta == carpeta.ruta) {
      contenedorEsperado = esperadoCarpeta(documento.radicado, carpeta.id);
    } else if (!documento.radicado) {
      contenedorEsperado = "mis-documentos";
    } else {
      const auto suya = documento.seccion ? seccionDesdeCodigo(*documento.seccion) : std::nullopt;
      contenedorEsperado = "sec " + std::to_string(*documento.radicado) + " " +
                           std::string(codigo(suya.value_or(Seccion::documentos)));
    }
    casos.push_back({ClaseItem::documento(documento, contenedor(documento, &carpetas)),
                     "doc " + std::to_string(documento.id), contenedorEsperado});

    // Reuses the subfolder's share id and path, so the shared document's parent is that subfolder,
    // or the share when the path is empty.
    casos.push_back({ClaseItem::documentoCompartido(documento, compartidaId, ruta),
                     "compdoc " + std::to_string(compartidaId) + " " +
                         std::to_string(documento.id) + " [" + ruta + "]",
                     esperadoCompartida(compartidaId, ruta)});

    casos.push_back({ClaseItem::carpetaMisDocumentos(), "mis-documentos", "raiz"});
    casos.push_back({ClaseItem::carpetaCompartidasRaiz(), "compartidas", "raiz"});

    for (const auto& caso : casos) {
      const ItemArchivo item(caso.clase);
      const std::string propio = item.itemIdentifier();
      const std::string padre = item.parentItemIdentifier();
      // ASSERT ends the test at the first wrong reading. The message shows the raw identifier
      // beside the seed trace.
      ASSERT_EQ(significado(propio), caso.propio) << "identificador " << propio;
      ASSERT_EQ(significado(padre), caso.padre) << "padre " << padre << " de " << propio;
    }
  }
}

TEST(Identificadores, CodificarYDecodificarRutasDeIdaYVuelta) {
  const unsigned s = semilla();
  std::cout << "semilla " << s << " (QUORVIA_SEMILLA=" << s << " la repite)\n";
  SCOPED_TRACE("semilla " + std::to_string(s));
  Generador g(s);
  bool vioGuion = false;
  bool vioSubrayado = false;
  for (int i = 0; i < 5000; ++i) {
    const std::string ruta = g.ruta(true);
    const std::string codificada = RutaCompartida::codificar(ruta);
    // The encoding must avoid '+', '/' and '=', so encoded paths are URL-safe and unpadded.
    ASSERT_EQ(codificada.find_first_of("+/="), std::string::npos) << codificada;
    vioGuion |= codificada.find('-') != std::string::npos;
    vioSubrayado |= codificada.find('_') != std::string::npos;
    // Decoding must return the original bytes exactly, including U+001F and four-byte emoji.
    ASSERT_EQ(RutaCompartida::decodificar(codificada), ruta) << codificada;
  }
  // The alphabet's two URL-safe characters both turned up.
  EXPECT_TRUE(vioGuion);
  // With 5000 random paths built from the listed pieces, both characters are expected to appear.
  // Otherwise the round trip would never have covered them.
  EXPECT_TRUE(vioSubrayado);
}

TEST(Identificadores, Carpetas) {
  struct Caso {
    std::string id;
    std::optional<IdCarpeta> esperado;
  };
  // Radicado 0 reads as absent. The same text with one number, three numbers, no number, trailing
  // junk or more than 64 bits is rejected, and a different prefix matches nothing.
  const Caso casos[] = {
      {"carp-0-9", IdCarpeta{std::nullopt, 9}},
      {"carp-120-9", IdCarpeta{120, 9}},
      {"carp-120--9", IdCarpeta{120, 9}},  // empty pieces are dropped
      {"carp-15", std::nullopt},
      {"carp-1-2-3", std::nullopt},
      {"carp-", std::nullopt},
      {"carp-a-9", std::nullopt},
      {"carp-1-9x", std::nullopt},
      {"carp-1-99999999999999999999", std::nullopt},  // beyond 64 bits
      {"carpeta-1-2", std::nullopt},
  };
  for (const auto& c : casos) EXPECT_EQ(IdContenedor::carpeta(c.id), c.esperado) << c.id;
  // The folder memory writes the same text as the item.
  CarpetaSync carpeta;
  carpeta.id = 15;
  EXPECT_EQ(ItemArchivo(ClaseItem::carpetaServidor(carpeta, std::nullopt)).itemIdentifier(),
            "carp-0-15");
  // A folder with no radicado writes 0 in that place, both in the item and in the folder-movement
  // identifier, so the two texts agree.
  EXPECT_EQ(MovimientoCarpeta::identificador(15, std::nullopt), "carp-0-15");
}

TEST(Identificadores, Secciones) {
  struct Caso {
    std::string id;
    std::optional<IdSeccion> esperado;
  };
  // Section codes match exactly and case-sensitively: "Documentos", an unknown code, an empty code
  // and a missing radicado are all rejected.
  const Caso casos[] = {
      {"sec-120-actuaciones-judiciales", IdSeccion{120, Seccion::actuacionesJudiciales}},
      {"sec-120-actuaciones-prejudiciales", IdSeccion{120, Seccion::actuacionesPrejudiciales}},
      {"sec-7-documentos", IdSeccion{7, Seccion::documentos}},
      {"sec-120-otros", std::nullopt},
      {"sec--documentos", std::nullopt},
      {"sec-120", std::nullopt},
      {"sec-120-", std::nullopt},
      {"sec-120-Documentos", std::nullopt},
      {"sec-x-documentos", std::nullopt},
  };
  for (const auto& c : casos) EXPECT_EQ(IdContenedor::seccion(c.id), c.esperado) << c.id;
}

TEST(Identificadores, CompartidasYSusSubcarpetas) {
  // The encoded paths come from codificar, not from literals, so these cases follow the encoding.
  const std::string a = RutaCompartida::codificar("A/");
  const std::string ab = RutaCompartida::codificar("A/B/");
  struct Caso {
    std::string id;
    std::optional<Entero> compartida;
    std::optional<IdSubcarpeta> subcarpeta;
  };
  // "comp-" takes a bare id only, and "compc-" needs an id plus a valid encoded path. Document
  // identifiers parse as neither, and invalid Base64 or non-UTF-8 paths are rejected.
  const Caso casos[] = {
      {"comp-12", 12, std::nullopt},
      {"comp-", std::nullopt, std::nullopt},
      {"comp-x1", std::nullopt, std::nullopt},
      {"comp-1x", std::nullopt, std::nullopt},
      {"compc-5-" + a, std::nullopt, IdSubcarpeta{5, "A/"}},
      {"compc-5-" + ab, std::nullopt, IdSubcarpeta{5, "A/B/"}},
      {"compdoc-5-6", std::nullopt, std::nullopt},
      {"compcdoc-5-6-" + a, std::nullopt, std::nullopt},
      {"compc-5", std::nullopt, std::nullopt},
      {"compc-5-", std::nullopt, std::nullopt},      // no path at all
      {"compc-5-Q", std::nullopt, std::nullopt},     // not Base64
      {"compc-5-QQ*", std::nullopt, std::nullopt},   // a character outside the alphabet
      {"compc-5-Q===", std::nullopt, std::nullopt},  // padding in the wrong place
      {"compc-5-_w", std::nullopt, std::nullopt},    // decodes to 0xFF: not UTF-8
      {"compc-5-gA", std::nullopt, std::nullopt},    // decodes to a lone continuation byte
      {"compc-x-" + a, std::nullopt, std::nullopt},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(IdContenedor::compartida(c.id), c.compartida) << c.id;
    EXPECT_EQ(IdContenedor::subcarpetaCompartida(c.id), c.subcarpeta) << c.id;
  }
}

TEST(Identificadores, DocumentosCompartidos) {
  const std::string ab = RutaCompartida::codificar("A/B/");
  struct Caso {
    std::string id;
    std::optional<IdDocCompartido> esperado;
  };
  // "compdoc-" has exactly two numbers and no path, while "compcdoc-" requires a valid path. Each
  // form with the other's shape is rejected.
  const Caso casos[] = {
      {"compdoc-5-6", IdDocCompartido{5, 6, ""}},
      {"compcdoc-5-6-" + ab, IdDocCompartido{5, 6, "A/B/"}},
      {"compdoc-5", std::nullopt},
      {"compdoc-5-6-7", std::nullopt},
      {"compdoc-5-6-" + ab, std::nullopt},
      {"compcdoc-5-6", std::nullopt},
      {"compcdoc-5-6-Q", std::nullopt},
      {"compcdoc-x-6-" + ab, std::nullopt},
  };
  for (const auto& c : casos) EXPECT_EQ(IdContenedor::docCompartido(c.id), c.esperado) << c.id;
}

TEST(Identificadores, UnaRutaCuyaCodificacionLlevaGuionesYSubrayados) {
  // "~~~" encodes as "fn5-" and three "?" as "Pz8_": the parsers cut only at the
  // first one or two "-", so the rest of the text survives whole.
  for (const std::string ruta : {"~~~/", "?\?\?/~~~", "a/~~~"}) {
    // Share 9 with an encoded path that itself contains '-' and '_'. The subfolder and document
    // parsers must both recover the path whole.
    const auto id = RutaCompartida::contenedor(9, ruta);
    EXPECT_EQ(IdContenedor::subcarpetaCompartida(id), (IdSubcarpeta{9, ruta})) << id;
    const auto item = ItemArchivo(ClaseItem::documentoCompartido(doc({}, {}, {}, {}, 4), 9, ruta));
    EXPECT_EQ(IdContenedor::docCompartido(item.itemIdentifier()), (IdDocCompartido{9, 4, ruta}));
  }
  EXPECT_EQ(RutaCompartida::codificar("~~~"), "fn5-");
  EXPECT_EQ(RutaCompartida::codificar("?\?\?"), "Pz8_");
}

TEST(Identificadores, NombreYPadreDeRutas) {
  struct Caso {
    std::string ruta, nombre, padre;
  };
  // A trailing slash is ignored for the name, and empty components are dropped, so "/A//B/" gives
  // name B and parent "A/". A text with no component, such as "///", keeps itself as the name and
  // has an empty parent.
  const Caso casos[] = {
      {"A/", "A", ""},
      {"A", "A", ""},
      {"A/B/", "B", "A/"},
      {"A/B/C", "C", "A/B/"},
      {"A/B/C/", "C", "A/B/"},
      {"/A//B/", "B", "A/"},
      {"///", "///", ""},
      {"", "", ""},
      {"Año 2024/Acta 📁/", "Acta 📁", "Año 2024/"},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(RutaCompartida::nombre(c.ruta), c.nombre) << c.ruta;
    EXPECT_EQ(RutaCompartida::padre(c.ruta), c.padre) << c.ruta;
  }
}

TEST(Identificadores, ElPadreDeUnaSubcarpetaCompartida) {
  // One component: the share itself.
  EXPECT_EQ(ItemArchivo(ClaseItem::subcarpetaCompartida("A/", 5)).parentItemIdentifier(), "comp-5");
  // Two components: the subfolder of the first.
  const auto padre = ItemArchivo(ClaseItem::subcarpetaCompartida("A/B/", 5)).parentItemIdentifier();
  EXPECT_EQ(padre, RutaCompartida::contenedor(5, "A/"));
  EXPECT_EQ(IdContenedor::subcarpetaCompartida(padre), (IdSubcarpeta{5, "A/"}));
  // An empty path is the share.
  EXPECT_EQ(ItemArchivo(ClaseItem::subcarpetaCompartida("", 5)).itemIdentifier(), "comp-5");
}

TEST(Identificadores, EnterosDecimales) {
  struct Caso {
    std::string texto;
    std::optional<Entero> esperado;
  };
  // Accepts an optional sign, leading zeros and the full signed 64-bit range. It rejects overflow,
  // empty or sign-only text, surrounding spaces, separators and non-ASCII digits.
  const Caso casos[] = {
      {"0", 0},
      {"120", 120},
      {"007", 7},
      {"+5", 5},
      {"-5", -5},
      {"9223372036854775807", std::numeric_limits<Entero>::max()},
      {"-9223372036854775808", std::numeric_limits<Entero>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1_000", std::nullopt},
      {"٣", std::nullopt},  // digits of other scripts are not decimal digits here
  };
  for (const auto& c : casos) EXPECT_EQ(IdContenedor::entero(c.texto), c.esperado) << c.texto;
}

TEST(Identificadores, ContenedorDeUnDocumento) {
  // Two folders share the path "Pruebas/". The first in the list, id 30, is the one chosen.
  const std::vector<CarpetaSync> carpetas = {
      carpetaEn(30, "Pruebas/"),
      carpetaEn(31, "Pruebas/"),
      carpetaEn(32, "Otra/"),
  };
  struct Caso {
    const char* que;
    DocumentoSync documento;
    bool conCarpetas;
    std::string esperado;
  };
  const Caso casos[] = {
      {"folder by id", doc({}, 7, {}, 120), true, "carp-120-7"},
      {"folder by id, own documents", doc({}, 7, {}, {}), true, "carp-0-7"},
      {"id before path", doc("Otra/", 7, {}, 120), true, "carp-120-7"},
      {"first folder with that path", doc("Pruebas/", {}, {}, 120), true, "carp-120-30"},
      {"path, own documents", doc("Otra/", {}, {}, {}), true, "carp-0-32"},
      {"path matches no folder", doc("Pruebas", {}, {}, 120), true, "sec-120-documentos"},
      {"path matches no folder, own documents", doc("Nada/", {}, {}, {}), true, "mis-documentos"},
      {"path but no list", doc("Otra/", {}, {}, 120), false, "sec-120-documentos"},
      {"section", doc({}, {}, "actuaciones", 120), true, "sec-120-actuaciones"},
      {"unknown section", doc({}, {}, "otros", 120), true, "sec-120-documentos"},
      {"section in another case", doc({}, {}, "Actuaciones", 120), true, "sec-120-documentos"},
      {"own documents with a section", doc({}, {}, "actuaciones", {}), true, "mis-documentos"},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(contenedor(c.documento, c.conCarpetas ? &carpetas : nullptr), c.esperado) << c.que;
  }
  // The overload taking an optional list gives the same answers: a list matches by path, and
  // nullopt behaves like nullptr, falling back to the section.
  EXPECT_EQ(contenedor(doc("Otra/", {}, {}, 5), std::optional<std::vector<CarpetaSync>>(carpetas)),
            "carp-5-32");
  EXPECT_EQ(contenedor(doc("Otra/", {}, {}, 5), std::nullopt), "sec-5-documentos");
}

}  // namespace
}  // namespace quorvia
