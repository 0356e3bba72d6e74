/*
 * Helpers shared by the route files: matching a path against a pattern with single-segment
 * wildcards, reading integers and query items, and writing responses and refusals as serialized
 * JSON. The record writers turn a document, folder or share into the JSON object the routes
 * return, reading DatosFirma to resolve folder paths and share names, so a caller passes the same
 * data it is reading or changing.
 */
#include <charconv>

#include "rutas.h"

namespace quorvia::pruebas::rutas {

std::optional<std::vector<std::string>> casar(std::string_view ruta, std::string_view patron) {
  std::vector<std::string> piezas;
  std::size_t i = 0;
  std::size_t j = 0;
  while (j < patron.size()) {
    if (patron[j] == '*') {
      // A piece runs to the next "/" and is never empty.
      const std::size_t fin = std::min(ruta.find('/', i), ruta.size());
      if (fin == i) return std::nullopt;
      piezas.emplace_back(ruta.substr(i, fin - i));
      i = fin;
      ++j;
      continue;
    }
    if (i >= ruta.size() || ruta[i] != patron[j]) return std::nullopt;
    ++i;
    ++j;
  }
  if (i != ruta.size()) return std::nullopt;
  return piezas;
}

std::optional<std::int64_t> entero(std::string_view texto) {
  std::int64_t valor = 0;
  const auto [fin, ec] = std::from_chars(texto.data(), texto.data() + texto.size(), valor);
  // from_chars takes an optional leading '-' but no '+' or spaces, and reports overflow as an
  // error; "12a" fails because parsing stops before the end.
  if (texto.empty() || ec != std::errc{} || fin != texto.data() + texto.size()) return std::nullopt;
  return valor;
}

// With a repeated name the first item wins, as leerConsulta keeps the order sent.
std::optional<std::string> consulta(const SolicitudGrabada& s, std::string_view nombre) {
  for (const auto& [clave, valor] : s.consulta) {
    if (clave == nombre) return valor;
  }
  return std::nullopt;
}

Respuesta json(int estado, const boost::json::value& cuerpo) {
  Respuesta r;
  r.estado = estado;
  r.cuerpo = boost::json::serialize(cuerpo);
  return r;
}

Respuesta rechazo(int estado, std::string_view codigo, std::string_view mensaje) {
  return json(estado, boost::json::object{{"code", codigo}, {"message", mensaje}});
}

std::optional<boost::json::object> objeto(std::string_view cuerpo) {
  boost::system::error_code ec;
  auto valor = boost::json::parse(cuerpo, ec);
  // Parse errors and valid JSON that is not an object, such as an array, both give nothing.
  if (ec || !valor.is_object()) return std::nullopt;
  return std::move(valor.as_object());
}

boost::json::object documento(const DatosFirma& d, const DocumentoFirma& doc) {
  boost::json::object o;
  o["id"] = doc.id;
  o["nombre"] = doc.nombre;
  if (doc.carpetaId) {
    if (const auto it = d.carpetas.find(*doc.carpetaId); it != d.carpetas.end()) {
      o["carpeta"] = d.ruta(it->second);
    }
    o["carpetaId"] = *doc.carpetaId;
  }
  if (doc.seccion) o["seccion"] = *doc.seccion;
  // tamano is the length of the content in bytes.
  o["tamano"] = static_cast<std::int64_t>(doc.contenido.size());
  o["mimeType"] = doc.mimeType;
  if (const auto ext = doc.extension()) o["extension"] = *ext;
  o["version"] = doc.version;
  o["updatedAt"] = doc.updatedAt;
  if (doc.radicado) o["radicado"] = *doc.radicado;
  o["eliminado"] = doc.eliminado;
  // The container follows the first case that applies: a share; a folder, as "carp-0-8" for
  // personal folder 8; an expedient section, as "sec-2002-actuaciones"; otherwise the user's own
  // root.
  if (doc.compartidaId) {
    const auto it = d.compartidas.find(*doc.compartidaId);
    o["compartida"] = boost::json::object{
        {"id", *doc.compartidaId},
        {"ruta", doc.rutaCompartida},
        {"nombre", it == d.compartidas.end() ? std::string() : it->second.nombre}};
  } else if (doc.carpetaId) {
    o["contenedor"] = "carp-" + std::to_string(doc.radicado.value_or(0)) + "-" +
                      std::to_string(*doc.carpetaId);
  } else if (doc.radicado) {
    o["contenedor"] = "sec-" + std::to_string(*doc.radicado) + "-" + doc.seccion.value_or("documentos");
  } else {
    o["contenedor"] = "mis-documentos";
  }
  return o;
}

boost::json::object carpeta(const DatosFirma& d, const CarpetaFirma& c) {
  boost::json::object o;
  o["id"] = c.id;
  o["nombre"] = c.nombre;
  o["ruta"] = d.ruta(c);
  if (c.parentId) {
    if (const auto it = d.carpetas.find(*c.parentId); it != d.carpetas.end()) {
      o["rutaPadre"] = d.ruta(it->second);
    }
    o["parentId"] = *c.parentId;
  }
  if (c.radicado) o["radicado"] = *c.radicado;
  o["eliminado"] = c.eliminado;
  return o;
}

boost::json::object compartida(const CompartidaFirma& c) {
  boost::json::object o;
  o["id"] = c.id;
  o["nombre"] = c.nombre;
  if (c.radicado) o["radicado"] = *c.radicado;
  if (c.sistema) o["sistema"] = *c.sistema;
  o["compartidoPor"] = c.compartidoPor;
  o["creadoEn"] = c.creadoEn;
  return o;
}

}  // namespace quorvia::pruebas::rutas
