// Turns the head of an HTTP request, as it came off the wire, into a recorded
// request: the order of headers and query items is kept as sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "servicio_doble.h"

namespace quorvia::pruebas {

// %XX becomes the byte; a malformed escape stays as it is. In a query a '+'
// is a space, as every web service reads it (curl's URL API writes spaces that
// way and a literal '+' as %2B); in a path it is itself.
std::string decodificarPorciento(std::string_view texto, bool masEsEspacio);

// "a=1&b=&c" -> (a,1) (b,"") (c,""), decoded, in order; empty items are skipped.
Pares leerConsulta(std::string_view consulta);

// `cabeza` holds the request line and the header lines (up to the blank line).
// Gives nothing when the request line cannot be read.
std::optional<SolicitudGrabada> leerCabeza(std::string_view cabeza);

}  // namespace quorvia::pruebas
