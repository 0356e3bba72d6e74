// Reading the service's view: tree, listing, expedients, personal documents,
// one document, shares, the change feed and the long poll.
#include "Compartido/ApiCliente.h"
#include "Compartido/ExpedientesHuella.h"

namespace quorvia {

namespace {

struct RespuestaDocumento {
  bool success = false;
  DocumentoSync documento;
};

std::string decimal(Entero n) { return std::to_string(n); }

}  // namespace

}  // namespace quorvia

namespace quorvia::json {
QUORVIA_CAMPOS(RespuestaDocumento, requerido("success", &RespuestaDocumento::success),
               requerido("documento", &RespuestaDocumento::documento));
}  // namespace quorvia::json

namespace quorvia {

RespuestaListado ApiCliente::listado(const std::optional<std::string>& cursor) const {
  plataforma::ElementosConsulta consulta;
  if (cursor) consulta.emplace_back("cursor", *cursor);
  return json::decodificar<RespuestaListado>(
      ejecutar(solicitud("GET", "api/drive/sync/listado", consulta)));
}

RespuestaArbol ApiCliente::arbol(const std::optional<std::string>& sistema, Entero offset) const {
  plataforma::ElementosConsulta consulta;
  if (sistema) consulta.emplace_back("sistema", *sistema);
  if (offset > 0) consulta.emplace_back("offset", decimal(offset));
  return json::decodificar<RespuestaArbol>(ejecutar(solicitud("GET", "api/drive/sync/arbol", consulta)));
}

std::vector<ExpedienteSync> ApiCliente::arbolCompleto(const std::optional<std::string>& sistema) const {
  std::vector<ExpedienteSync> todos;
  Entero offset = 0;
  for (;;) {
    auto pagina = arbol(sistema, offset);
    const auto recibidos = static_cast<Entero>(pagina.expedientes.size());
    todos.insert(todos.end(), std::make_move_iterator(pagina.expedientes.begin()),
                 std::make_move_iterator(pagina.expedientes.end()));
    if (pagina.hayMas != true || recibidos == 0) return todos;
    offset += recibidos;
  }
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
  if (!ruta.empty()) consulta.emplace_back("ruta", ruta);
  if (offset > 0) consulta.emplace_back("offset", decimal(offset));
  return json::decodificar<RespuestaCompartida>(
      ejecutar(solicitud("GET", "api/drive/sync/compartidas/" + decimal(id), consulta)));
}

std::vector<DocumentoSync> ApiCliente::documentosDeCompartida(Entero id, const std::string& ruta) const {
  std::vector<DocumentoSync> todos;
  Entero offset = 0;
  for (;;) {
    auto pagina = compartida(id, ruta, offset);
    const auto recibidos = static_cast<Entero>(pagina.documentos.size());
    todos.insert(todos.end(), std::make_move_iterator(pagina.documentos.begin()),
                 std::make_move_iterator(pagina.documentos.end()));
    if (pagina.hayMas != true || recibidos == 0) return todos;
    offset += recibidos;
  }
}

RespuestaCambios ApiCliente::cambios(const std::string& desde, const std::vector<Sistema>& sistemas,
                                     bool incluirPersonales) const {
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
  if (auto informe = InformeReconciliacion::compartido().tomar()) {
    adicionales.emplace_back("X-OrvelDrive-Reconciliado", std::move(*informe));
  }
  return json::decodificar<RespuestaCambios>(
      ejecutar(solicitud("GET", "api/drive/sync/cambios", consulta, std::nullopt, adicionales)));
}

RespuestaEspera ApiCliente::esperar(Entero desde) const {
  auto s = solicitud("GET", "api/drive/sync/esperar", {{"desde", decimal(desde)}});
  s.limite = std::chrono::seconds(70);
  return json::decodificar<RespuestaEspera>(ejecutar(s));
}

}  // namespace quorvia
