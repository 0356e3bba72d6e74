/*
 * Matches a name against fixed editor temp-file glob patterns with fnmatch, and builds a conflict
 * copy's name by putting a local-time stamp before the last extension.
 */
#include "anfitrion/NombresLocales.h"

#include <fnmatch.h>

#include <array>

namespace quorvia::anfitrion {

namespace {

constexpr std::array<const char*, 11> kTemporales = {
    ".~lock.*#", "~$*", "*.swp", "*.swx", ".*.kate-swp", ".goutputstream-*",
    "4913",      "*~",  "#*#",   ".#*",   "lu*.tmp",
};

}  // namespace

bool esTemporal(std::string_view nombre) {
  const std::string n(nombre);
  for (const char* patron : kTemporales) {
    if (::fnmatch(patron, n.c_str(), 0) == 0) return true;
  }
  return false;
}

std::string nombreConflicto(std::string_view nombre, std::time_t cuando) {
  std::tm local{};
  ::localtime_r(&cuando, &local);
  char fecha[32];
  std::strftime(fecha, sizeof fecha, "%Y-%m-%d %H-%M", &local);
  const std::string marca = std::string(" (conflicto local ") + fecha + ")";
  const auto punto = nombre.rfind('.');
  // With no dot, or only a leading dot as in ".bashrc", the stamp goes at the end: ".bashrc
  // (conflicto local …)".
  if (punto == std::string_view::npos || punto == 0) return std::string(nombre) + marca;
  return std::string(nombre.substr(0, punto)) + marca + std::string(nombre.substr(punto));
}

}  // namespace quorvia::anfitrion
