#include "Compartido/MovimientoCarpeta.h"

#include <boost/json.hpp>

#include <map>

#include "plataforma/utf8.h"

namespace quorvia::MovimientoCarpeta {

namespace {

// The name without white space and line breaks at either end; none when it is not UTF-8.
std::optional<std::string_view> recortarNombre(std::string_view t) {
  std::size_t inicio = t.size();
  std::size_t fin = 0;
  for (std::size_t i = 0; i < t.size();) {
    const plataforma::PuntoUtf8 p = plataforma::leerPuntoUtf8(t, i);
    if (p.largo == 0) return std::nullopt;
    if (!plataforma::esEspacioOSalto(p.valor)) {
      if (inicio == t.size()) inicio = i;
      fin = i + p.largo;
    }
    i += p.largo;
  }
  if (inicio == t.size()) return std::string_view{};
  return t.substr(inicio, fin - inicio);
}

}  // namespace

std::string cuerpo(std::optional<std::int64_t> radicado, std::optional<std::int64_t> carpetaId,
                   std::optional<std::string_view> nombre) {
  try {
    // boost::json keeps members in insertion order: insert them sorted.
    boost::json::object objeto;
    if (!radicado) objeto["carpetaDestino"] = "usuario";
    if (carpetaId) {
      objeto["carpetaId"] = *carpetaId;
    } else {
      objeto["carpetaId"] = nullptr;
    }
    if (radicado) objeto["expedienteRadicado"] = *radicado;
    if (nombre) {
      const auto limpio = recortarNombre(*nombre);
      if (!limpio) return "{}";
      if (!limpio->empty())
        objeto["nombre"] = boost::json::string_view(limpio->data(), limpio->size());
    }
    return boost::json::serialize(objeto);
  } catch (const std::exception&) {
    return "{}";
  }
}

std::string identificador(std::int64_t id, std::optional<std::int64_t> radicado) {
  return "carp-" + std::to_string(radicado.value_or(0)) + "-" + std::to_string(id);
}

std::set<std::int64_t> conservar(const std::vector<Carpeta>& carpetas,
                                 const std::function<bool(const std::string&)>& hayPendiente) {
  std::map<std::int64_t, std::optional<std::int64_t>> madres;
  for (const auto& carpeta : carpetas) madres.try_emplace(carpeta.id, carpeta.madre);

  std::set<std::int64_t> resultado;
  for (const auto& carpeta : carpetas) {
    if (!hayPendiente(carpeta.viejo)) continue;
    std::optional<std::int64_t> actual = carpeta.id;
    // The walk stays inside the list and stops at a folder already kept, so
    // shared ancestors are visited once and a cycle of parents ends.
    while (actual) {
      const auto madre = madres.find(*actual);
      if (madre == madres.end() || !resultado.insert(*actual).second) break;
      actual = madre->second;
    }
  }
  return resultado;
}

}  // namespace quorvia::MovimientoCarpeta
