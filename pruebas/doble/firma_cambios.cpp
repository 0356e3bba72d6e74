// The firm's change feed, its clock and fingerprints, and the long poll.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <set>

#include "clientes.h"
#include "firma.h"
#include "servicio_doble.h"

namespace quorvia::pruebas {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// A new authenticated client per call. Its 20-second read timeout outlasts the long polls below.
// json::parse and as_object throw when the body is not a JSON object, and a transport failure
// returns an empty object.
json::object pedirJson(const ServicioDoble& doble, const std::string& ruta, int estado = 200) {
  auto cliente = clienteHttplib(doble);
  cliente->set_basic_auth("ana@acme.test", "secreto");
  cliente->set_read_timeout(std::chrono::seconds(20));
  const auto r = cliente->Get(ruta);
  EXPECT_TRUE(r);
  if (!r) return {};
  EXPECT_EQ(r->status, estado) << ruta << ": " << r->body;
  return json::parse(r->body).as_object();
}

// Percent-encodes every byte except ASCII letters, digits, '-', '.' and '_'. For example ':'
// becomes "%3A" and a space becomes "%20".
std::string codificar(const std::string& texto) {
  std::string salida;
  for (const unsigned char c : texto) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      salida += static_cast<char>(c);
    } else {
      char hex[4];
      // "%%%02X" writes '%' and two uppercase hex digits. Those 3 characters plus the terminator
      // fill hex[4].
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      salida += hex;
    }
  }
  return salida;
}

// Each change moves posicion forward by exactly one and gets an updatedAt strictly later than the
// one before. That holds even for 50 documents added in a tight loop, and every timestamp must
// format back to its exact text.
TEST(FirmaReloj, CadaCambioTieneUnaHoraPosteriorYMueveElContador) {
  Firma firma;
  firma.agregarExpediente(1, "Uno", "orvel");
  const auto antes = firma.posicion();
  std::vector<Id> ids;
  for (int i = 0; i < 50; ++i) ids.push_back(firma.agregarDocumentoPersonal("d" + std::to_string(i), "x"));
  EXPECT_EQ(firma.posicion(), antes + 50);
  std::int64_t anterior = 0;
  for (const Id id : ids) {
    const auto texto = firma.documento(id)->updatedAt;
    const auto ms = milisegundosDesdeIso(texto);
    ASSERT_TRUE(ms) << texto;
    EXPECT_GT(*ms, anterior) << texto;
    EXPECT_EQ(isoDesdeMilisegundos(*ms), texto);
    anterior = *ms;
  }
  firma.renombrarDocumento(ids[0], "primero");
  EXPECT_EQ(firma.posicion(), antes + 51);
  EXPECT_GT(*milisegundosDesdeIso(firma.documento(ids[0])->updatedAt), anterior);
  // The feed's cursor equals the updatedAt of the newest change.
  EXPECT_EQ(firma.cursorCambios(), firma.documento(ids[0])->updatedAt);
}

// Offsets are applied to reach UTC. 12:20:30.5+02:00 is base + 500 ms, and 05:20:30-05:00 is base.
// A space for 'T', no zone, a dot without digits or month 13 all give no value.
TEST(FirmaReloj, LecturaDeFechas) {
  const std::int64_t base = 1714558830000;  // 2024-05-01T10:20:30Z
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> casos = {
      {"2024-05-01T10:20:30.123Z", base + 123},
      {"2024-05-01T10:20:30Z", base},
      {"2024-05-01T12:20:30.5+02:00", base + 500},
      {"2024-05-01T05:20:30.000-05:00", base},
      {"2024-05-01 10:20:30Z", std::nullopt},
      {"2024-05-01T10:20:30", std::nullopt},
      {"2024-05-01T10:20:30.Z", std::nullopt},
      {"2024-13-01T10:20:30Z", std::nullopt},
      {"ayer", std::nullopt},
  };
  for (const auto& [texto, esperado] : casos) EXPECT_EQ(milisegundosDesdeIso(texto), esperado) << texto;
  // Milliseconds are always written as three digits, so 7 becomes ".007".
  EXPECT_EQ(isoDesdeMilisegundos(base + 7), "2024-05-01T10:20:30.007Z");
}

TEST(FirmaHuellas, RecetaDelAlgoritmoUno) {
  EXPECT_EQ(huellaAlgoritmo1({}), "e3b0c44298fc1c149afbf4c8996fb924");
  // Sorted by radicado; the system lower-cased, "orvel" when absent; the name as it is.
  EXPECT_EQ(huellaAlgoritmo1({{12, "RECLAMACION", "Ruiz"}, {5, std::nullopt, "Pérez  contra Gómez"}}),
            "670a93730eff711ce774886cb10b7faf");
}

// Two expedientes: 10 in orvel, with a folder, and 20 in reclamacion. Each gets three documents,
// and there are three personal documents. One document sits in a shared folder, which the feed
// never returns.
class FirmaFeed : public ::testing::Test {
 protected:
  static NuevoDocumento en(std::string nombre, Id radicado) {
    NuevoDocumento d;
    d.nombre = std::move(nombre);
    d.contenido = "x";
    d.radicado = radicado;
    return d;
  }

  FirmaFeed() {
    Firma& f = doble.firma();
    f.agregarExpediente(10, "Orvel diez", "orvel");
    f.agregarExpediente(20, "Reclamación veinte", "reclamacion");
    carpeta = f.agregarCarpeta("Pruebas", 10);
    for (int i = 0; i < 3; ++i) {
      enOrvel.push_back(f.agregarDocumento(en("o" + std::to_string(i), 10)));
      enReclamacion.push_back(f.agregarDocumento(en("r" + std::to_string(i), 20)));
      personales.push_back(f.agregarDocumentoPersonal("p" + std::to_string(i), "x"));
    }
    f.agregarDocumentoCompartido(f.agregarCompartida("C", "luis"), "", "fuera del feed", "x");
  }

  // Walks the feed from `desde` page by page; every id seen, in order.
  std::vector<Id> recorrer(std::string& desde, const std::string& filtro, int* paginas = nullptr) {
    std::vector<Id> ids;
    for (int vuelta = 0; vuelta < 50; ++vuelta) {
      const auto o = pedirJson(doble, "/api/drive/sync/cambios?desde=" + codificar(desde) + filtro);
      for (const auto& d : o.at("cambios").as_array()) ids.push_back(d.as_object().at("id").as_int64());
      for (const auto& c : o.at("carpetasCambios").as_array()) ids.push_back(c.as_object().at("id").as_int64());
      desde = std::string(o.at("cursor").as_string());
      if (paginas) ++*paginas;
      if (!o.at("hayMas").as_bool()) break;
    }
    return ids;
  }

  ServicioDoble doble;
  Id carpeta = 0;
  std::vector<Id> enOrvel, enReclamacion, personales;
};

TEST_F(FirmaFeed, FiltrosPorSistemaYDocumentosPersonales) {
  auto une = [](std::initializer_list<std::vector<Id>> partes) {
    std::set<Id> todo;
    for (const auto& p : partes) todo.insert(p.begin(), p.end());
    return todo;
  };
  const std::vector<Id> laCarpeta{carpeta};
  // With no filter the feed holds both systems and the folder, but no personal documents. Only
  // reclamacion excludes the orvel folder, and misDocumentos=1 adds the personal documents.
  const std::vector<std::pair<std::string, std::set<Id>>> casos = {
      {"", une({enOrvel, enReclamacion, laCarpeta})},
      {"&sistemas=reclamacion", une({enReclamacion})},
      {"&sistemas=orvel&misDocumentos=1", une({enOrvel, laCarpeta, personales})},
      {"&sistemas=orvel,reclamacion&misDocumentos=1", une({enOrvel, enReclamacion, laCarpeta, personales})},
  };
  for (const auto& [filtro, esperado] : casos) {
    SCOPED_TRACE(filtro);
    std::string desde;
    const auto ids = recorrer(desde, filtro);
    EXPECT_EQ(std::set<Id>(ids.begin(), ids.end()), esperado);
    // Comparing the size as well as the set shows that no id came twice.
    EXPECT_EQ(ids.size(), esperado.size());
    EXPECT_EQ(desde, doble.firma().cursorCambios());
  }
  // A cursor that is not a date, or an unknown system, gives 400.
  pedirJson(doble, "/api/drive/sync/cambios?desde=ayer", 400);
  pedirJson(doble, "/api/drive/sync/cambios?desde=&sistemas=orvel,penal", 400);
}

TEST_F(FirmaFeed, PaginasCortadasNoPierdenNiRepitenCambios) {
  auto ajustes = doble.firma().ajustes();
  // Ten items with pages of 4 must come back in exactly 3 pages: 4, 4 and 2.
  ajustes.paginaCambios = 4;
  doble.firma().fijarAjustes(ajustes);
  const std::string filtro = "&sistemas=orvel,reclamacion&misDocumentos=1";
  std::string desde;
  int paginas = 0;
  auto ids = recorrer(desde, filtro, &paginas);
  EXPECT_EQ(ids.size(), 10u);
  EXPECT_EQ(std::set<Id>(ids.begin(), ids.end()).size(), 10u);
  EXPECT_EQ(paginas, 3);

  // After the cursor: only what changed since, deletions included.
  Firma& f = doble.firma();
  f.cambiarContenido(enOrvel[1], "nuevo");
  f.eliminarDocumento(personales[2]);
  // Only the two changes made after the cursor are returned, in order. The new content gives
  // version 2, and the deletion shows eliminado true. huellas=1 adds a fingerprint per system.
  const auto o = pedirJson(doble, "/api/drive/sync/cambios?desde=" + codificar(desde) + filtro + "&huellas=1");
  const auto& cambios = o.at("cambios").as_array();
  ASSERT_EQ(cambios.size(), 2u);
  EXPECT_EQ(cambios[0].as_object().at("id").as_int64(), enOrvel[1]);
  EXPECT_EQ(cambios[0].as_object().at("version").as_int64(), 2);
  EXPECT_FALSE(cambios[0].as_object().at("eliminado").as_bool());
  EXPECT_EQ(cambios[1].as_object().at("id").as_int64(), personales[2]);
  EXPECT_TRUE(cambios[1].as_object().at("eliminado").as_bool());
  EXPECT_EQ(o.at("expedientes").as_object().at("algoritmo").as_int64(), 1);
  EXPECT_EQ(o.at("expedientes").as_object().at("huellas").as_object().at("reclamacion").as_string(),
            huellaAlgoritmo1({{20, "reclamacion", "Reclamación veinte"}}));
  desde = std::string(o.at("cursor").as_string());
  // From the new cursor nothing is left to read.
  EXPECT_TRUE(recorrer(desde, filtro).empty());
}

// Long-poll tests with a 300 ms maximum wait. Adding an expediente makes posicion greater than
// zero.
class FirmaEspera : public ::testing::Test {
 protected:
  FirmaEspera() {
    auto ajustes = doble.firma().ajustes();
    ajustes.esperaMaxima = 300ms;
    doble.firma().fijarAjustes(ajustes);
    doble.firma().agregarExpediente(1, "Uno", "orvel");
  }

  std::future<json::object> esperarEnSegundoPlano(std::int64_t desde) {
    // The request runs on its own thread, so the test can cause a change meanwhile. The future's
    // destructor blocks until the request ends.
    return std::async(std::launch::async, [this, desde] {
      return pedirJson(doble, "/api/drive/sync/esperar?desde=" + std::to_string(desde));
    });
  }

  ServicioDoble doble;
};

TEST_F(FirmaEspera, ContestaEnSeguidaSiYaHayNovedadYSinoAlAcabarSuEspera) {
  const auto en = doble.firma().posicion();
  ASSERT_GT(en, 0);
  // A desde behind posicion is answered at once with despertar true and en equal to posicion.
  auto o = pedirJson(doble, "/api/drive/sync/esperar?desde=" + std::to_string(en - 1));
  EXPECT_TRUE(o.at("despertar").as_bool());
  EXPECT_EQ(o.at("en").as_int64(), en);

  const auto inicio = std::chrono::steady_clock::now();
  // A desde equal to posicion waits the full maximum and returns despertar false. 290 ms leaves
  // room for timer slack, and 2 s bounds a wait that never ends.
  o = pedirJson(doble, "/api/drive/sync/esperar?desde=" + std::to_string(en));
  const auto tardo = std::chrono::steady_clock::now() - inicio;
  EXPECT_FALSE(o.at("despertar").as_bool());
  EXPECT_EQ(o.at("en").as_int64(), en);
  EXPECT_FALSE(o.contains("motivo"));
  EXPECT_GE(tardo, 290ms);
  EXPECT_LT(tardo, 2s);
  // A desde that is not a number gives 400.
  pedirJson(doble, "/api/drive/sync/esperar?desde=x", 400);
}

TEST_F(FirmaEspera, LaEsperaRetenidaDespiertaConUnCambioOConUnAviso) {
  auto ajustes = doble.firma().ajustes();
  // The 10-second wait exceeds the 5-second wait below, so a timeout cannot pass for a wake-up.
  ajustes.esperaMaxima = 10s;  // only the change or the notice may end these waits
  doble.firma().fijarAjustes(ajustes);
  struct Caso {
    const char* nombre;
    std::function<void(Firma&)> provocar;
    bool despertar;
    std::optional<std::string> motivo;
  };
  const std::vector<Caso> casos = {
      {"cambio", [](Firma& f) { f.agregarDocumentoPersonal("nuevo", "x"); }, true, std::nullopt},
      {"aviso sin motivo", [](Firma& f) { f.avisar(); }, true, std::nullopt},
      {"reinicio", [](Firma& f) { f.avisar("reinicio"); }, false, "reinicio"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    const auto en = doble.firma().posicion();
    auto espera = esperarEnSegundoPlano(en);
    // Waits until one request is held, so the change comes after the poll has started waiting
    // rather than before it.
    ASSERT_TRUE(doble.firma().esperarRetenidas(1));
    c.provocar(doble.firma());
    ASSERT_EQ(espera.wait_for(5s), std::future_status::ready);
    const auto o = espera.get();
    EXPECT_EQ(o.at("despertar").as_bool(), c.despertar);
    // A change and a notice without a reason both report en + 1. A notice with a reason leaves en
    // as it was, returns despertar false, and carries the motivo.
    EXPECT_EQ(o.at("en").as_int64(), c.despertar ? en + 1 : en);
    if (c.motivo) {
      EXPECT_EQ(o.at("motivo").as_string(), *c.motivo);
    } else {
      EXPECT_FALSE(o.contains("motivo"));
    }
  }
}

}  // namespace
}  // namespace quorvia::pruebas
