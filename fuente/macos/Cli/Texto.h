// Text treatment of the credentials read from standard input.
#pragma once

#include <string>
#include <string_view>

namespace quorvia::cli {

// Without spaces and tabs at either end.
std::string recortar(std::string_view texto);
// Unicode lower case of UTF-8 text.
std::string minusculas(std::string_view texto);

}  // namespace quorvia::cli
