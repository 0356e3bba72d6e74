/*
 * Trimming removes only spaces and tabs, so other whitespace stays. Lower-casing uses GLib's UTF-8
 * mapping and falls back to the text unchanged when GLib returns null.
 */
#include "Cli/Texto.h"

#include <glib.h>

#include <memory>

namespace quorvia::cli {

std::string recortar(std::string_view texto) {
  const auto inicio = texto.find_first_not_of(" \t");
  if (inicio == std::string_view::npos) return {};
  const auto fin = texto.find_last_not_of(" \t");
  return std::string(texto.substr(inicio, fin - inicio + 1));
}

std::string minusculas(std::string_view texto) {
  std::unique_ptr<gchar, decltype(&g_free)> bajo(
      g_utf8_strdown(texto.data(), static_cast<gssize>(texto.size())), &g_free);
  return bajo ? std::string(bajo.get()) : std::string(texto);
}

}  // namespace quorvia::cli
