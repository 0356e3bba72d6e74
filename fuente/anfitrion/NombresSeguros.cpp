/*
 * Turns service names into valid path components and unique sibling names: nombreValido replaces
 * forbidden characters and special names, then nombreRecortado cuts to 255 bytes through partir
 * and componer, keeping the extension. nombresVisibles sorts siblings by valid name, local first,
 * then by identifier, keeps the first of each group and numbers the rest with the lowest free
 * suffix.
 */
#include "anfitrion/NombresSeguros.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <set>

namespace quorvia::anfitrion {

namespace {

// The byte length of the longest prefix of `texto` of at most `maximo` bytes
// that does not cut a UTF-8 sequence.
std::size_t cortePrefijo(const std::string& texto, std::size_t maximo) {
  if (texto.size() <= maximo) return texto.size();
  std::size_t corte = maximo;
  while (corte > 0 && (static_cast<unsigned char>(texto[corte]) & 0xC0) == 0x80) --corte;
  return corte;
}

// "informe.pdf" -> {"informe", ".pdf"}; a leading dot is no extension.
std::pair<std::string, std::string> partir(const std::string& nombre) {
  const auto punto = nombre.rfind('.');
  if (punto == std::string::npos || punto == 0) return {nombre, ""};
  return {nombre.substr(0, punto), nombre.substr(punto)};
}

// `raiz` + `sufijo` + `extension` within `maximo` bytes, shortening the root.
std::string componer(const std::string& raiz, const std::string& sufijo, std::string extension,
                     std::size_t maximo = kLargoMaximoNombre) {
  // An extension of 200 bytes with maximo 255 exceeds 127, so it is dropped entirely and only the
  // root is kept, cut to fit.
  if (sufijo.size() + extension.size() > maximo / 2) extension.clear();
  const std::size_t espacio = maximo - sufijo.size() - extension.size();
  return raiz.substr(0, cortePrefijo(raiz, espacio)) + sufijo + extension;
}

}  // namespace

std::string nombreValido(const std::string& nombre) {
  if (nombre.empty()) return "(sin nombre)";
  if (nombre == ".") return "(punto)";
  if (nombre == "..") return "(dos puntos)";
  std::string limpio = nombre;
  std::replace(limpio.begin(), limpio.end(), '/', '-');
  std::replace(limpio.begin(), limpio.end(), '\0', '-');
  return nombreRecortado(limpio, kLargoMaximoNombre);
}

std::string nombreRecortado(const std::string& nombre, std::size_t maximo) {
  if (nombre.size() <= maximo) return nombre;
  const auto [raiz, extension] = partir(nombre);
  return componer(raiz, "", extension, maximo);
}

std::vector<std::string> nombresVisibles(const std::vector<Hermano>& hermanos) {
  std::vector<std::string> validos;
  validos.reserve(hermanos.size());
  for (const auto& h : hermanos) validos.push_back(nombreValido(h.nombre));

  // Siblings by valid name, each group in identifier order.
  std::vector<std::size_t> orden(hermanos.size());
  std::iota(orden.begin(), orden.end(), 0);
  std::sort(orden.begin(), orden.end(), [&](std::size_t a, std::size_t b) {
    if (validos[a] != validos[b]) return validos[a] < validos[b];
    // Among equal valid names a local item sorts first: returning hermanos[a].local is true only
    // when a is the local one.
    if (hermanos[a].local != hermanos[b].local) return hermanos[a].local;
    const auto& x = hermanos[a].identificador;
    const auto& y = hermanos[b].identificador;
    // The shorter identifier first, so "9" precedes "10"; identifiers of equal length compare byte
    // by byte.
    return x.size() != y.size() ? x.size() < y.size() : x < y;
  });

  std::vector<std::string> visibles(hermanos.size());
  // Every valid name is taken up front, so a generated "a (2)" never takes the name of a sibling
  // literally called "a (2)".
  std::set<std::string> tomados(validos.begin(), validos.end());
  std::vector<std::size_t> repetidos;
  for (std::size_t i = 0; i < orden.size(); ++i) {
    const bool primero = i == 0 || validos[orden[i]] != validos[orden[i - 1]];
    if (primero) {
      visibles[orden[i]] = validos[orden[i]];
    } else {
      repetidos.push_back(orden[i]);
    }
  }
  // The next ones, in the same order: the lowest free number from 2.
  std::map<std::string, int> siguiente;
  for (const std::size_t r : repetidos) {
    const auto [raiz, extension] = partir(validos[r]);
    // The counter for a valid name carries across its duplicates: three "a.txt" become "a.txt", "a
    // (2).txt", "a (3).txt", skipping any name already taken.
    int& n = siguiente.try_emplace(validos[r], 2).first->second;
    std::string candidato;
    do {
      candidato = componer(raiz, " (" + std::to_string(n) + ")", extension);
      ++n;
    } while (tomados.count(candidato) != 0);
    tomados.insert(candidato);
    visibles[r] = std::move(candidato);
  }
  return visibles;
}

}  // namespace quorvia::anfitrion
