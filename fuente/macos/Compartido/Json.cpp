/*
 * Builds the error messages and key paths that Json.h's readers report, and parses text into a
 * boost::json value, turning a parse failure into ErrorDecodificacion.
 */
#include "Compartido/Json.h"

namespace quorvia::json::detalle {

namespace {
// An empty path means the top-level value, so messages name it as the root.
std::string nombrar(const std::string& ruta) { return ruta.empty() ? "(raíz)" : ruta; }
}  // namespace

void tipoIncorrecto(const std::string& ruta, const char* esperado) {
  throw ErrorDecodificacion("la clave \"" + nombrar(ruta) + "\" no es " + esperado);
}

void faltaClave(const std::string& ruta) {
  throw ErrorDecodificacion("falta la clave \"" + nombrar(ruta) + "\" o es null");
}

// Example: path "raiz" and key "sistemas" give "raiz.sistemas"; at the root the key alone.
std::string unir(const std::string& ruta, std::string_view clave) {
  return ruta.empty() ? std::string(clave) : ruta + "." + std::string(clave);
}

std::string indice(const std::string& ruta, std::size_t i) {
  return ruta + "[" + std::to_string(i) + "]";
}

boost::json::value analizar(std::string_view texto, boost::json::storage_ptr recurso) {
  boost::system::error_code error;
  boost::json::value v = boost::json::parse(texto, error, std::move(recurso));
  if (error) throw ErrorDecodificacion("la respuesta no es JSON válido: " + error.message());
  return v;
}

}  // namespace quorvia::json::detalle
