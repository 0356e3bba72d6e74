// Strict UTF-8 reading: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvia::plataforma {

// One code point read at byte `i`; `largo` is 0 when the bytes there are not UTF-8.
struct PuntoUtf8 {
  char32_t valor = 0;
  std::size_t largo = 0;
};

PuntoUtf8 leerPuntoUtf8(std::string_view texto, std::size_t i);
bool esUtf8Valido(std::string_view texto);

// The space separators (Unicode category Zs) and tab.
bool esEspacio(char32_t c);
// Those and the line breaks (U+000A to U+000D, U+0085, U+2028, U+2029).
bool esEspacioOSalto(char32_t c);

// Lower case as Unicode's default (root) case mapping gives it, the same in
// every locale: each code point's lower case, U+0130 as "i" and a combining
// dot above, and a capital sigma that ends a word as the final small sigma.
// Text that is not UTF-8 has only its ASCII letters lowered.
std::string minusculasUnicode(std::string_view texto);

}  // namespace quorvia::plataforma
