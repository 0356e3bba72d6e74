// The wire rules, stated once. A record declares its fields (key, member,
// required or optional) in a `Campos<T>` specialisation; reading and writing
// follow from that:
// - a required key that is missing, null or of another JSON type fails the
//   whole answer, and the message names the key;
// - integers are signed 64-bit; a number with a fraction is not an integer;
// - unknown keys are ignored;
// - optional values absent in memory are left out when writing;
// - keys are written in the order the record declares them.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "plataforma/error_plataforma.h"

namespace quorvia::json {

// A decoding failure: the Cocoa domain's corrupt-data code, naming the key.
class ErrorDecodificacion : public plataforma::ErrorPlataforma {
 public:
  explicit ErrorDecodificacion(const std::string& descripcion)
      : plataforma::ErrorPlataforma(plataforma::kDominioCocoa, plataforma::codigo_cocoa::datosCorruptos,
                                    descripcion) {}
};

template <typename Registro, typename Tipo>
struct Campo {
  std::string_view clave;
  Tipo Registro::*miembro;
  bool requerido;
};

template <typename Registro, typename Tipo>
constexpr Campo<Registro, Tipo> requerido(std::string_view clave, Tipo Registro::*miembro) {
  return {clave, miembro, true};
}

template <typename Registro, typename Tipo>
constexpr Campo<Registro, std::optional<Tipo>> opcional(std::string_view clave,
                                                        std::optional<Tipo> Registro::*miembro) {
  return {clave, miembro, false};
}

// Specialise with `static constexpr auto campos = std::make_tuple(requerido(...), opcional(...), ...);`
template <typename Registro>
struct Campos;

template <typename T, typename = void>
struct EsRegistro : std::false_type {};
template <typename T>
struct EsRegistro<T, std::void_t<decltype(Campos<T>::campos)>> : std::true_type {};

template <typename T>
struct EsOpcional : std::false_type {};
template <typename T>
struct EsOpcional<std::optional<T>> : std::true_type {};

namespace detalle {

[[noreturn]] void tipoIncorrecto(const std::string& ruta, const char* esperado);
[[noreturn]] void faltaClave(const std::string& ruta);
std::string unir(const std::string& ruta, std::string_view clave);
std::string indice(const std::string& ruta, std::size_t i);

template <typename T>
T leerValor(const boost::json::value& v, const std::string& ruta);

template <typename Registro>
Registro leerRegistro(const boost::json::value& v, const std::string& ruta) {
  if (!v.is_object()) tipoIncorrecto(ruta, "un objeto");
  const auto& objeto = v.get_object();
  Registro registro{};
  std::apply(
      [&](const auto&... campo) {
        (
            [&] {
              using Tipo = std::remove_cvref_t<decltype(registro.*(campo.miembro))>;
              const std::string rutaCampo = unir(ruta, campo.clave);
              const auto* valor = objeto.if_contains(campo.clave);
              if constexpr (EsOpcional<Tipo>::value) {
                if (valor != nullptr && !valor->is_null()) {
                  registro.*(campo.miembro) = leerValor<typename Tipo::value_type>(*valor, rutaCampo);
                }
              } else {
                if (valor == nullptr || valor->is_null()) faltaClave(rutaCampo);
                registro.*(campo.miembro) = leerValor<Tipo>(*valor, rutaCampo);
              }
            }(),
            ...);
      },
      Campos<Registro>::campos);
  return registro;
}

template <typename T>
struct EsLista : std::false_type {};
template <typename T>
struct EsLista<std::vector<T>> : std::true_type {};

template <typename T>
T leerValor(const boost::json::value& v, const std::string& ruta) {
  if constexpr (std::is_same_v<T, std::int64_t>) {
    if (!v.is_int64()) tipoIncorrecto(ruta, "un entero");
    return v.get_int64();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_bool()) tipoIncorrecto(ruta, "un booleano");
    return v.get_bool();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) tipoIncorrecto(ruta, "un texto");
    return std::string(v.get_string());
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    if (!v.is_object()) tipoIncorrecto(ruta, "un objeto de textos");
    T mapa;
    for (const auto& [clave, valor] : v.get_object()) {
      mapa[std::string(clave)] = leerValor<std::string>(valor, unir(ruta, clave));
    }
    return mapa;
  } else if constexpr (EsLista<T>::value) {
    if (!v.is_array()) tipoIncorrecto(ruta, "una lista");
    const auto& lista = v.get_array();
    T resultado;
    resultado.reserve(lista.size());
    for (std::size_t i = 0; i < lista.size(); ++i) {
      resultado.push_back(leerValor<typename T::value_type>(lista[i], indice(ruta, i)));
    }
    return resultado;
  } else {
    static_assert(EsRegistro<T>::value, "tipo sin reglas de lectura");
    return leerRegistro<T>(v, ruta);
  }
}

template <typename T>
boost::json::value escribirValor(const T& valor);

template <typename Registro>
boost::json::object escribirRegistro(const Registro& registro) {
  boost::json::object objeto;
  std::apply(
      [&](const auto&... campo) {
        (
            [&] {
              const auto& valor = registro.*(campo.miembro);
              using Tipo = std::remove_cvref_t<decltype(valor)>;
              if constexpr (EsOpcional<Tipo>::value) {
                if (valor) objeto[campo.clave] = escribirValor(*valor);
              } else {
                objeto[campo.clave] = escribirValor(valor);
              }
            }(),
            ...);
      },
      Campos<Registro>::campos);
  return objeto;
}

template <typename T>
boost::json::value escribirValor(const T& valor) {
  if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, bool>) {
    return boost::json::value(valor);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return boost::json::value(boost::json::string_view(valor));
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    boost::json::object objeto;
    for (const auto& [clave, texto] : valor) objeto[clave] = boost::json::string_view(texto);
    return objeto;
  } else if constexpr (EsLista<T>::value) {
    boost::json::array lista;
    lista.reserve(valor.size());
    for (const auto& elemento : valor) lista.push_back(escribirValor(elemento));
    return lista;
  } else {
    static_assert(EsRegistro<T>::value, "tipo sin reglas de escritura");
    return escribirRegistro(valor);
  }
}

// Parses the text into a value held by `recurso`; throws ErrorDecodificacion.
boost::json::value analizar(std::string_view texto, boost::json::storage_ptr recurso);

}  // namespace detalle

// Reads a whole answer into its record.
template <typename T>
T decodificar(std::string_view texto) {
  boost::json::monotonic_resource recurso;
  const boost::json::value v = detalle::analizar(texto, &recurso);
  return detalle::leerValor<T>(v, "");
}

// Reads a record from a value already parsed.
template <typename T>
T leer(const boost::json::value& v) {
  return detalle::leerValor<T>(v, "");
}

template <typename T>
boost::json::value aValor(const T& registro) {
  return detalle::escribirValor(registro);
}

// Compact JSON text of a record.
template <typename T>
std::string codificar(const T& registro) {
  return boost::json::serialize(detalle::escribirValor(registro));
}

}  // namespace quorvia::json
