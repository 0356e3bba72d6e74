#include "anfitrion/EstadoTexto.h"

#include <time.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <iterator>

namespace quorvia::anfitrion {

namespace {

std::string cantidad(std::int64_t hechos, std::int64_t total) {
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
  if (t.tm_year == hoy.tm_year && t.tm_yday == hoy.tm_yday) {
    std::snprintf(texto, sizeof texto, "a las %02d:%02d", t.tm_hour, t.tm_min);
  } else {
    std::snprintf(texto, sizeof texto, "el %04d-%02d-%02d a las %02d:%02d", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min);
  }
  return texto;
}

std::string hace(std::int64_t segundos, std::int64_t ahora) {
  const std::int64_t d = ahora - segundos;
  if (d < 60) return "hace un momento";
  if (d < 3600) return "hace " + std::to_string(d / 60) + " min";
  if (d < 86400) return "hace " + std::to_string(d / 3600) + " h";
  const std::int64_t dias = d / 86400;
  return "hace " + std::to_string(dias) + (dias == 1 ? " día" : " días");
}

std::string subida(const TransferenciaEstado& t, std::int64_t ahora) {
  if (t.estado == "enviando") return "Subiendo " + t.ruta + ": " + cantidad(t.hechos, t.total);
  if (t.estado == "esperando") return "Esperando para subir " + t.ruta;
  if (t.estado == "reintento") {
    std::string linea = "Se reintentará subir " + t.ruta;
    if (t.proximoIntento) linea += " " + cuando(*t.proximoIntento, ahora);
    if (!t.error.empty()) linea += ": " + t.error;
    return linea;
  }
  if (t.estado == "rechazado") {
    std::string linea = "Rechazado " + t.ruta;
    if (!t.error.empty()) linea += ": " + t.error;
    if (t.recuperado) linea += "; guardado en " + *t.recuperado;
    return linea;
  }
  return "Subida de " + t.ruta + " (" + t.estado + ")";
}

}  // namespace

std::string tamanoLegible(std::int64_t bytes) {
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
  const long long decimas = std::llround(valor * 10.0);
  std::string texto = std::to_string(decimas / 10);
  if (decimas % 10 != 0) texto += "," + std::to_string(decimas % 10);
  return texto + " " + kUnidades[u];
}

std::string estadoEnPalabras(const EstadoDominio& e, std::int64_t ahora) {
  std::string texto = (e.nombre.empty() ? e.identificador : e.nombre) + " (" + e.identificador +
                      ")" + (e.carpeta.empty() ? "" : " en " + e.carpeta) + "\n";
  auto linea = [&texto](const std::string& l) { texto += "  " + l + "\n"; };
  for (const auto& t : e.subidas) linea(subida(t, ahora));
  for (const auto& t : e.descargas) linea("Trayendo " + t.ruta + ": " + cantidad(t.hechos, t.total));
  if (e.subidas.empty() && e.descargas.empty()) linea("Nada pendiente");
  if (e.ultimaPasada) {
    linea("Última pasada de cambios: " + hace(*e.ultimaPasada, ahora) +
          (e.ultimaPasadaBien ? "" : " (sin respuesta del servicio)"));
  } else {
    linea("Última pasada de cambios: ninguna todavía");
  }
  if (!e.ultimoError.empty()) {
    linea("Último error: " + e.ultimoError +
          (e.ultimoErrorEn ? " (" + hace(*e.ultimoErrorEn, ahora) + ")" : ""));
  }
  return texto;
}

}  // namespace quorvia::anfitrion
