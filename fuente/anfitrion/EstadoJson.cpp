/*
 * Converts a domain's status to a JSON object and back. estadoAJson writes each field, with absent
 * optional numbers and paths as JSON null. estadoDesdeJson reads leniently through small helpers,
 * so a key that is missing or of the wrong type keeps the struct's default instead of failing the
 * read. Only a value that is not an object, or that has no non-empty string identifier, yields
 * none.
 */
#include "anfitrion/EstadoJson.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quorvia::anfitrion {

namespace json = boost::json;

namespace {

// An absent number is written as null, which entero reads back as none.
json::value opcional(const std::optional<std::int64_t>& n) {
  return n ? json::value(*n) : json::value(nullptr);
}

json::array transferencias(const std::vector<TransferenciaEstado>& lista) {
  json::array a;
  for (const auto& t : lista) {
    a.push_back(json::object{
        {"ruta", t.ruta},
        {"estado", t.estado},
        {"hechos", t.hechos},
        {"total", t.total},
        {"error", t.error},
        {"proximoIntento", opcional(t.proximoIntento)},
        {"recuperado", t.recuperado ? json::value(*t.recuperado) : json::value(nullptr)}});
  }
  return a;
}

// Gives an empty string when the key is missing or holds a non-string such as null or a number.
std::string texto(const json::object& o, const char* clave) {
  const auto* v = o.if_contains(clave);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Accepts signed integers, and unsigned ones up to INT64_MAX. A double such as 1.5, a string, null
// or an unsigned 2^63 all read as none.
std::optional<std::int64_t> entero(const json::object& o, const char* clave) {
  const auto* v = o.if_contains(clave);
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64() && v->as_uint64() <= INT64_MAX) return static_cast<std::int64_t>(v->as_uint64());
  return std::nullopt;
}

// Entries that are not objects are skipped, so one malformed transfer does not drop the rest. A
// missing or non-array key gives an empty list.
std::vector<TransferenciaEstado> leerTransferencias(const json::object& o, const char* clave) {
  std::vector<TransferenciaEstado> lista;
  const auto* v = o.if_contains(clave);
  if (v == nullptr || !v->is_array()) return lista;
  for (const auto& e : v->as_array()) {
    if (!e.is_object()) continue;
    const auto& t = e.as_object();
    TransferenciaEstado r;
    r.ruta = texto(t, "ruta");
    r.estado = texto(t, "estado");
    r.hechos = entero(t, "hechos").value_or(0);
    r.total = entero(t, "total").value_or(0);
    r.error = texto(t, "error");
    r.proximoIntento = entero(t, "proximoIntento");
    if (const auto* rec = t.if_contains("recuperado"); rec != nullptr && rec->is_string()) {
      r.recuperado = std::string(rec->as_string());
    }
    lista.push_back(std::move(r));
  }
  return lista;
}

}  // namespace

json::object estadoAJson(const EstadoDominio& e) {
  return {{"identificador", e.identificador},
          {"nombre", e.nombre},
          {"carpeta", e.carpeta},
          {"subidas", transferencias(e.subidas)},
          {"descargas", transferencias(e.descargas)},
          {"ultimaPasada", opcional(e.ultimaPasada)},
          {"ultimaPasadaBien", e.ultimaPasadaBien},
          {"ultimoError", e.ultimoError},
          {"ultimoErrorEn", opcional(e.ultimoErrorEn)},
          {"cache", {{"usada", e.cacheUsada}, {"maxima", e.cacheMaxima}}},
          {"sinConexion", json::value_from(e.sinConexion)}};
}

std::optional<EstadoDominio> estadoDesdeJson(const json::value& valor) {
  if (!valor.is_object()) return std::nullopt;
  const auto& o = valor.as_object();
  EstadoDominio e;
  e.identificador = texto(o, "identificador");
  // The identifier is the only key whose absence or emptiness rejects the whole value.
  if (e.identificador.empty()) return std::nullopt;
  e.nombre = texto(o, "nombre");
  e.carpeta = texto(o, "carpeta");
  e.subidas = leerTransferencias(o, "subidas");
  e.descargas = leerTransferencias(o, "descargas");
  e.ultimaPasada = entero(o, "ultimaPasada");
  // An absent or non-boolean value keeps the default true, so a record lacking it does not report
  // a failed pass.
  if (const auto* b = o.if_contains("ultimaPasadaBien"); b != nullptr && b->is_bool()) {
    e.ultimaPasadaBien = b->as_bool();
  }
  e.ultimoError = texto(o, "ultimoError");
  e.ultimoErrorEn = entero(o, "ultimoErrorEn");
  // Non-string entries of the offline list are dropped one by one.
  if (const auto* l = o.if_contains("sinConexion"); l != nullptr && l->is_array()) {
    for (const auto& r : l->as_array()) {
      if (r.is_string()) e.sinConexion.emplace_back(r.as_string());
    }
  }
  // Cache figures sit in a nested object. A missing one leaves both at 0, and estadoEnPalabras
  // then omits the cache line.
  if (const auto* c = o.if_contains("cache"); c != nullptr && c->is_object()) {
    e.cacheUsada = entero(c->as_object(), "usada").value_or(0);
    e.cacheMaxima = entero(c->as_object(), "maxima").value_or(0);
  }
  return e;
}

}  // namespace quorvia::anfitrion
