// Reading the snapshot file. A snapshot of a large firm is tens of megabytes,
// read at every start of the extension, so it is read in one pass of the
// JSON parser straight into the records, with no tree in between. The rules
// are those of the wire layer: a required key missing, null or of another
// type, a number with a fraction or beyond signed 64 bits where an integer
// goes, or a member name of an integer-keyed map that is not a decimal
// integer makes the whole file unreadable, and the message names the key;
// unknown keys are ignored; a later duplicate key replaces an earlier one.
#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cstdint>
#include <type_traits>

#include "Extension/Instantanea.h"
#include "Compartido/Fechas.h"

namespace quorvia {

namespace {

using json::ErrorDecodificacion;
using Instante = plataforma::Reloj::Instante;
using Nombres = std::map<Entero, std::string>;
using Emitidos = std::map<std::string, Nombres>;

// What a value is read into; each kind names one C++ type.
enum class Clase : std::uint8_t {
  ignorar,         // an unknown key's value
  entero,          // Entero
  texto,           // std::string
  booleano,        // bool
  instante,        // Instante, from seconds since 2001
  textos,          // std::vector<std::string>
  enteros,         // std::set<Entero>
  mapaTextos,      // MapaTextos
  expediente,      // ExpedienteListado
  carpeta,         // CarpetaSync
  documento,       // DocumentoSync
  ubicacion,       // UbicacionCompartida
  expedientes,     // std::map<Entero, ExpedienteListado>
  carpetas,        // std::map<Entero, CarpetaSync>
  documentos,      // std::map<Entero, DocumentoSync>
  nombres,         // Nombres
  emitidos,        // Emitidos
  instantanea,     // Instantanea
  elementoTexto,   // appended to a std::vector<std::string>
  elementoEntero,  // inserted into a std::set<Entero>
};

template <typename T>
constexpr Clase claseDe() {
  if constexpr (std::is_same_v<T, Entero>)
    return Clase::entero;
  else if constexpr (std::is_same_v<T, std::string>)
    return Clase::texto;
  else if constexpr (std::is_same_v<T, bool>)
    return Clase::booleano;
  else if constexpr (std::is_same_v<T, Instante>)
    return Clase::instante;
  else if constexpr (std::is_same_v<T, std::vector<std::string>>)
    return Clase::textos;
  else if constexpr (std::is_same_v<T, std::set<Entero>>)
    return Clase::enteros;
  else if constexpr (std::is_same_v<T, MapaTextos>)
    return Clase::mapaTextos;
  else if constexpr (std::is_same_v<T, ExpedienteListado>)
    return Clase::expediente;
  else if constexpr (std::is_same_v<T, CarpetaSync>)
    return Clase::carpeta;
  else if constexpr (std::is_same_v<T, DocumentoSync>)
    return Clase::documento;
  else if constexpr (std::is_same_v<T, UbicacionCompartida>)
    return Clase::ubicacion;
  else if constexpr (std::is_same_v<T, std::map<Entero, ExpedienteListado>>)
    return Clase::expedientes;
  else if constexpr (std::is_same_v<T, std::map<Entero, CarpetaSync>>)
    return Clase::carpetas;
  else if constexpr (std::is_same_v<T, std::map<Entero, DocumentoSync>>)
    return Clase::documentos;
  else if constexpr (std::is_same_v<T, Nombres>)
    return Clase::nombres;
  else if constexpr (std::is_same_v<T, Emitidos>)
    return Clase::emitidos;
  else
    static_assert(sizeof(T) == 0, "tipo sin reglas de lectura");
}

const char* esperado(Clase c) {
  switch (c) {
    case Clase::entero:
    case Clase::elementoEntero:
      return "un entero";
    case Clase::texto:
    case Clase::elementoTexto:
      return "un texto";
    case Clase::booleano:
      return "un booleano";
    case Clase::instante:
      return "un número";
    case Clase::textos:
    case Clase::enteros:
      return "una lista";
    case Clase::mapaTextos:
      return "un objeto de textos";
    default:
      return "un objeto";
  }
}

// What a null does in a place.
enum class Nulo : std::uint8_t {
  falta,    // a required field: as if the key were missing
  vacia,    // an optional field: no value
  rechaza,  // an element of a list or map: a value of the wrong type
};

// Where the next value goes.
struct Destino {
  Clase clase = Clase::ignorar;
  Nulo nulo = Nulo::rechaza;
  bool envuelto = false;  // `lugar` is a std::optional of the kind's type
  std::int8_t bit = -1;   // a required field's bit in its record
  void* lugar = nullptr;
};

// A record's fields, found by key: the member's offset in the record and its kind.
struct Campo {
  std::string_view clave;
  Clase clase;
  bool envuelto;
  bool requerido;
  std::size_t desplazamiento;
};

struct Tabla {
  std::vector<Campo> campos;
  std::uint32_t requeridos = 0;

  template <typename Registro, typename Tipo>
  void agregar(const Registro& muestra, std::string_view clave, Tipo Registro::*miembro) {
    const auto desplazamiento =
        static_cast<std::size_t>(reinterpret_cast<const char*>(&(muestra.*miembro)) -
                                 reinterpret_cast<const char*>(&muestra));
    if constexpr (json::EsOpcional<Tipo>::value) {
      campos.push_back({clave, claseDe<typename Tipo::value_type>(), true, false, desplazamiento});
    } else {
      requeridos |= 1u << campos.size();
      campos.push_back({clave, claseDe<Tipo>(), false, true, desplazamiento});
    }
  }
};

template <typename Registro>
const Tabla& tablaDe() {
  static const Tabla tabla = [] {
    Tabla t;
    const Registro muestra{};
    std::apply([&](const auto&... campo) { (t.agregar(muestra, campo.clave, campo.miembro), ...); },
               json::Campos<Registro>::campos);
    return t;
  }();
  return tabla;
}

const Tabla& tablaInstantanea() {
  static const Tabla tabla = [] {
    Tabla t;
    const Instantanea m{};
    t.agregar(m, "formato", &Instantanea::formato);
    t.agregar(m, "duenio", &Instantanea::duenio);
    t.agregar(m, "completadaEn", &Instantanea::completadaEn);
    t.agregar(m, "cursorCambios", &Instantanea::cursorCambios);
    t.agregar(m, "expedientes", &Instantanea::expedientes);
    t.agregar(m, "carpetas", &Instantanea::carpetas);
    t.agregar(m, "documentos", &Instantanea::documentos);
    t.agregar(m, "expedientesCargados", &Instantanea::expedientesCargados);
    t.agregar(m, "personalesCargados", &Instantanea::personalesCargados);
    t.agregar(m, "huellas", &Instantanea::huellas);
    t.agregar(m, "emitidos", &Instantanea::emitidos);
    t.agregar(m, "bajasPendientes", &Instantanea::bajasPendientes);
    return t;
  }();
  return tabla;
}

const Tabla* tablaDe(Clase c) {
  switch (c) {
    case Clase::expediente:
      return &tablaDe<ExpedienteListado>();
    case Clase::carpeta:
      return &tablaDe<CarpetaSync>();
    case Clase::documento:
      return &tablaDe<DocumentoSync>();
    case Clase::ubicacion:
      return &tablaDe<UbicacionCompartida>();
    case Clase::instantanea:
      return &tablaInstantanea();
    default:
      return nullptr;
  }
}

// A member name of an integer-keyed map: a decimal integer and nothing else
// ("12a", "", "+1" and " 1" are not).
std::optional<Entero> enteroDeNombre(std::string_view nombre) {
  Entero valor = 0;
  const char* fin = nombre.data() + nombre.size();
  const auto [resto, error] = std::from_chars(nombre.data(), fin, valor);
  if (nombre.empty() || error != std::errc() || resto != fin) return std::nullopt;
  return valor;
}

// The value at `lugar`, made present when it is optional; the value in place otherwise.
template <typename T>
T& preparar(const Destino& d) {
  if (d.envuelto) return static_cast<std::optional<T>*>(d.lugar)->emplace();
  return *static_cast<T*>(d.lugar);
}

void vaciar(const Destino& d) {
  switch (d.clase) {
    case Clase::entero:
      static_cast<std::optional<Entero>*>(d.lugar)->reset();
      break;
    case Clase::texto:
      static_cast<std::optional<std::string>*>(d.lugar)->reset();
      break;
    case Clase::booleano:
      static_cast<std::optional<bool>*>(d.lugar)->reset();
      break;
    case Clase::instante:
      static_cast<std::optional<Instante>*>(d.lugar)->reset();
      break;
    case Clase::textos:
      static_cast<std::optional<std::vector<std::string>>*>(d.lugar)->reset();
      break;
    case Clase::mapaTextos:
      static_cast<std::optional<MapaTextos>*>(d.lugar)->reset();
      break;
    case Clase::ubicacion:
      static_cast<std::optional<UbicacionCompartida>*>(d.lugar)->reset();
      break;
    case Clase::emitidos:
      static_cast<std::optional<Emitidos>*>(d.lugar)->reset();
      break;
    default:
      break;  // no optional of another kind is declared
  }
}

// An element of an integer-keyed map: a fresh value under that key (a later
// duplicate replaces the earlier one). Keys usually come in ascending order.
template <typename T>
T& elemento(std::map<Entero, T>& mapa, Entero clave) {
  if (mapa.empty() || mapa.rbegin()->first < clave)
    return mapa.try_emplace(mapa.end(), clave)->second;
  auto [posicion, nuevo] = mapa.try_emplace(clave);
  if (!nuevo) posicion->second = T{};
  return posicion->second;
}

// One open object or array.
struct Marco {
  Clase clase = Clase::ignorar;
  void* lugar = nullptr;
  const Tabla* tabla = nullptr;  // records
  std::uint32_t vistos = 0;      // records: required fields present
  std::size_t siguiente = 0;     // records: the field expected next
  Destino destino;               // where the next value goes
  std::string_view clave;        // records: the key being read
  std::string miembro;           // maps: the member name being read
  std::size_t indice = 0;        // lists: the element being read
};

class Lector {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit Lector(Instantanea& destino) {
    raiz_.clase = Clase::instantanea;
    raiz_.lugar = &destino;
    marcos_.reserve(16);
  }

  bool terminado() const { return terminado_; }

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }

  bool on_object_begin(boost::json::error_code&) {
    if (ignorando_ > 0) return ++ignorando_, true;
    const Destino d = actual();
    if (d.clase == Clase::ignorar) return ignorando_ = 1, true;
    Marco marco;
    marco.clase = d.clase;
    switch (d.clase) {
      case Clase::instantanea:
        marco.lugar = d.lugar;
        break;
      case Clase::expediente:
        marco.lugar = &preparar<ExpedienteListado>(d);
        break;
      case Clase::carpeta:
        marco.lugar = &preparar<CarpetaSync>(d);
        break;
      case Clase::documento:
        marco.lugar = &preparar<DocumentoSync>(d);
        break;
      case Clase::ubicacion:
        marco.lugar = &preparar<UbicacionCompartida>(d);
        break;
      case Clase::expedientes:
        marco.lugar = limpio<std::map<Entero, ExpedienteListado>>(d);
        break;
      case Clase::carpetas:
        marco.lugar = limpio<std::map<Entero, CarpetaSync>>(d);
        break;
      case Clase::documentos:
        marco.lugar = limpio<std::map<Entero, DocumentoSync>>(d);
        break;
      case Clase::mapaTextos:
        marco.lugar = limpio<MapaTextos>(d);
        break;
      case Clase::nombres:
        marco.lugar = limpio<Nombres>(d);
        break;
      case Clase::emitidos:
        marco.lugar = limpio<Emitidos>(d);
        break;
      default:
        tipoIncorrecto(d);
    }
    marco.tabla = tablaDe(d.clase);
    presente(d);
    marcos_.push_back(std::move(marco));
    return true;
  }

  bool on_object_end(std::size_t, boost::json::error_code&) {
    if (ignorando_ > 0) return --ignorando_, true;
    const Marco& marco = marcos_.back();
    if (marco.tabla != nullptr &&
        (marco.vistos & marco.tabla->requeridos) != marco.tabla->requeridos) {
      for (std::size_t i = 0; i < marco.tabla->campos.size(); ++i) {
        if (marco.tabla->requeridos & ~marco.vistos & (1u << i)) {
          json::detalle::faltaClave(
              json::detalle::unir(ruta(marcos_.size() - 1), marco.tabla->campos[i].clave));
        }
      }
    }
    marcos_.pop_back();
    valorTerminado();
    return true;
  }

  bool on_array_begin(boost::json::error_code&) {
    if (ignorando_ > 0) return ++ignorando_, true;
    const Destino d = actual();
    if (d.clase == Clase::ignorar) return ignorando_ = 1, true;
    Marco marco;
    marco.clase = d.clase;
    marco.destino.nulo = Nulo::rechaza;
    if (d.clase == Clase::textos) {
      marco.lugar = limpio<std::vector<std::string>>(d);
      marco.destino.clase = Clase::elementoTexto;
    } else if (d.clase == Clase::enteros) {
      marco.lugar = limpio<std::set<Entero>>(d);
      marco.destino.clase = Clase::elementoEntero;
    } else {
      tipoIncorrecto(d);
    }
    marco.destino.lugar = marco.lugar;
    presente(d);
    marcos_.push_back(std::move(marco));
    return true;
  }

  bool on_array_end(std::size_t, boost::json::error_code&) {
    if (ignorando_ > 0) return --ignorando_, true;
    marcos_.pop_back();
    valorTerminado();
    return true;
  }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (ignorando_ == 0) parcial_.append(s.data(), s.size());
    return true;
  }

  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (ignorando_ > 0) return true;
    const std::string_view clave = completo(s);
    Marco& marco = marcos_.back();
    if (marco.tabla != nullptr) {
      marco.destino = campo(marco, clave);
    } else {
      marco.miembro.assign(clave);
      marco.destino = miembro(marco, clave);
    }
    parcial_.clear();
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (ignorando_ == 0) parcial_.append(s.data(), s.size());
    return true;
  }

  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (ignorando_ > 0) return true;
    const Destino& d = actual();
    const std::string_view texto = completo(s);
    switch (d.clase) {
      case Clase::ignorar:
        break;
      case Clase::texto:
        preparar<std::string>(d).assign(texto);
        break;
      case Clase::elementoTexto:
        static_cast<std::vector<std::string>*>(d.lugar)->emplace_back(texto);
        break;
      default:
        tipoIncorrecto(d);
    }
    parcial_.clear();
    aceptado(d);
    return true;
  }

  bool on_int64(std::int64_t v, boost::json::string_view, boost::json::error_code&) {
    if (ignorando_ > 0) return true;
    const Destino& d = actual();
    switch (d.clase) {
      case Clase::ignorar:
        break;
      case Clase::entero:
        preparar<Entero>(d) = v;
        break;
      case Clase::elementoEntero:
        static_cast<std::set<Entero>*>(d.lugar)->insert(v);
        break;
      case Clase::instante:
        instante(d, static_cast<double>(v));
        break;
      default:
        tipoIncorrecto(d);
    }
    aceptado(d);
    return true;
  }

  bool on_uint64(std::uint64_t v, boost::json::string_view, boost::json::error_code&) {
    return numeroReal(static_cast<double>(v));
  }

  bool on_double(double v, boost::json::string_view, boost::json::error_code&) {
    return numeroReal(v);
  }

  bool on_bool(bool v, boost::json::error_code&) {
    if (ignorando_ > 0) return true;
    const Destino& d = actual();
    if (d.clase == Clase::booleano) {
      preparar<bool>(d) = v;
    } else if (d.clase != Clase::ignorar) {
      tipoIncorrecto(d);
    }
    aceptado(d);
    return true;
  }

  bool on_null(boost::json::error_code&) {
    if (ignorando_ > 0) return true;
    const Destino& d = actual();
    if (d.clase != Clase::ignorar) {
      switch (d.nulo) {
        case Nulo::falta:
          marcos_.back().vistos &= ~(1u << d.bit);
          break;
        case Nulo::vacia:
          vaciar(d);
          break;
        case Nulo::rechaza:
          tipoIncorrecto(d);
      }
    }
    valorTerminado();
    return true;
  }

 private:
  Destino& actual() { return marcos_.empty() ? raiz_ : marcos_.back().destino; }

  std::string_view completo(boost::json::string_view s) {
    if (parcial_.empty()) return {s.data(), s.size()};
    parcial_.append(s.data(), s.size());
    return parcial_;
  }

  template <typename T>
  T* limpio(const Destino& d) {
    T& valor = preparar<T>(d);
    valor.clear();
    return &valor;
  }

  Destino campo(Marco& marco, std::string_view clave) {
    const auto& campos = marco.tabla->campos;
    std::size_t i = marco.siguiente;
    // Fields usually come in the order they are written; otherwise look them up.
    if (i >= campos.size() || campos[i].clave != clave) {
      for (i = 0; i < campos.size() && campos[i].clave != clave; ++i) {
      }
    }
    if (i == campos.size()) {
      marco.clave = {};
      return {};
    }
    marco.siguiente = i + 1;
    const Campo& c = campos[i];
    marco.clave = c.clave;
    Destino d;
    d.clase = c.clase;
    d.envuelto = c.envuelto;
    d.nulo = c.requerido ? Nulo::falta : Nulo::vacia;
    d.bit = c.requerido ? static_cast<std::int8_t>(i) : -1;
    d.lugar = static_cast<char*>(marco.lugar) + c.desplazamiento;
    return d;
  }

  Destino miembro(Marco& marco, std::string_view nombre) {
    Destino d;
    d.nulo = Nulo::rechaza;
    if (marco.clase == Clase::mapaTextos) {
      d.clase = Clase::texto;
      d.lugar = &(*static_cast<MapaTextos*>(marco.lugar))[std::string(nombre)];
      return d;
    }
    if (marco.clase == Clase::emitidos) {
      d.clase = Clase::nombres;
      d.lugar = &(*static_cast<Emitidos*>(marco.lugar))[std::string(nombre)];
      return d;
    }
    const auto clave = enteroDeNombre(nombre);
    if (!clave) {
      throw ErrorDecodificacion("el nombre \"" + std::string(nombre) + "\" de la clave \"" +
                                ruta(marcos_.size() - 1) + "\" no es un entero decimal");
    }
    switch (marco.clase) {
      case Clase::expedientes:
        d.clase = Clase::expediente;
        d.lugar =
            &elemento(*static_cast<std::map<Entero, ExpedienteListado>*>(marco.lugar), *clave);
        break;
      case Clase::carpetas:
        d.clase = Clase::carpeta;
        d.lugar = &elemento(*static_cast<std::map<Entero, CarpetaSync>*>(marco.lugar), *clave);
        break;
      case Clase::documentos:
        d.clase = Clase::documento;
        d.lugar = &elemento(*static_cast<std::map<Entero, DocumentoSync>*>(marco.lugar), *clave);
        break;
      default:  // Clase::nombres
        d.clase = Clase::texto;
        d.lugar = &elemento(*static_cast<Nombres*>(marco.lugar), *clave);
    }
    return d;
  }

  bool numeroReal(double v) {
    if (ignorando_ > 0) return true;
    const Destino& d = actual();
    if (d.clase == Clase::instante) {
      instante(d, v);
    } else if (d.clase != Clase::ignorar) {
      tipoIncorrecto(d);
    }
    aceptado(d);
    return true;
  }

  void instante(const Destino& d, double segundos) {
    const auto valor = FechasReferencia::instanteDesde2001(segundos);
    if (!valor) {
      throw ErrorDecodificacion("la clave \"" + ruta(marcos_.size()) +
                                "\" no es un instante representable");
    }
    preparar<Instante>(d) = *valor;
  }

  // A required field's value is there (its type already checked).
  void presente(const Destino& d) {
    if (d.bit >= 0) marcos_.back().vistos |= 1u << d.bit;
  }

  void aceptado(const Destino& d) {
    presente(d);
    valorTerminado();
  }

  void valorTerminado() {
    if (marcos_.empty()) {
      terminado_ = true;
    } else if (marcos_.back().tabla == nullptr) {
      ++marcos_.back().indice;
    }
  }

  // The path of the place being read in the first `n` open containers, as
  // the wire layer names it: "documentos.12.compartida.id", "bajasPendientes[3]".
  std::string ruta(std::size_t n) const {
    std::string r;
    for (std::size_t i = 0; i < n; ++i) {
      const Marco& m = marcos_[i];
      if (m.tabla != nullptr) {
        r = json::detalle::unir(r, m.clave);
      } else if (m.clase == Clase::textos || m.clase == Clase::enteros) {
        r = json::detalle::indice(r, m.indice);
      } else {
        r = json::detalle::unir(r, m.miembro);
      }
    }
    return r;
  }

  [[noreturn]] void tipoIncorrecto(const Destino& d) {
    json::detalle::tipoIncorrecto(ruta(marcos_.size()), esperado(d.clase));
  }

  Destino raiz_;
  std::vector<Marco> marcos_;
  std::string parcial_;
  std::size_t ignorando_ = 0;  // depth inside an unknown key's value
  bool terminado_ = false;
};

}  // namespace

Instantanea decodificarInstantanea(std::string_view texto) {
  Instantanea instantanea;
  // The wire layer's limits: 32 levels of nesting at most, strict JSON.
  boost::json::basic_parser<Lector> parser(boost::json::parse_options{}, instantanea);
  boost::json::error_code error;
  const std::size_t leidos = parser.write_some(false, texto.data(), texto.size(), error);
  if (!error && leidos != texto.size()) error = boost::json::error::extra_data;
  if (error || !parser.handler().terminado()) {
    throw ErrorDecodificacion("la instantánea no es JSON válido: " + error.message());
  }
  return instantanea;
}

}  // namespace quorvia
