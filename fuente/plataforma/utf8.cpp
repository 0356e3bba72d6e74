#include "plataforma/utf8.h"

namespace quorvia::plataforma {

PuntoUtf8 leerPuntoUtf8(std::string_view t, std::size_t i) {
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

bool esUtf8Valido(std::string_view t) {
  for (std::size_t i = 0; i < t.size();) {
    const PuntoUtf8 p = leerPuntoUtf8(t, i);
    if (p.largo == 0) return false;
    i += p.largo;
  }
  return true;
}

bool esEspacio(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x20:
    case 0xA0:
    case 0x1680:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool esEspacioOSalto(char32_t c) {
  return esEspacio(c) || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

}  // namespace quorvia::plataforma
