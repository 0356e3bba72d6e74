/*
 * Renders a domain's status as indented lines of Spanish text for a terminal: a header with name,
 * identifier and mount folder, then uploads, fetches, the last change pass, offline paths, cache
 * use and the last error. Times are shown against the caller's `ahora` (seconds since 1970),
 * either as an age or as a local clock time. Every outside string passes through legible before
 * printing, and byte counts use decimal units.
 */
#include "anfitrion/EstadoTexto.h"

#include <time.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <iterator>

#include "plataforma/utf8.h"

namespace quorvia::anfitrion {

namespace {

// Text from outside (names from the service, paths, errors) as it may reach
// a terminal: control characters, which a terminal would act on, and bytes
// that are not UTF-8 are written as escapes ("\x1b", "\u009b", "\xff"),
// and a backslash as two, so nothing else is read as one.
std::string legible(std::string_view texto) {
  std::string r;
  r.reserve(texto.size());
  char escape[8];
  for (std::size_t i = 0; i < texto.size();) {
    // A length of 0 means no valid UTF-8 sequence starts at i. Only that byte is escaped and the
    // scan moves on by one, so valid text after it survives.
    const auto punto = plataforma::leerPuntoUtf8(texto, i);
    if (punto.largo == 0) {
      std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(texto[i]));
      r += escape;
      ++i;
      continue;
    }
    const char32_t c = punto.valor;
    if (c < 0x20 || c == 0x7f) {
      std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(c));
      r += escape;
    } else if (c >= 0x80 && c <= 0x9f) {
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      r += escape;
    } else if (c == '\\') {
      r += "\\\\";
    } else {
      r.append(texto, i, punto.largo);
    }
    i += punto.largo;
  }
  return r;
}

std::string cantidad(std::int64_t hechos, std::int64_t total) {
  // A total of 0 or less means the size is not known yet, so only the bytes done are shown.
  if (total <= 0) return tamanoLegible(hechos);
  return tamanoLegible(hechos) + " de " + tamanoLegible(total);
}

std::tm local(std::int64_t segundos) {
  const time_t t = static_cast<time_t>(segundos);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

// "a las 10:32", or "el 2026-12-17 a las 10:32" on another day than `ahora`.
std::string cuando(std::int64_t segundos, std::int64_t ahora) {
  const std::tm t = local(segundos);
  const std::tm hoy = local(ahora);
  char texto[48];
  // Same year and day of year in local time counts as today. Across midnight the full date is
  // shown.
  if (t.tm_year == hoy.tm_year && t.tm_yday == hoy.tm_yday) {
    std::snprintf(texto, sizeof texto, "a las %02d:%02d", t.tm_hour, t.tm_min);
  } else {
    std::snprintf(texto, sizeof texto, "el %04d-%02d-%02d a las %02d:%02d", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min);
  }
  return texto;
}

std::string hace(std::int64_t segundos, std::int64_t ahora) {
  // A future time gives a negative difference and reads as a moment ago. Divisions truncate, so
  // 119 seconds is 1 min and 7199 is 1 h.
  const std::int64_t d = ahora - segundos;
  if (d < 60) return "hace un momento";
  if (d < 3600) return "hace " + std::to_string(d / 60) + " min";
  if (d < 86400) return "hace " + std::to_string(d / 3600) + " h";
  const std::int64_t dias = d / 86400;
  return "hace " + std::to_string(dias) + (dias == 1 ? " día" : " días");
}

std::string subida(const TransferenciaEstado& t, std::int64_t ahora) {
  const std::string ruta = legible(t.ruta);
  if (t.estado == "enviando") return "Subiendo " + ruta + ": " + cantidad(t.hechos, t.total);
  if (t.estado == "esperando") return "Esperando para subir " + ruta;
  if (t.estado == "reintento") {
    std::string linea = "Se reintentará subir " + ruta;
    if (t.proximoIntento) linea += " " + cuando(*t.proximoIntento, ahora);
    if (!t.error.empty()) linea += ": " + legible(t.error);
    return linea;
  }
  if (t.estado == "rechazado") {
    std::string linea = "Rechazado " + ruta;
    if (!t.error.empty()) linea += ": " + legible(t.error);
    if (t.recuperado) linea += "; guardado en " + legible(*t.recuperado);
    return linea;
  }
  // A state not listed above still prints, with its name escaped like any outside text.
  return "Subida de " + ruta + " (" + legible(t.estado) + ")";
}

}  // namespace

std::string tamanoLegible(std::int64_t bytes) {
  // Negative counts show as 0 bytes. Below 1000 the exact count is printed, singular only for 1.
  if (bytes < 0) bytes = 0;
  if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static const char* const kUnidades[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  double valor = static_cast<double>(bytes) / 1000.0;
  std::size_t u = 0;
  // Tenths, rounded; 999,95 kB reads as 1 MB, not as 1000 kB.
  while (std::llround(valor * 10.0) >= 10000 && u + 1 < std::size(kUnidades)) {
    valor /= 1000.0;
    ++u;
  }
  // For 999950 bytes, 999.95 rounds to 10000 tenths, so it divides again to 0.99995 MB, which is
  // 10 tenths and prints "1 MB". For 1500 bytes, 15 tenths prints "1,5 kB" with a decimal comma.
  const long long decimas = std::llround(valor * 10.0);
  std::string texto = std::to_string(decimas / 10);
  if (decimas % 10 != 0) texto += "," + std::to_string(decimas % 10);
  return texto + " " + kUnidades[u];
}

std::string estadoEnPalabras(const EstadoDominio& e, std::int64_t ahora) {
  std::string texto = legible(e.nombre.empty() ? e.identificador : e.nombre) + " (" +
                      legible(e.identificador) + ")" +
                      (e.carpeta.empty() ? "" : " en " + legible(e.carpeta)) + "\n";
  auto linea = [&texto](const std::string& l) { texto += "  " + l + "\n"; };
  for (const auto& t : e.subidas) linea(subida(t, ahora));
  for (const auto& t : e.descargas) {
    linea("Trayendo " + legible(t.ruta) + ": " + cantidad(t.hechos, t.total));
  }
  // Shown only when both lists are empty, so each domain has at least one line about transfers.
  if (e.subidas.empty() && e.descargas.empty()) linea("Nada pendiente");
  if (e.ultimaPasada) {
    linea("Última pasada de cambios: " + hace(*e.ultimaPasada, ahora) +
          (e.ultimaPasadaBien ? "" : " (sin respuesta del servicio)"));
  } else {
    linea("Última pasada de cambios: ninguna todavía");
  }
  for (const auto& r : e.sinConexion) linea("Disponible sin conexión: " + legible(r));
  // A budget of 0 means none was reported, and the cache line is left out.
  if (e.cacheMaxima > 0) {
    linea("Caché: " + tamanoLegible(e.cacheUsada) + " de " + tamanoLegible(e.cacheMaxima));
  }
  if (!e.ultimoError.empty()) {
    linea("Último error: " + legible(e.ultimoError) +
          (e.ultimoErrorEn ? " (" + hace(*e.ultimoErrorEn, ahora) + ")" : ""));
  }
  return texto;
}

}  // namespace quorvia::anfitrion
