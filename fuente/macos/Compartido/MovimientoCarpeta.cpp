#include "Compartido/MovimientoCarpeta.h"

#include <boost/json.hpp>

#include <map>

namespace quorvia::MovimientoCarpeta {

namespace {

// One code point read from UTF-8; `largo` 0 when the bytes are not UTF-8.
struct Punto {
  char32_t valor = 0;
  std::size_t largo = 0;
};

Punto leerPunto(std::string_view t, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(t[k]); };
  const unsigned char c = b(i);
  std::size_t n = 0;
  char32_t v = 0;
  char32_t minimo = 0;
  if (c < 0x80) return {c, 1};
  if ((c & 0xE0) == 0xC0) {
    n = 2, v = c & 0x1F, minimo = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, v = c & 0x0F, minimo = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, v = c & 0x07, minimo = 0x10000;
  } else {
    return {};
  }
  if (i + n > t.size()) return {};
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {};
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  if (v < minimo || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return {};
  return {v, n};
}

// White space (the space separators and tab) and line breaks.
bool esBlancoOSalto(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The name without white space and line breaks at either end; none when it is not UTF-8.
std::optional<std::string_view> recortar(std::string_view t) {
  std::size_t inicio = t.size();
  std::size_t fin = 0;
  for (std::size_t i = 0; i < t.size();) {
    const Punto p = leerPunto(t, i);
    if (p.largo == 0) return std::nullopt;
    if (!esBlancoOSalto(p.valor)) {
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
      const auto limpio = recortar(*nombre);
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
