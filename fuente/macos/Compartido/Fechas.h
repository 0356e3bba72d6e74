// The one reader and writer of the internet date-times that travel on the
// wire and in anchors: read with a fraction of a second required, written in
// UTC with three digits of fraction and "Z".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "plataforma/reloj.h"

namespace quorvia {

struct FechasIso8601 {
  using Instante = plataforma::Reloj::Instante;
  // "2024-03-05T14:07:09.5Z", "2024-03-05T09:07:09.123-05:00"; none for any other form.
  static std::optional<Instante> leer(std::string_view texto);
  // "2024-03-05T14:07:09.500Z"
  static std::string escribir(Instante instante);
};

}  // namespace quorvia
