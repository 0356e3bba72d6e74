// Reading the service's view: tree, listing, expedients, personal documents,
// one document, shares, the change feed and the long poll.
#include "Compartido/ApiCliente.h"
#include "Compartido/ExpedientesHuella.h"

namespace quorvia {

namespace {

// Wrapper for the single-document answer; documento() returns only its documento field.
struct RespuestaDocumento {
  bool success = false;
  DocumentoSync documento;
};

// Ids and offsets go into paths and queries as plain decimal text.
std::string decimal(Entero n) { return std::to_string(n); }

// Every page from offset 0, while a page says more follow and is not empty; the
// offset advances by the items already received.
template <typename Elemento, typename PedirPagina, typename Elementos>
std::vector<Elemento> todasLasPaginas(PedirPagina pedir, Elementos elementosDe) {
  std::vector<Elemento> todos;
  Entero offset = 0;
  for (;;) {
    auto pagina = pedir(offset);
    // elementosDe returns a reference into the page, so the items are moved out of it rather than
    // copied.
    auto& recibidos = elementosDe(pagina);
    const auto cuantos = static_cast<Entero>(recibidos.size());
    todos.insert(todos.end(), std::make_move_iterator(recibidos.begin()),
                 std::make_move_iterator(recibidos.end()));
    // A hayMas of anything but true ends the loop, and so does an empty page even when it claims
    // more. For pages of 50, 50 and 20 with hayMas true, true, false, the offsets are 0, 50 and
    // 100, and 120 items are returned.
    if (pagina.hayMas != true || cuantos == 0) return todos;
    offset += cuantos;
  }
}

}  // namespace

}  // namespace quorvia

namespace quorvia::json {
QUORVIA_CAMPOS(RespuestaDocumento, requerido("success", &RespuestaDocumento::success),
               requerido("documento", &RespuestaDocumento::documento));
}  // namespace quorvia::json

namespace quorvia {

RespuestaListado ApiCliente::listado(const std::optional<std::string>& cursor) const {
  plataforma::ElementosConsulta consulta;
  // Without a cursor the request has no query, which asks for the listing from its start.
  if (cursor) consulta.emplace_back("cursor", *cursor);
  return json::decodificar<RespuestaListado>(
      ejecutar(solicitud("GET", "api/drive/sync/listado", consulta)));
}

RespuestaArbol ApiCliente::arbol(const std::optional<std::string>& sistema, Entero offset) const {
  plataforma::ElementosConsulta consulta;
  if (sistema) consulta.emplace_back("sistema", *sistema);
  // Offset 0 is left out, so the first page's URL carries no offset parameter.
  if (offset > 0) consulta.emplace_back("offset", decimal(offset));
  return json::decodificar<RespuestaArbol>(ejecutar(solicitud("GET", "api/drive/sync/arbol", consulta)));
}

std::vector<ExpedienteSync> ApiCliente::arbolCompleto(const std::optional<std::string>& sistema) const {
  return todasLasPaginas<ExpedienteSync>([&](Entero offset) { return arbol(sistema, offset); },
                                         [](RespuestaArbol& p) -> auto& { return p.expedientes; });
}

RespuestaDocumentos ApiCliente::documentos(Entero deExpediente) const {
  return json::decodificar<RespuestaDocumentos>(
      ejecutar(solicitud("GET", "api/drive/sync/arbol/" + decimal(deExpediente))));
}

RespuestaDocumentos ApiCliente::misDocumentos() const {
  return json::decodificar<RespuestaDocumentos>(
      ejecutar(solicitud("GET", "api/drive/sync/arbol/mis-documentos")));
}

DocumentoSync ApiCliente::documento(Entero id) const {
  return json::decodificar<RespuestaDocumento>(
             ejecutar(solicitud("GET", "api/drive/sync/doc/" + decimal(id))))
      .documento;
}

RespuestaCompartidas ApiCliente::compartidas() const {
  return json::decodificar<RespuestaCompartidas>(
      ejecutar(solicitud("GET", "api/drive/sync/compartidas")));
}

RespuestaCompartida ApiCliente::compartida(Entero id, const std::string& ruta, Entero offset) const {
  plataforma::ElementosConsulta consulta;
  // An empty ruta is left out of the query, not sent as "ruta=".
  if (!ruta.empty()) consulta.emplace_back("ruta", ruta);
  if (offset > 0) consulta.emplace_back("offset", decimal(offset));
  return json::decodificar<RespuestaCompartida>(
      ejecutar(solicitud("GET", "api/drive/sync/compartidas/" + decimal(id), consulta)));
}

std::vector<DocumentoSync> ApiCliente::documentosDeCompartida(Entero id, const std::string& ruta) const {
  return todasLasPaginas<DocumentoSync>([&](Entero offset) { return compartida(id, ruta, offset); },
                                        [](RespuestaCompartida& p) -> auto& { return p.documentos; });
}

RespuestaCambios ApiCliente::cambios(const std::string& desde, const std::vector<Sistema>& sistemas,
                                     bool incluirPersonales) const {
  // Query order is desde, then the system codes joined with commas (for example "a,b"), then
  // misDocumentos=1 when asked, then huellas=1 on every call.
  plataforma::ElementosConsulta consulta{{"desde", desde}};
  if (!sistemas.empty()) {
    std::string codigos;
    for (const Sistema s : sistemas) {
      if (!codigos.empty()) codigos += ',';
      codigos += codigo(s);
    }
    consulta.emplace_back("sistemas", codigos);
  }
  if (incluirPersonales) consulta.emplace_back("misDocumentos", "1");
  consulta.emplace_back("huellas", "1");
  plataforma::Cabeceras adicionales;
  // The report goes in as an extra header only when tomar() returns one; otherwise no such header
  // is sent.
  if (auto informe = InformeReconciliacion::compartido().tomar()) {
    adicionales.emplace_back("X-OrvelDrive-Reconciliado", std::move(*informe));
  }
  return json::decodificar<RespuestaCambios>(
      ejecutar(solicitud("GET", "api/drive/sync/cambios", consulta, std::nullopt, adicionales)));
}

RespuestaEspera ApiCliente::esperar(Entero desde) const {
  auto s = solicitud("GET", "api/drive/sync/esperar", {{"desde", decimal(desde)}});
  // This replaces the 60-second kLimite that solicitud set, because the long poll is expected to
  // outlast an ordinary request.
  s.limite = std::chrono::seconds(70);
  return json::decodificar<RespuestaEspera>(ejecutar(s));
}

}  // namespace quorvia
