// Fuzz target: any bytes as the tree snapshot file. Reading either gives a
// snapshot or fails with a decoding error; a snapshot written back reads back
// the same, as the same text; and whatever the one-pass reader takes, the
// wire layer's tree reader takes too, with the same values (the one-pass
// reader may be stricter only about a key repeated after a bad value).
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Extension/Instantanea.h"
#include "Compartido/Fechas.h"

namespace {

using namespace quorvia;
using json::detalle::leerValor;

const boost::json::value* presente(const boost::json::object& o, std::string_view clave) {
  const auto* v = o.if_contains(clave);
  return v == nullptr || v->is_null() ? nullptr : v;
}

const boost::json::value& exigido(const boost::json::object& o, std::string_view clave) {
  const auto* v = presente(o, clave);
  if (v == nullptr) json::detalle::faltaClave(std::string(clave));
  return *v;
}

const boost::json::object& objeto(const boost::json::value& v) {
  if (!v.is_object()) json::detalle::tipoIncorrecto("", "un objeto");
  return v.get_object();
}

Entero entero(std::string_view nombre) {
  Entero valor = 0;
  const char* fin = nombre.data() + nombre.size();
  const auto [resto, error] = std::from_chars(nombre.data(), fin, valor);
  if (nombre.empty() || error != std::errc() || resto != fin) {
    throw json::ErrorDecodificacion("nombre no entero");
  }
  return valor;
}

template <typename T>
std::map<Entero, T> mapa(const boost::json::value& v) {
  std::map<Entero, T> m;
  for (const auto& [nombre, elemento] : objeto(v)) m[entero(nombre)] = leerValor<T>(elemento, "");
  return m;
}

// The snapshot read through a parsed tree and the wire layer's rules.
Instantanea leerConArbol(std::string_view texto) {
  boost::json::monotonic_resource recurso;
  const auto raiz = json::detalle::analizar(texto, &recurso);
  const auto& o = objeto(raiz);
  Instantanea i;
  i.formato = leerValor<Entero>(exigido(o, "formato"), "");
  i.duenio = leerValor<std::string>(exigido(o, "duenio"), "");
  if (const auto* v = presente(o, "completadaEn")) {
    if (!v->is_number()) json::detalle::tipoIncorrecto("", "un número");
    i.completadaEn = FechasReferencia::instanteDesde2001(v->to_number<double>());
    if (!i.completadaEn) throw json::ErrorDecodificacion("instante");
  }
  if (const auto* v = presente(o, "cursorCambios"))
    i.cursorCambios = leerValor<std::string>(*v, "");
  i.expedientes = mapa<ExpedienteListado>(exigido(o, "expedientes"));
  i.carpetas = mapa<CarpetaSync>(exigido(o, "carpetas"));
  i.documentos = mapa<DocumentoSync>(exigido(o, "documentos"));
  for (const Entero r : leerValor<std::vector<Entero>>(exigido(o, "expedientesCargados"), "")) {
    i.expedientesCargados.insert(r);
  }
  i.personalesCargados = leerValor<bool>(exigido(o, "personalesCargados"), "");
  if (const auto* v = presente(o, "huellas")) i.huellas = leerValor<MapaTextos>(*v, "");
  if (const auto* v = presente(o, "emitidos")) {
    auto& emitidos = i.emitidos.emplace();
    for (const auto& [sistema, nombres] : objeto(*v))
      emitidos[sistema] = mapa<std::string>(nombres);
  }
  if (const auto* v = presente(o, "bajasPendientes")) {
    i.bajasPendientes = leerValor<std::vector<std::string>>(*v, "");
  }
  return i;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t tamano) {
  const std::string_view texto(reinterpret_cast<const char*>(datos), tamano);
  Instantanea leida;
  try {
    leida = decodificarInstantanea(texto);
  } catch (const json::ErrorDecodificacion&) {
    return 0;
  }
  const std::string escrita = codificarInstantanea(leida);
  const Instantanea releida = decodificarInstantanea(escrita);
  if (!(releida == leida)) __builtin_trap();
  if (codificarInstantanea(releida) != escrita) __builtin_trap();
  try {
    if (!(leerConArbol(texto) == leida)) __builtin_trap();
  } catch (const json::ErrorDecodificacion&) {
    __builtin_trap();
  }
  return 0;
}
