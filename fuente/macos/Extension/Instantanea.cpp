#include "Extension/Instantanea.h"

#include <array>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "Compartido/Fechas.h"

namespace quorvia {

namespace {

template <typename T>
struct EsMapaEntero : std::false_type {};
template <typename T>
struct EsMapaEntero<std::map<Entero, T>> : std::true_type {};

// Where the text goes: the string itself, or a count of its length first, so
// that the string is allocated once at its final size (a growing one would,
// for a large snapshot, briefly hold it twice over).
struct Medida {
  std::size_t bytes = 0;
  void poner(char) { ++bytes; }
  void poner(std::string_view s) { bytes += s.size(); }
};

// Fills a string already sized by `Medida`; the same walk over the same
// snapshot gives the same length, and a write past the end is refused.
struct Texto {
  explicit Texto(std::size_t bytes)
      : texto(bytes, '\0'), cursor(texto.data()), fin(cursor + bytes) {}
  void poner(char c) {
    if (cursor == fin) desborde();
    *cursor++ = c;
  }
  void poner(std::string_view s) {
    if (s.size() > static_cast<std::size_t>(fin - cursor)) desborde();
    std::memcpy(cursor, s.data(), s.size());
    cursor += s.size();
  }
  [[noreturn]] static void desborde() {
    throw std::logic_error("la instantánea cambió mientras se escribía");
  }

  std::string texto;
  char* cursor;
  char* fin;
};

// Bytes that a JSON string cannot hold as they are.
constexpr auto kEscapar = [] {
  std::array<bool, 256> tabla{};
  for (int c = 0; c < 0x20; ++c) tabla[c] = true;
  tabla['"'] = tabla['\\'] = true;
  return tabla;
}();

// Compact JSON, keys in the records' order.
template <typename Salida>
class Escritor {
 public:
  template <typename... Args>
  explicit Escritor(Args&&... args) : salida(std::forward<Args>(args)...) {}

  Salida salida;

  void poner(char c) { salida.poner(c); }
  void poner(std::string_view s) { salida.poner(s); }

  void entero(Entero v) {
    char cifras[24];
    const auto r = std::to_chars(cifras, cifras + sizeof cifras, v);
    poner(std::string_view(cifras, static_cast<std::size_t>(r.ptr - cifras)));
  }

  void real(double v) {
    char cifras[64];
    const auto r = std::to_chars(cifras, cifras + sizeof cifras, v, std::chars_format::fixed);
    poner(std::string_view(cifras, static_cast<std::size_t>(r.ptr - cifras)));
  }

  void booleano(bool v) { poner(v ? "true" : "false"); }

  // JSON string escaping: the quote, the backslash and the control characters.
  void cadena(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    poner('"');
    std::size_t desde = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (!kEscapar[c]) continue;
      poner(s.substr(desde, i - desde));
      desde = i + 1;
      switch (c) {
        case '"':
          poner("\\\"");
          break;
        case '\\':
          poner("\\\\");
          break;
        case '\b':
          poner("\\b");
          break;
        case '\f':
          poner("\\f");
          break;
        case '\n':
          poner("\\n");
          break;
        case '\r':
          poner("\\r");
          break;
        case '\t':
          poner("\\t");
          break;
        default: {
          const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          poner(std::string_view(escape, sizeof escape));
        }
      }
    }
    poner(s.substr(desde));
    poner('"');
  }

  void clave(std::string_view k, bool& primero) {
    if (!primero) poner(',');
    primero = false;
    cadena(k);
    poner(':');
  }

  // A field's own name: plain text that needs no escaping.
  void claveFija(std::string_view k, bool& primero) {
    if (!primero) poner(',');
    primero = false;
    poner('"');
    poner(k);
    poner("\":");
  }

  template <typename T>
  void valor(const T& v) {
    if constexpr (std::is_same_v<T, Entero>) {
      entero(v);
    } else if constexpr (std::is_same_v<T, bool>) {
      booleano(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
      cadena(v);
    } else if constexpr (std::is_same_v<T, MapaTextos> ||
                         std::is_same_v<T, std::map<std::string, std::map<Entero, std::string>>>) {
      poner('{');
      bool primero = true;
      for (const auto& [k, elemento] : v) {
        clave(k, primero);
        valor(elemento);
      }
      poner('}');
    } else if constexpr (EsMapaEntero<T>::value) {
      // An integer-keyed map: the keys as decimal member names.
      poner('{');
      bool primero = true;
      for (const auto& [k, elemento] : v) {
        if (!primero) poner(',');
        primero = false;
        poner('"');
        entero(k);
        poner("\":");
        valor(elemento);
      }
      poner('}');
    } else if constexpr (json::detalle::EsLista<T>::value || std::is_same_v<T, std::set<Entero>>) {
      poner('[');
      bool primero = true;
      for (const auto& elemento : v) {
        if (!primero) poner(',');
        primero = false;
        valor(elemento);
      }
      poner(']');
    } else {
      static_assert(json::EsRegistro<T>::value, "tipo sin reglas de escritura");
      registro(v);
    }
  }

  template <typename Registro>
  void registro(const Registro& r) {
    poner('{');
    bool primero = true;
    std::apply(
        [&](const auto&... campo) { (miembro(campo.clave, r.*(campo.miembro), primero), ...); },
        json::Campos<Registro>::campos);
    poner('}');
  }

  template <typename Tipo>
  void miembro(std::string_view k, const Tipo& v, bool& primero) {
    if constexpr (json::EsOpcional<Tipo>::value) {
      if (!v) return;
      miembro(k, *v, primero);
    } else {
      claveFija(k, primero);
      valor(v);
    }
  }

  void instantanea(const Instantanea& i) {
    poner('{');
    bool primero = true;
    miembro("formato", i.formato, primero);
    miembro("duenio", i.duenio, primero);
    if (i.completadaEn) {
      claveFija("completadaEn", primero);
      real(FechasReferencia::segundosDesde2001(*i.completadaEn));
    }
    miembro("cursorCambios", i.cursorCambios, primero);
    miembro("expedientes", i.expedientes, primero);
    miembro("carpetas", i.carpetas, primero);
    miembro("documentos", i.documentos, primero);
    miembro("expedientesCargados", i.expedientesCargados, primero);
    miembro("personalesCargados", i.personalesCargados, primero);
    miembro("huellas", i.huellas, primero);
    miembro("emitidos", i.emitidos, primero);
    miembro("bajasPendientes", i.bajasPendientes, primero);
    poner('}');
  }
};

}  // namespace

Instantanea Instantanea::vacia(std::string duenio) {
  Instantanea instantanea;
  instantanea.duenio = std::move(duenio);
  return instantanea;
}

std::string codificarInstantanea(const Instantanea& i) {
  Escritor<Medida> medida;
  medida.instantanea(i);
  Escritor<Texto> escritor(medida.salida.bytes);
  escritor.instantanea(i);
  if (escritor.salida.cursor != escritor.salida.fin) Texto::desborde();
  return std::move(escritor.salida.texto);
}

}  // namespace quorvia
