/*
 * Parses the head of a recorded HTTP request into a SolicitudGrabada. leerCabeza splits the
 * request line into the method, the percent-decoded path and the query pairs, collects header
 * lines up to the first blank one, and takes anfitrion from the Host header without its port.
 * decodificarPorciento and leerConsulta do the decoding, with '+' read as a space in the query
 * only, and cabecera looks headers up by name.
 */
#include "lectura_solicitud.h"

#include <strings.h>

namespace quorvia::pruebas {
namespace {

int valorHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Trims only spaces and tabs, the whitespace allowed around a header value.
std::string_view recortar(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Host without its port; "[::1]:443" keeps the brackets.
std::string sinPuerto(std::string_view anfitrion) {
  // A bracketed IPv6 host is cut after ']', any other host at the first ':', so "localhost:8443"
  // gives "localhost". An unclosed '[' keeps the whole text.
  if (!anfitrion.empty() && anfitrion.front() == '[') {
    const auto cierre = anfitrion.find(']');
    return std::string(
        anfitrion.substr(0, cierre == std::string_view::npos ? anfitrion.size() : cierre + 1));
  }
  return std::string(anfitrion.substr(0, anfitrion.find(':')));
}

}  // namespace

std::string decodificarPorciento(std::string_view texto, bool masEsEspacio) {
  std::string salida;
  salida.reserve(texto.size());
  for (std::size_t i = 0; i < texto.size(); ++i) {
    const char c = texto[i];
    // A '%' not followed by two hex digits is copied as it is, so "100%" survives decoding.
    if (c == '%' && i + 2 < texto.size() && valorHex(texto[i + 1]) >= 0 &&
        valorHex(texto[i + 2]) >= 0) {
      salida.push_back(static_cast<char>(valorHex(texto[i + 1]) * 16 + valorHex(texto[i + 2])));
      i += 2;
    } else if (c == '+' && masEsEspacio) {
      salida.push_back(' ');
    } else {
      salida.push_back(c);
    }
  }
  return salida;
}

// Items are split on '&' before decoding, so an encoded "%26" stays inside its value. Empty items
// are skipped, an item without '=' gets an empty value, and repeated names are all kept in order.
Pares leerConsulta(std::string_view consulta) {
  Pares items;
  while (!consulta.empty()) {
    const auto fin = consulta.find('&');
    const std::string_view item = consulta.substr(0, fin);
    consulta = fin == std::string_view::npos ? std::string_view{} : consulta.substr(fin + 1);
    if (item.empty()) continue;
    const auto igual = item.find('=');
    if (igual == std::string_view::npos) {
      items.emplace_back(decodificarPorciento(item, true), std::string{});
    } else {
      items.emplace_back(decodificarPorciento(item.substr(0, igual), true),
                         decodificarPorciento(item.substr(igual + 1), true));
    }
  }
  return items;
}

std::optional<SolicitudGrabada> leerCabeza(std::string_view cabeza) {
  auto siguienteLinea = [&cabeza]() {
    const auto fin = cabeza.find("\r\n");
    std::string_view linea = cabeza.substr(0, fin);
    cabeza = fin == std::string_view::npos ? std::string_view{} : cabeza.substr(fin + 2);
    return linea;
  };

  // Request line: METHOD SP request-target SP HTTP-version
  const std::string_view primera = siguienteLinea();
  const auto esp1 = primera.find(' ');
  const auto esp2 = primera.rfind(' ');
  // The method is cut at the first space and the version at the last. A line with fewer than two
  // spaces is not a request line.
  if (esp1 == std::string_view::npos || esp2 == esp1) return std::nullopt;
  SolicitudGrabada s;
  s.metodo = std::string(primera.substr(0, esp1));
  std::string_view destino = primera.substr(esp1 + 1, esp2 - esp1 - 1);
  // Absolute form (a proxy's way of asking): keep only what follows the authority.
  if (const auto esquema = destino.find("://");
      esquema != std::string_view::npos && destino.front() != '/') {
    const auto barra = destino.find('/', esquema + 3);
    destino = barra == std::string_view::npos ? std::string_view("/") : destino.substr(barra);
  }
  const auto interrogacion = destino.find('?');
  s.rutaCodificada = std::string(destino.substr(0, interrogacion));
  // '+' stays literal in the path; only the query reads it as a space.
  s.ruta = decodificarPorciento(s.rutaCodificada, false);
  if (interrogacion != std::string_view::npos) {
    s.consulta = leerConsulta(destino.substr(interrogacion + 1));
  }

  while (!cabeza.empty()) {
    const std::string_view linea = siguienteLinea();
    // The first empty line ends the head, and a line without ':' is skipped.
    if (linea.empty()) break;
    const auto dos = linea.find(':');
    if (dos == std::string_view::npos) continue;
    s.cabeceras.emplace_back(std::string(linea.substr(0, dos)),
                             std::string(recortar(linea.substr(dos + 1))));
  }
  if (auto host = s.cabecera("Host")) s.anfitrion = sinPuerto(*host);
  return s;
}

std::optional<std::string> SolicitudGrabada::cabecera(std::string_view nombre) const {
  for (const auto& [clave, valor] : cabeceras) {
    if (clave.size() == nombre.size() &&
        strncasecmp(clave.data(), nombre.data(), nombre.size()) == 0) {
      return valor;
    }
  }
  return std::nullopt;
}

}  // namespace quorvia::pruebas
