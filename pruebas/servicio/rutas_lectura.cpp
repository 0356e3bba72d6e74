// Reading the firm: the paged tree, the full listing with its cursors, one
// expedient, the user's own documents, one document, the shares, the change
// feed with its fingerprints and the long poll.
#include <algorithm>
#include <limits>
#include <set>

#include "rutas.h"

namespace quorvia::pruebas {

namespace {

using boost::json::array;
using boost::json::object;
using rutas::consulta;
using rutas::entero;
using rutas::json;
using rutas::rechazo;

// The order that systems take in the listing's root, and the systems used when a request names
// none.
const std::vector<std::string> kSistemas = {"orvel", "reclamacion"};

bool esSistema(std::string_view s) { return s == "orvel" || s == "reclamacion"; }

// Query checks run before firma.leer; an absent offset starts at 0, while a negative or
// non-integer one is refused.
Respuesta arbol(const Firma& firma, const SolicitudGrabada& s) {
  const auto sistema = consulta(s, "sistema");
  if (sistema && !esSistema(*sistema)) return rechazo(400, "sistemaDesconocido", "sistema desconocido");
  std::int64_t offset = 0;
  if (const auto texto = consulta(s, "offset")) {
    const auto valor = entero(*texto);
    if (!valor || *valor < 0) return rechazo(400, "offsetInvalido", "offset no valido");
    offset = *valor;
  }
  const auto pagina = firma.ajustes().paginaArbol;
  return firma.leer([&](const DatosFirma& d) {
    std::vector<const ExpedienteFirma*> todos;
    for (const auto& [radicado, e] : d.expedientes) {
      if (e.visible && (!sistema || e.sistema == *sistema)) todos.push_back(&e);
    }
    const auto total = static_cast<std::int64_t>(todos.size());
    array expedientes;
    // Pages are cut from the filtered list: with 5 expedients, page size 2 and offset 4, one is
    // returned and hayMas is false; offset 10 returns none, also with hayMas false.
    for (std::int64_t i = offset; i < total && i < offset + pagina; ++i) {
      const auto& e = *todos[static_cast<std::size_t>(i)];
      expedientes.push_back(object{{"radicado", e.radicado}, {"nombre", e.nombre}, {"sistema", e.sistema}});
    }
    const bool hayMas = offset + static_cast<std::int64_t>(expedientes.size()) < total;
    return json(200, object{{"success", true},
                            {"total", total},
                            {"offset", offset},
                            {"hayMas", hayMas},
                            {"expedientes", std::move(expedientes)}});
  });
}

object expedienteListado(const ExpedienteFirma& e) {
  array secciones;
  for (const auto& s : e.secciones) secciones.push_back(boost::json::string(s));
  return object{{"radicado", e.radicado},
                {"nombre", e.nombre},
                {"sistema", e.sistema},
                {"secciones", std::move(secciones)}};
}

Respuesta listado(Firma& firma, const SolicitudGrabada& s) {
  const auto pagina = firma.ajustes().paginaListado;
  const auto cursor = consulta(s, "cursor");
  // Uses firma.cambiar, not leer, because handing out a cursor stores it in d.cursoresListado.
  return firma.cambiar([&](DatosFirma& d) {
    // A missing or empty cursor starts the listing; a cursor not found in d.cursoresListado is
    // refused with cursorVencido.
    const bool primera = !cursor || cursor->empty();
    Id despuesDe = 0;
    if (!primera) {
      const auto it = d.cursoresListado.find(*cursor);
      if (it == d.cursoresListado.end()) {
        return rechazo(400, "cursorVencido", "el cursor del listado vencio; empiece de nuevo");
      }
      despuesDe = it->second;
    }
    std::vector<const DocumentoFirma*> vivos;
    for (const auto& [id, doc] : d.documentos) {
      if (!doc.eliminado && d.visible(doc)) vivos.push_back(&doc);
    }
    array documentos;
    Id ultimo = despuesDe;
    bool hayMas = false;
    for (const auto* doc : vivos) {
      // A cursor stores the id of the last document sent and the next page skips every id at or
      // below it: with d.documentos walked by ascending id 3, 5, 9 and page size 2, the first page
      // gives 3 and 5, the next gives 9.
      if (doc->id <= despuesDe) continue;
      // hayMas is set only on meeting a live document beyond a full page, so when exactly one page
      // remains that page has hayMas false and no cursor.
      if (static_cast<int>(documentos.size()) == pagina) {
        hayMas = true;
        break;
      }
      documentos.push_back(rutas::documento(d, *doc));
      ultimo = doc->id;
    }
    object respuesta{{"success", true}, {"version", 1}};
    array expedientes;
    array carpetas;
    // Expedients, folders and the root go only on the first page; later pages carry those arrays
    // empty.
    if (primera) {
      std::set<std::string> conExpedientes;
      for (const auto& [radicado, e] : d.expedientes) {
        if (!e.visible) continue;
        expedientes.push_back(expedienteListado(e));
        conExpedientes.insert(e.sistema);
      }
      for (const auto& [id, c] : d.carpetas) {
        if (!c.eliminado && d.visible(c)) carpetas.push_back(rutas::carpeta(d, c));
      }
      array sistemas;
      // A system is listed only when it has a visible expedient.
      for (const auto& sistema : kSistemas) {
        if (conExpedientes.contains(sistema)) sistemas.push_back(boost::json::string(sistema));
      }
      array compartidas;
      for (const auto& [id, c] : d.compartidas) compartidas.push_back(rutas::compartida(c));
      respuesta["raiz"] = object{{"sistemas", std::move(sistemas)}, {"compartidas", std::move(compartidas)}};
    }
    // The total counts every live visible document, not just this page.
    respuesta["totalDocumentos"] = static_cast<std::int64_t>(vivos.size());
    respuesta["expedientes"] = std::move(expedientes);
    respuesta["carpetas"] = std::move(carpetas);
    respuesta["documentos"] = std::move(documentos);
    respuesta["hayMas"] = hayMas;
    if (hayMas) {
      // Each new cursor gets a fresh "l<n>" name from d.siguienteCursor; earlier cursors are not
      // removed here.
      const std::string siguiente = "l" + std::to_string(d.siguienteCursor++);
      d.cursoresListado[siguiente] = ultimo;
      respuesta["cursor"] = siguiente;
    }
    respuesta["cursorCambios"] = d.cursorCambios();
    return json(200, respuesta);
  });
}

// With no radicado it lists the user's own tree: folders and documents without an expedient,
// leaving out documents of shares.
Respuesta contenido(const Firma& firma, std::optional<Id> radicado) {
  return firma.leer([&](const DatosFirma& d) {
    object respuesta{{"success", true}};
    if (radicado) {
      const auto it = d.expedientes.find(*radicado);
      if (it == d.expedientes.end() || !it->second.visible) {
        return rechazo(404, "noEncontrado", "expediente desconocido");
      }
      // For an expedient the answer starts as its listing record, so radicado, nombre, sistema and
      // secciones sit beside the arrays.
      respuesta = expedienteListado(it->second);
      respuesta.emplace("success", true);
    }
    array carpetas;
    for (const auto& [id, c] : d.carpetas) {
      if (!c.eliminado && c.radicado == radicado) carpetas.push_back(rutas::carpeta(d, c));
    }
    array documentos;
    for (const auto& [id, doc] : d.documentos) {
      if (!doc.eliminado && !doc.compartidaId && doc.radicado == radicado) {
        documentos.push_back(rutas::documento(d, doc));
      }
    }
    respuesta["carpetas"] = std::move(carpetas);
    respuesta["documentos"] = std::move(documentos);
    return json(200, respuesta);
  });
}

Respuesta documento(const Firma& firma, Id id) {
  return firma.leer([&](const DatosFirma& d) {
    const auto it = d.documentos.find(id);
    // Documents in a share skip the visibility test, so a shared document can be read by id.
    if (it == d.documentos.end() || it->second.eliminado ||
        (!it->second.compartidaId && !d.visible(it->second))) {
      return rechazo(404, "noEncontrado", "documento desconocido");
    }
    return json(200, object{{"success", true}, {"documento", rutas::documento(d, it->second)}});
  });
}

Respuesta compartidas(const Firma& firma) {
  return firma.leer([&](const DatosFirma& d) {
    array lista;
    for (const auto& [id, c] : d.compartidas) lista.push_back(rutas::compartida(c));
    return json(200, object{{"success", true}, {"compartidas", std::move(lista)}});
  });
}

Respuesta compartida(const Firma& firma, Id id, const SolicitudGrabada& s) {
  // Slashes are trimmed at both ends, so "/2024/" and "2024" name the same place and "" is the
  // share's top.
  std::string ruta = consulta(s, "ruta").value_or("");
  while (!ruta.empty() && ruta.back() == '/') ruta.pop_back();
  while (!ruta.empty() && ruta.front() == '/') ruta.erase(0, 1);
  std::int64_t offset = 0;
  if (const auto texto = consulta(s, "offset")) {
    const auto valor = entero(*texto);
    if (!valor || *valor < 0) return rechazo(400, "offsetInvalido", "offset no valido");
    offset = *valor;
  }
  const auto pagina = firma.ajustes().paginaCompartida;
  return firma.leer([&](const DatosFirma& d) {
    const auto it = d.compartidas.find(id);
    if (it == d.compartidas.end()) return rechazo(404, "noEncontrado", "compartida desconocida");
    std::vector<const DocumentoFirma*> aqui;
    std::set<std::string> subcarpetas;
    const std::string prefijo = ruta.empty() ? "" : ruta + "/";
    // Documents exactly at ruta are listed; deeper ones only lend their first segment below ruta
    // as a subfolder. At the top of the demonstration share this gives Índice.txt and a subfolder
    // "2024".
    for (const auto& [docId, doc] : d.documentos) {
      if (doc.eliminado || doc.compartidaId != id) continue;
      if (doc.rutaCompartida == ruta) {
        aqui.push_back(&doc);
      } else if (doc.rutaCompartida.starts_with(prefijo)) {
        const std::string resto = doc.rutaCompartida.substr(prefijo.size());
        subcarpetas.insert(resto.substr(0, resto.find('/')));
      }
    }
    array documentos;
    // Only documents are paged; subfolders always come all together, sorted by the set.
    for (std::int64_t i = offset; i < static_cast<std::int64_t>(aqui.size()) && i < offset + pagina; ++i) {
      documentos.push_back(rutas::documento(d, *aqui[static_cast<std::size_t>(i)]));
    }
    const bool hayMas = offset + static_cast<std::int64_t>(documentos.size()) <
                        static_cast<std::int64_t>(aqui.size());
    array carpetas;
    for (const auto& nombre : subcarpetas) {
      carpetas.push_back(object{{"nombre", nombre}, {"ruta", prefijo + nombre}});
    }
    return json(200, object{{"success", true},
                            {"compartida", object{{"id", id}, {"nombre", it->second.nombre}}},
                            {"soloLectura", it->second.soloLectura},
                            {"ruta", ruta},
                            {"hayMas", hayMas},
                            {"carpetas", std::move(carpetas)},
                            {"documentos", std::move(documentos)}});
  });
}

std::optional<std::vector<std::string>> sistemasPedidos(const SolicitudGrabada& s) {
  const auto texto = consulta(s, "sistemas");
  if (!texto) return kSistemas;
  std::vector<std::string> sistemas;
  std::size_t inicio = 0;
  // The <= lets the piece after the last comma, or the whole text when there is none, be read:
  // "orvel,orvel" gives one system, while "" or "orvel," give an empty piece and refuse the
  // request.
  while (inicio <= texto->size()) {
    const std::size_t coma = std::min(texto->find(',', inicio), texto->size());
    const std::string codigo = texto->substr(inicio, coma - inicio);
    if (!esSistema(codigo)) return std::nullopt;
    if (std::find(sistemas.begin(), sistemas.end(), codigo) == sistemas.end()) sistemas.push_back(codigo);
    inicio = coma + 1;
  }
  return sistemas;
}

Respuesta cambios(Firma& firma, const SolicitudGrabada& s) {
  const std::string desde = consulta(s, "desde").value_or("");
  // With no desde the lower bound is the smallest int64, so every change qualifies.
  std::int64_t desdeMs = std::numeric_limits<std::int64_t>::min();
  if (!desde.empty()) {
    const auto ms = milisegundosDesdeIso(desde);
    if (!ms) return rechazo(400, "desdeInvalido", "'desde' no es una fecha ISO 8601");
    desdeMs = *ms;
  }
  const auto sistemas = sistemasPedidos(s);
  if (!sistemas) return rechazo(400, "sistemaDesconocido", "sistema desconocido");
  // Only the exact value "1" turns these on.
  const bool personales = consulta(s, "misDocumentos") == "1";
  const bool huellas = consulta(s, "huellas") == "1";
  const auto pagina = firma.ajustes().paginaCambios;
  // cambiar is needed because the X-OrvelDrive-Reconciliado header, when sent, is appended to
  // d.reconciliados.
  return firma.cambiar([&](DatosFirma& d) {
    if (const auto informe = s.cabecera("X-OrvelDrive-Reconciliado")) d.reconciliados.push_back(*informe);
    auto pedido = [&](std::optional<Id> radicado) {
      // Items with no expedient are the user's own and come only with misDocumentos=1; others need
      // a visible expedient in a requested system.
      if (!radicado) return personales;
      const auto it = d.expedientes.find(*radicado);
      return it != d.expedientes.end() && it->second.visible &&
             std::find(sistemas->begin(), sistemas->end(), it->second.sistema) != sistemas->end();
    };
    // Every change has a time of its own, so a page cut between two never splits one.
    struct Cambio {
      std::int64_t ms;
      const DocumentoFirma* documento;
      const CarpetaFirma* carpeta;
    };
    std::vector<Cambio> lista;
    for (const auto& [id, doc] : d.documentos) {
      const auto ms = milisegundosDesdeIso(doc.updatedAt).value_or(0);
      // Documents in shares never enter the feed; deleted items are kept, so a deletion shows
      // through the eliminado flag. An unreadable updatedAt counts as 0.
      if (!doc.compartidaId && ms > desdeMs && pedido(doc.radicado)) lista.push_back({ms, &doc, nullptr});
    }
    for (const auto& [id, c] : d.carpetas) {
      const auto ms = milisegundosDesdeIso(c.updatedAt).value_or(0);
      if (ms > desdeMs && pedido(c.radicado)) lista.push_back({ms, nullptr, &c});
    }
    std::sort(lista.begin(), lista.end(), [](const Cambio& a, const Cambio& b) { return a.ms < b.ms; });
    const bool hayMas = static_cast<int>(lista.size()) > pagina;
    // Only the earliest pagina changes stay; the cursor then becomes the time of the last one
    // kept, and since the test is ms > desdeMs, a next call with desde set to it starts just
    // after.
    if (hayMas) lista.resize(static_cast<std::size_t>(pagina));
    array documentos;
    array carpetas;
    for (const auto& c : lista) {
      if (c.documento) documentos.push_back(rutas::documento(d, *c.documento));
      if (c.carpeta) carpetas.push_back(rutas::carpeta(d, *c.carpeta));
    }
    object respuesta{{"success", true},
                     {"cambios", std::move(documentos)},
                     {"carpetasCambios", std::move(carpetas)},
                     {"cursor", hayMas ? isoDesdeMilisegundos(lista.back().ms) : d.cursorCambios()},
                     {"hayMas", hayMas}};
    // With huellas=1 each requested system gets the huellaAlgoritmo1 value of its visible
    // expedients under expedientes.huellas.
    if (huellas) {
      object porSistema;
      for (const auto& sistema : *sistemas) {
        std::vector<ExpedienteHuella> lista;
        for (const auto& [radicado, e] : d.expedientes) {
          if (e.visible && e.sistema == sistema) lista.push_back({e.radicado, e.sistema, e.nombre});
        }
        porSistema[sistema] = huellaAlgoritmo1(std::move(lista));
      }
      respuesta["expedientes"] = object{{"algoritmo", 1}, {"huellas", std::move(porSistema)}};
    }
    return json(200, respuesta);
  });
}

Respuesta esperar(Firma& firma, const SolicitudGrabada& s) {
  // An absent desde reads as "" and fails entero, so it is refused like any non-integer.
  const auto desde = entero(consulta(s, "desde").value_or(""));
  if (!desde) return rechazo(400, "desdeInvalido", "'desde' debe ser un entero");
  // The answer reports what firma.esperar returned: despertar, en, and motivo when there is one.
  const auto espera = firma.esperar(*desde);
  object respuesta{{"success", true}, {"despertar", espera.despertar}, {"en", espera.en}};
  if (espera.motivo) respuesta["motivo"] = *espera.motivo;
  return json(200, respuesta);
}

}  // namespace

void registrarRutasLectura(const Registrar& registrar, Firma& firma) {
  registrar([&firma](const SolicitudGrabada& s) -> std::optional<Respuesta> {
    // Only GET requests are read here; any other method gives nothing.
    if (s.metodo != "GET") return std::nullopt;
    const std::string& r = s.ruta;
    if (r == "/api/drive/sync/arbol") return arbol(firma, s);
    if (r == "/api/drive/sync/listado") return listado(firma, s);
    if (r == "/api/drive/sync/arbol/mis-documentos") return contenido(firma, std::nullopt);
    if (r == "/api/drive/sync/compartidas") return compartidas(firma);
    if (r == "/api/drive/sync/cambios") return cambios(firma, s);
    if (r == "/api/drive/sync/esperar") return esperar(firma, s);
    if (const auto p = rutas::casar(r, "/api/drive/sync/arbol/*")) {
      const auto radicado = entero(p->at(0));
      if (!radicado) return rechazo(404, "noEncontrado", "expediente desconocido");
      return contenido(firma, *radicado);
    }
    if (const auto p = rutas::casar(r, "/api/drive/sync/doc/*")) {
      // Being a single segment, this pattern does not catch doc/12/renombrar.
      const auto id = entero(p->at(0));
      if (!id) return rechazo(404, "noEncontrado", "documento desconocido");
      return documento(firma, *id);
    }
    if (const auto p = rutas::casar(r, "/api/drive/sync/compartidas/*")) {
      const auto id = entero(p->at(0));
      if (!id) return rechazo(404, "noEncontrado", "compartida desconocida");
      return compartida(firma, *id, s);
    }
    return std::nullopt;
  });
}

}  // namespace quorvia::pruebas
