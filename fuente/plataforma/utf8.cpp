#include "plataforma/utf8.h"

#include <glib.h>

#include <algorithm>
#include <iterator>
#include <vector>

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

namespace {

// Cased and case-ignorable as the final-sigma condition defines them, from
// the general categories (and the few word-internal punctuation marks) that
// GLib's tables give.
bool conCaso(char32_t c) {
  return g_unichar_isupper(c) || g_unichar_islower(c) || g_unichar_istitle(c);
}

bool ignoraCaso(char32_t c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_FORMAT:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_MODIFIER_SYMBOL:
      return true;
    default:
      break;
  }
  // Apostrophes, full stops, colons and middle dots inside words.
  constexpr char32_t kPuntuacion[] = {0x27,   0x2E,   0x3A,   0xB7,   0x387,  0x55F,
                                      0x5F4,  0x2018, 0x2019, 0x2024, 0x2027, 0xFE13,
                                      0xFE52, 0xFE55, 0xFF07, 0xFF0E, 0xFF1A};
  return std::find(std::begin(kPuntuacion), std::end(kPuntuacion), c) != std::end(kPuntuacion);
}

// A capital sigma at `i` ends a word: a cased letter before it and none after
// it, case-ignorable code points skipped on both sides.
bool sigmaFinal(const std::vector<char32_t>& puntos, std::size_t i) {
  std::size_t antes = i;
  while (antes > 0 && ignoraCaso(puntos[antes - 1])) --antes;
  if (antes == 0 || !conCaso(puntos[antes - 1])) return false;
  std::size_t despues = i + 1;
  while (despues < puntos.size() && ignoraCaso(puntos[despues])) ++despues;
  return despues == puntos.size() || !conCaso(puntos[despues]);
}

void agregar(std::string& salida, char32_t c) {
  char bytes[6];
  salida.append(bytes, static_cast<std::size_t>(g_unichar_to_utf8(c, bytes)));
}

}  // namespace

std::string minusculasUnicode(std::string_view texto) {
  std::string salida;
  salida.reserve(texto.size());
  if (!esUtf8Valido(texto)) {
    for (const char c : texto)
      salida += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return salida;
  }
  std::vector<char32_t> puntos;
  for (std::size_t i = 0; i < texto.size();) {
    const auto p = leerPuntoUtf8(texto, i);
    puntos.push_back(p.valor);
    i += p.largo;
  }
  // GLib's own g_utf8_strdown follows the process locale (Turkish, Lithuanian):
  // a fingerprint must not change with the user's language, so the mapping is
  // applied here code point by code point.
  for (std::size_t i = 0; i < puntos.size(); ++i) {
    const char32_t c = puntos[i];
    if (c == 0x130) {
      agregar(salida, 0x69);
      agregar(salida, 0x307);
    } else if (c == 0x3A3) {
      agregar(salida, sigmaFinal(puntos, i) ? 0x3C2 : 0x3C3);
    } else {
      agregar(salida, g_unichar_tolower(c));
    }
  }
  return salida;
}

}  // namespace quorvia::plataforma
