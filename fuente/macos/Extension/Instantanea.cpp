/*
 * Writes the snapshot record as compact JSON and reads it back through a parsed tree. `Escritor`
 * appends everything to one string. Integer-keyed maps become objects with decimal member names in
 * ascending key order, records are walked through their json::Campos field lists, and absent
 * optionals leave out their key instead of writing null. Reading parses the text into a
 * boost::json tree held in one monotonic resource, then takes each key with `requerido` or
 * `opcional`, so a null counts as missing. The time of the last complete listing crosses both ways
 * as seconds since 2001, rounded to the millisecond.
 */
#include "Extension/Instantanea.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>

namespace quorvia {

namespace {

using Instante = plataforma::Reloj::Instante;
using json::ErrorDecodificacion;
using json::detalle::faltaClave;
using json::detalle::leerValor;
using json::detalle::tipoIncorrecto;
using json::detalle::unir;

// ---------------------------------------------------------------------------
// Seconds since 2001-01-01 00:00:00 UTC. The instant is kept to the
// millisecond: a double of seconds holds every millisecond of the clock's
// whole range exactly enough to come back to the same one, so a snapshot
// read, written and read again keeps its instant (finer parts would drift
// by a few hundred nanoseconds at every save).

constexpr std::int64_t kMilisegundosHasta2001 = 978307200LL * 1000;

std::optional<Instante> instanteDesde2001(double segundos) {
  using namespace std::chrono;
  // The clock counts signed 64-bit nanoseconds from 1970: about ±292 years.
  // Anything beyond (and NaN or infinity) is refused before any conversion.
  if (!std::isfinite(segundos) || std::fabs(segundos) > 1e11) return std::nullopt;
  // The 1e11 check above comes first so that this product, at most 1e14, fits in int64. Examples:
  // 0 seconds becomes 978307200000 ms since 1970, and 1.2344 seconds rounds to 1234 ms.
  const auto milisegundos = static_cast<std::int64_t>(std::llround(segundos * 1000.0));
  const std::int64_t desde1970 = milisegundos + kMilisegundosHasta2001;
  // The instant counts nanoseconds, so milliseconds times 1,000,000 must stay within int64. The
  // limit is max/1,000,000 ms, about 292 years on either side of 1970.
  constexpr std::int64_t kLimite = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  if (desde1970 > kLimite || desde1970 < -kLimite) return std::nullopt;
  return Instante(duration_cast<Instante::duration>(milliseconds(desde1970)));
}

double segundosDesde2001(Instante instante) {
  using namespace std::chrono;
  // Rounded to the nearest millisecond, as it will be read back.
  const auto desde1970 = round<milliseconds>(instante.time_since_epoch()).count();
  // Subtracting the 2001 offset in integer milliseconds first means the double divides a whole
  // number of milliseconds. Example: 1.2346 s after 2001 rounds to 1235 ms and gives 1.235.
  return static_cast<double>(desde1970 - kMilisegundosHasta2001) / 1000.0;
}

// A member name of an integer-keyed map: a decimal integer and nothing else
// ("12a", "", "+1" and " 1" are not).
std::optional<Entero> enteroDeNombre(std::string_view nombre) {
  Entero valor = 0;
  const char* fin = nombre.data() + nombre.size();
  const auto [resto, error] = std::from_chars(nombre.data(), fin, valor);
  // `from_chars` for signed types takes a leading "-" and leading zeros, so "-3" reads as -3 and
  // "07" as 7. "+1" and " 1" stop at their first character and are refused.
  if (error != std::errc() || resto != fin || nombre.empty()) return std::nullopt;
  return valor;
}

[[noreturn]] void nombreNoEntero(std::string_view mapa, std::string_view nombre) {
  throw ErrorDecodificacion("el nombre \"" + std::string(nombre) + "\" de la clave \"" +
                            std::string(mapa) + "\" no es un entero decimal");
}

[[noreturn]] void instanteFueraDeRango(std::string_view clave) {
  throw ErrorDecodificacion("la clave \"" + std::string(clave) +
                            "\" no es un instante representable");
}

// ---------------------------------------------------------------------------
// Writing: compact JSON straight into one string, keys in the records' order.

class Escritor {
 public:
  std::string texto;

  void entero(Entero v) {
    // 24 characters hold any 64-bit integer (at most 20 with the sign), so `to_chars` always fits.
    char cifras[24];
    const auto r = std::to_chars(cifras, cifras + sizeof cifras, v);
    texto.append(cifras, r.ptr);
  }

  void real(double v) {
    char cifras[64];
    // Fixed notation without a precision gives the shortest digits that read back as the same
    // double, never with an exponent. The value passed here is seconds within the clock's range,
    // about 1e10, well inside 64 characters.
    const auto r = std::to_chars(cifras, cifras + sizeof cifras, v, std::chars_format::fixed);
    texto.append(cifras, r.ptr);
  }

  void booleano(bool v) { texto += v ? "true" : "false"; }

  // JSON string escaping: the quote, the backslash and the control characters.
  void cadena(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    texto += '"';
    std::size_t desde = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      // Bytes from 0x20 up, other than the quote and the backslash, go out unchanged, UTF-8
      // sequences included. The run since the last escape is copied in one append.
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      texto.append(s.data() + desde, i - desde);
      desde = i + 1;
      switch (c) {
        case '"':
          texto += "\\\"";
          break;
        case '\\':
          texto += "\\\\";
          break;
        case '\b':
          texto += "\\b";
          break;
        case '\f':
          texto += "\\f";
          break;
        case '\n':
          texto += "\\n";
          break;
        case '\r':
          texto += "\\r";
          break;
        case '\t':
          texto += "\\t";
          break;
        default:
          texto += "\\u00";
          texto += kHex[c >> 4];
          texto += kHex[c & 0xF];
      }
    }
    texto.append(s.data() + desde, s.size() - desde);
    texto += '"';
  }

  void clave(std::string_view k, bool& primero) {
    // One `primero` flag is shared by all keys of an object, so a comma precedes every key but the
    // first.
    if (!primero) texto += ',';
    primero = false;
    cadena(k);
    texto += ':';
  }

  void claveEntera(Entero k, bool& primero) {
    if (!primero) texto += ',';
    primero = false;
    // Digits need no escaping, so an integer key goes straight between quotes: -3 becomes "-3".
    texto += '"';
    entero(k);
    texto += "\":";
  }

  template <typename T>
  void valor(const T& v) {
    if constexpr (std::is_same_v<T, Entero>) {
      entero(v);
    } else if constexpr (std::is_same_v<T, bool>) {
      booleano(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
      cadena(v);
    } else if constexpr (std::is_same_v<T, MapaTextos>) {
      texto += '{';
      bool primero = true;
      for (const auto& [k, t] : v) {
        clave(k, primero);
        cadena(t);
      }
      texto += '}';
    } else if constexpr (json::detalle::EsLista<T>::value) {
      texto += '[';
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) texto += ',';
        valor(v[i]);
      }
      texto += ']';
    } else {
      // Any other type must be a record with a json::Campos list; otherwise compilation stops
      // here.
      static_assert(json::EsRegistro<T>::value, "tipo sin reglas de escritura");
      registro(v);
    }
  }

  template <typename Registro>
  void registro(const Registro& r) {
    texto += '{';
    bool primero = true;
    // Fields are written in json::Campos order by one fold expression. The shared `primero` puts
    // commas only between fields actually written.
    std::apply([&](const auto&... campo) { (miembro(r, campo, primero), ...); },
               json::Campos<Registro>::campos);
    texto += '}';
  }

  template <typename T>
  void mapaEntero(const std::map<Entero, T>& mapa) {
    texto += '{';
    bool primero = true;
    for (const auto& [k, v] : mapa) {
      claveEntera(k, primero);
      valor(v);
    }
    texto += '}';
  }

 private:
  template <typename Registro, typename Campo>
  void miembro(const Registro& r, const Campo& campo, bool& primero) {
    const auto& v = r.*(campo.miembro);
    using Tipo = std::remove_cvref_t<decltype(v)>;
    if constexpr (json::EsOpcional<Tipo>::value) {
      // An absent optional writes neither key nor value, so the reader sees the key missing.
      if (!v) return;
      clave(campo.clave, primero);
      valor(*v);
    } else {
      clave(campo.clave, primero);
      valor(v);
    }
  }
};

// ---------------------------------------------------------------------------
// Reading from a parsed tree.

const boost::json::value* opcional(const boost::json::object& o, std::string_view clave) {
  const auto* v = o.if_contains(clave);
  // A key present with null is treated exactly like a missing one, for optional and required keys
  // alike.
  return v == nullptr || v->is_null() ? nullptr : v;
}

const boost::json::value& requerido(const boost::json::object& o, std::string_view clave) {
  const auto* v = opcional(o, clave);
  if (v == nullptr) faltaClave(std::string(clave));
  return *v;
}

const boost::json::object& objeto(const boost::json::value& v, const std::string& ruta) {
  if (!v.is_object()) tipoIncorrecto(ruta, "un objeto");
  return v.get_object();
}

template <typename T>
std::map<Entero, T> leerMapaEntero(const boost::json::value& v, const std::string& ruta) {
  std::map<Entero, T> mapa;
  for (const auto& [nombre, elemento] : objeto(v, ruta)) {
    const auto k = enteroDeNombre(nombre);
    if (!k) nombreNoEntero(ruta, nombre);
    // Member names are read as integers, so "7" and "07" land on the same key and
    // `insert_or_assign` lets the later one replace the earlier. Errors inside an element name the
    // path joined with the member name.
    mapa.insert_or_assign(*k, leerValor<T>(elemento, unir(ruta, nombre)));
  }
  return mapa;
}

Instante leerInstante(const boost::json::value& v, const std::string& ruta) {
  double segundos = 0;
  // A whole JSON number is accepted as seconds just like one with a fraction.
  if (v.is_double()) {
    segundos = v.get_double();
  } else if (v.is_int64()) {
    segundos = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    segundos = static_cast<double>(v.get_uint64());
  } else {
    tipoIncorrecto(ruta, "un número");
  }
  const auto instante = instanteDesde2001(segundos);
  if (!instante) instanteFueraDeRango(ruta);
  return *instante;
}

}  // namespace

Instantanea Instantanea::vacia(std::string duenio) {
  Instantanea instantanea;
  // Everything else keeps its default: formato 1, no completadaEn or cursor, empty maps and set,
  // personalesCargados false, and the optional blocks absent.
  instantanea.duenio = std::move(duenio);
  return instantanea;
}

std::string codificarInstantanea(const Instantanea& i) {
  Escritor e;
  // The reserve is only a size estimate to limit regrowth; it does not bound the output.
  e.texto.reserve(256 + i.documentos.size() * 320 + i.carpetas.size() * 128);
  e.texto += '{';
  bool primero = true;
  // Required keys are always written and optional ones only when present. This is the same set
  // that `decodificarInstantanea` demands and accepts.
  e.clave("formato", primero);
  e.entero(i.formato);
  e.clave("duenio", primero);
  e.cadena(i.duenio);
  if (i.completadaEn) {
    e.clave("completadaEn", primero);
    e.real(segundosDesde2001(*i.completadaEn));
  }
  if (i.cursorCambios) {
    e.clave("cursorCambios", primero);
    e.cadena(*i.cursorCambios);
  }
  e.clave("expedientes", primero);
  e.mapaEntero(i.expedientes);
  e.clave("carpetas", primero);
  e.mapaEntero(i.carpetas);
  e.clave("documentos", primero);
  e.mapaEntero(i.documentos);
  e.clave("expedientesCargados", primero);
  e.texto += '[';
  bool primerRadicado = true;
  // A std::set yields the radicados ascending and without repeats.
  for (const Entero radicado : i.expedientesCargados) {
    if (!primerRadicado) e.texto += ',';
    primerRadicado = false;
    e.entero(radicado);
  }
  e.texto += ']';
  e.clave("personalesCargados", primero);
  e.booleano(i.personalesCargados);
  if (i.huellas) {
    e.clave("huellas", primero);
    e.valor(*i.huellas);
  }
  if (i.emitidos) {
    e.clave("emitidos", primero);
    e.texto += '{';
    bool primerSistema = true;
    // Outer member names are system names, escaped as strings; each inner map is integer-keyed.
    for (const auto& [sistema, nombres] : *i.emitidos) {
      e.clave(sistema, primerSistema);
      e.mapaEntero(nombres);
    }
    e.texto += '}';
  }
  if (i.bajasPendientes) {
    e.clave("bajasPendientes", primero);
    e.valor(*i.bajasPendientes);
  }
  e.texto += '}';
  return std::move(e.texto);
}

Instantanea decodificarInstantanea(std::string_view texto) {
  // Every node of the tree comes from `recurso`, which releases it all at once on return. `raiz`
  // is declared after it so that it is destroyed first.
  boost::json::monotonic_resource recurso;
  const boost::json::value raiz = json::detalle::analizar(texto, &recurso);
  const auto& o = objeto(raiz, "");
  Instantanea i;
  i.formato = leerValor<Entero>(requerido(o, "formato"), "formato");
  i.duenio = leerValor<std::string>(requerido(o, "duenio"), "duenio");
  if (const auto* v = opcional(o, "completadaEn"))
    i.completadaEn = leerInstante(*v, "completadaEn");
  if (const auto* v = opcional(o, "cursorCambios")) {
    i.cursorCambios = leerValor<std::string>(*v, "cursorCambios");
  }
  i.expedientes = leerMapaEntero<ExpedienteListado>(requerido(o, "expedientes"), "expedientes");
  i.carpetas = leerMapaEntero<CarpetaSync>(requerido(o, "carpetas"), "carpetas");
  i.documentos = leerMapaEntero<DocumentoSync>(requerido(o, "documentos"), "documentos");
  // The list may repeat radicados; they collapse in the set, so [3,3,1] reads as {1,3} and writes
  // back as [1,3].
  for (const Entero radicado :
       leerValor<std::vector<Entero>>(requerido(o, "expedientesCargados"), "expedientesCargados")) {
    i.expedientesCargados.insert(radicado);
  }
  i.personalesCargados = leerValor<bool>(requerido(o, "personalesCargados"), "personalesCargados");
  if (const auto* v = opcional(o, "huellas")) i.huellas = leerValor<MapaTextos>(*v, "huellas");
  if (const auto* v = opcional(o, "emitidos")) {
    // `emplace` makes `emitidos` present even for an empty object, so "emitidos":{} reads back as
    // a present, empty map and is written out the same way.
    auto& emitidos = i.emitidos.emplace();
    for (const auto& [sistema, nombres] : objeto(*v, "emitidos")) {
      const std::string ruta = unir("emitidos", sistema);
      emitidos[std::string(sistema)] = leerMapaEntero<std::string>(nombres, ruta);
    }
  }
  if (const auto* v = opcional(o, "bajasPendientes")) {
    i.bajasPendientes = leerValor<std::vector<std::string>>(*v, "bajasPendientes");
  }
  return i;
}

}  // namespace quorvia
