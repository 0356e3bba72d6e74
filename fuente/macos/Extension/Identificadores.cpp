/*
 * Builds and parses the text identifiers of items. Each shape is a fixed prefix followed by
 * decimal integers joined with "-". Shared-folder paths travel as URL-safe Base64, so a "/" or "-"
 * inside a path cannot be taken for a separator. Writers concatenate prefix, numbers and encoded
 * path. Parsers check the prefix, split the rest with `partir`, read numbers with `entero` and
 * paths with `RutaCompartida::decodificar`, and refuse the whole identifier if any piece fails.
 * Each parser's limit of cuts equals the number of fields before the path, so the path piece is
 * taken whole even when its encoding holds "-".
 */
#include "Extension/Identificadores.h"

#include <array>
#include <limits>

#include "Compartido/MovimientoCarpeta.h"
#include "plataforma/cripto.h"
#include "plataforma/utf8.h"

namespace quorvia {

namespace {

// None of these prefixes is a prefix of another ("comp-" and "compc-" differ at their fifth
// character, "compc-" and "compcdoc-" at their sixth), so each `empiezaCon` test matches only its
// own shape.
constexpr std::string_view kComp = "comp-";
constexpr std::string_view kCompc = "compc-";
constexpr std::string_view kCompdoc = "compdoc-";
constexpr std::string_view kCompcdoc = "compcdoc-";
constexpr std::string_view kSec = "sec-";
constexpr std::string_view kCarp = "carp-";

// Splits at "-" at most `cortes` times. Empty pieces are dropped and do not
// count as a cut; after the last cut the rest is kept whole, "-" and all, so
// an encoded path that holds "-" survives as the last piece.
std::vector<std::string_view> partir(std::string_view texto, std::size_t cortes) {
  std::vector<std::string_view> piezas;
  std::size_t inicio = 0;
  // Example: partir("12-7--x", 2) cuts after "12" and after "7", then stops and keeps "-x" whole
  // as the third piece.
  for (std::size_t i = 0; i < texto.size() && piezas.size() < cortes; ++i) {
    if (texto[i] != '-') continue;
    if (i > inicio) piezas.push_back(texto.substr(inicio, i - inicio));
    inicio = i + 1;
  }
  // When the text is empty or ends in "-", nothing more is appended. So "5-" split once gives only
  // ["5"], and a caller expecting two pieces refuses it.
  if (inicio < texto.size()) piezas.push_back(texto.substr(inicio));
  return piezas;
}

std::vector<std::string_view> partirTodo(std::string_view texto) {
  // With no limit every "-" cuts, so "carp-" or "compdoc-" text carrying an extra field yields
  // more than two pieces and is refused.
  return partir(texto, std::numeric_limits<std::size_t>::max());
}

// Value of a character of the standard Base64 alphabet; -1 for any other.
int valorBase64(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict standard Base64: length a multiple of 4, "=" only as one or two
// final characters, every other character from the alphabet.
std::optional<std::string> decodificarBase64(std::string_view texto) {
  if (texto.size() % 4 != 0) return std::nullopt;
  std::size_t relleno = 0;
  // At most two "=" are stripped. A third "=" from the end, or any "=" in the middle, stays in
  // `datos`, where `valorBase64` refuses it.
  while (relleno < 2 && relleno < texto.size() && texto[texto.size() - 1 - relleno] == '=') {
    ++relleno;
  }
  const std::string_view datos = texto.substr(0, texto.size() - relleno);
  std::string salida;
  salida.reserve(datos.size() * 3 / 4);
  std::uint32_t acumulado = 0;
  int bits = 0;
  for (const char c : datos) {
    const int v = valorBase64(c);
    if (v < 0) return std::nullopt;
    // Each character adds 6 bits, and a byte is emitted whenever 8 are pending. So 4 characters
    // give 3 bytes, and 3 characters (one "=") give 2 bytes with 2 leftover bits dropped. Only the
    // pending low bits are ever read, so bits shifted past 32 do not matter.
    acumulado = (acumulado << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      salida.push_back(static_cast<char>((acumulado >> bits) & 0xFF));
    }
  }
  return salida;
}

bool empiezaCon(std::string_view texto, std::string_view prefijo) {
  // `substr` clamps to the text's length, so a text shorter than the prefix simply compares
  // unequal.
  return texto.substr(0, prefijo.size()) == prefijo;
}

std::string decimal(Entero n) { return std::to_string(n); }

// The non-empty components of a path split at "/".
std::vector<std::string_view> componentes(std::string_view ruta) {
  std::vector<std::string_view> piezas;
  std::size_t inicio = 0;
  // The loop runs one past the end so that the last component closes without a trailing "/".
  // Leading, trailing or doubled "/" give empty spans, which are skipped.
  for (std::size_t i = 0; i <= ruta.size(); ++i) {
    if (i == ruta.size() || ruta[i] == '/') {
      if (i > inicio) piezas.push_back(ruta.substr(inicio, i - inicio));
      inicio = i + 1;
    }
  }
  return piezas;
}

}  // namespace

namespace RutaCompartida {

IdentificadorItem contenedor(Entero compartidaId, std::string_view ruta) {
  // An empty path names the shared folder itself. It is written in the "comp-" form that
  // `compartida` reads, never as "compc-" with an empty encoding, which `subcarpetaCompartida`
  // would refuse.
  if (ruta.empty()) return IdContenedor::deCompartida(compartidaId);
  return std::string(kCompc) + decimal(compartidaId) + "-" + codificar(ruta);
}

std::string codificar(std::string_view ruta) {
  // Example: a 4-byte path is 8 Base64 characters ending in "==". Dropping the "=" leaves 6, and
  // mapping "+" and "/" to "-" and "_" keeps any "/" out of the identifier.
  std::string texto = plataforma::base64(ruta);
  std::string salida;
  salida.reserve(texto.size());
  for (const char c : texto) {
    if (c == '=') continue;
    salida.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
  }
  return salida;
}

std::optional<std::string> decodificar(std::string_view texto) {
  std::string base64;
  base64.reserve(texto.size() + 3);
  for (const char c : texto) base64.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
  while (base64.size() % 4 != 0) base64.push_back('=');
  auto bytes = decodificarBase64(base64);
  // Bytes that decode but are not UTF-8 are refused too, so every path read back is valid text.
  if (!bytes || !plataforma::esUtf8Valido(*bytes)) return std::nullopt;
  return bytes;
}

std::string nombre(std::string_view ruta) {
  const auto piezas = componentes(ruta);
  // Example: "A/B/" gives "B". "/" has no components and comes back as "/" itself.
  return std::string(piezas.empty() ? ruta : piezas.back());
}

std::string padre(std::string_view ruta) {
  const auto piezas = componentes(ruta);
  // A path of one component, such as "A" or "A/", has no parent and gives "".
  if (piezas.size() < 2) return "";
  std::string salida;
  for (std::size_t i = 0; i + 1 < piezas.size(); ++i) {
    salida.append(piezas[i]);
    salida.push_back('/');
  }
  return salida;
}

}  // namespace RutaCompartida

namespace IdContenedor {

std::optional<Entero> entero(std::string_view texto) {
  bool negativo = false;
  if (!texto.empty() && (texto[0] == '+' || texto[0] == '-')) {
    negativo = texto[0] == '-';
    texto.remove_prefix(1);
  }
  if (texto.empty()) return std::nullopt;
  // Accumulate towards the negative side, which holds one value more.
  constexpr Entero kMinimo = std::numeric_limits<Entero>::min();
  Entero valor = 0;
  for (const char c : texto) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digito = c - '0';
    // Refuses before multiplying whenever valor*10 - digito would pass the minimum. Example: with
    // 18 digits read as -922337203685477580, a last digit 8 gives the bound -922337203685477580,
    // which passes and reaches the minimum. A digit 9 gives -922337203685477579 (division
    // truncates toward zero) and is refused.
    if (valor < (kMinimo + digito) / 10) return std::nullopt;
    valor = valor * 10 - digito;
  }
  if (negativo) return valor;
  // So "-9223372036854775808" is read, while the same digits without "-" are refused here. A bare
  // sign was already refused above as empty.
  if (valor == kMinimo) return std::nullopt;
  return -valor;
}

std::optional<Entero> compartida(std::string_view id) {
  if (!empiezaCon(id, kComp) || empiezaCon(id, kCompdoc)) return std::nullopt;
  // The rest must be one whole integer, so "comp-5-x" is refused.
  return entero(id.substr(kComp.size()));
}

std::optional<IdSubcarpeta> subcarpetaCompartida(std::string_view id) {
  if (!empiezaCon(id, kCompc)) return std::nullopt;
  // One cut leaves the compartida id and the encoded path, taken whole.
  const auto piezas = partir(id.substr(kCompc.size()), 1);
  if (piezas.size() != 2) return std::nullopt;
  const auto compartidaId = entero(piezas[0]);
  auto ruta = RutaCompartida::decodificar(piezas[1]);
  // An empty decoded path is refused, since that container is written as "comp-" instead.
  if (!compartidaId || !ruta || ruta->empty()) return std::nullopt;
  return IdSubcarpeta{*compartidaId, std::move(*ruta)};
}

std::optional<IdSeccion> seccion(std::string_view id) {
  if (!empiezaCon(id, kSec)) return std::nullopt;
  const std::string_view resto = id.substr(kSec.size());
  // The cut is at the first "-" after the prefix, so the section code takes all the rest, any "-"
  // included.
  const auto corte = resto.find('-');
  if (corte == std::string_view::npos) return std::nullopt;
  const auto radicado = entero(resto.substr(0, corte));
  const auto s = seccionDesdeCodigo(resto.substr(corte + 1));
  if (!radicado || !s) return std::nullopt;
  return IdSeccion{*radicado, *s};
}

std::optional<IdCarpeta> carpeta(std::string_view id) {
  if (!empiezaCon(id, kCarp)) return std::nullopt;
  const auto piezas = partirTodo(id.substr(kCarp.size()));
  if (piezas.size() != 2) return std::nullopt;
  const auto radicado = entero(piezas[0]);
  const auto carpetaId = entero(piezas[1]);
  if (!radicado || !carpetaId) return std::nullopt;
  // A radicado of 0 reads back as absent, so a stored 0 and no radicado give the same parsed
  // value.
  return IdCarpeta{*radicado == 0 ? std::nullopt : std::optional<Entero>(*radicado), *carpetaId};
}

std::optional<IdDocCompartido> docCompartido(std::string_view id) {
  // "compdoc-" carries no path and parses to an empty ruta. "compcdoc-" must carry a non-empty
  // one. These are the two forms `deDocCompartido` writes for empty and non-empty paths.
  if (empiezaCon(id, kCompdoc)) {
    const auto piezas = partirTodo(id.substr(kCompdoc.size()));
    if (piezas.size() != 2) return std::nullopt;
    const auto compartidaId = entero(piezas[0]);
    const auto docId = entero(piezas[1]);
    if (!compartidaId || !docId) return std::nullopt;
    return IdDocCompartido{*compartidaId, *docId, ""};
  }
  if (empiezaCon(id, kCompcdoc)) {
    // Two cuts leave the compartida id, the document id and the encoded path, taken whole.
    const auto piezas = partir(id.substr(kCompcdoc.size()), 2);
    if (piezas.size() != 3) return std::nullopt;
    const auto compartidaId = entero(piezas[0]);
    const auto docId = entero(piezas[1]);
    auto ruta = RutaCompartida::decodificar(piezas[2]);
    if (!compartidaId || !docId || !ruta || ruta->empty()) return std::nullopt;
    return IdDocCompartido{*compartidaId, *docId, std::move(*ruta)};
  }
  return std::nullopt;
}

IdentificadorItem deSistema(Sistema sistema) { return "sistema-" + std::string(codigo(sistema)); }

IdentificadorItem deExpediente(Entero radicado) { return "exp-" + decimal(radicado); }

IdentificadorItem deSeccion(Entero radicado, Seccion s) {
  return std::string(kSec) + decimal(radicado) + "-" + std::string(codigo(s));
}

IdentificadorItem deCarpeta(std::optional<Entero> radicado, Entero id) {
  return MovimientoCarpeta::identificador(id, radicado);
}

IdentificadorItem deCompartida(Entero compartidaId) {
  return std::string(kComp) + decimal(compartidaId);
}

IdentificadorItem deDocumento(Entero id) { return "doc-" + decimal(id); }

IdentificadorItem deDocCompartido(Entero compartidaId, Entero docId, std::string_view ruta) {
  if (ruta.empty()) return std::string(kCompdoc) + decimal(compartidaId) + "-" + decimal(docId);
  return std::string(kCompcdoc) + decimal(compartidaId) + "-" + decimal(docId) + "-" +
         RutaCompartida::codificar(ruta);
}

}  // namespace IdContenedor

IdentificadorItem contenedor(const DocumentoSync& documento,
                             const std::vector<CarpetaSync>* carpetas) {
  // Precedence: the folder id; then the first folder in `carpetas` whose ruta equals the
  // document's exactly; then "mis-documentos" when there is no radicado; and last the section.
  if (documento.carpetaId) return IdContenedor::deCarpeta(documento.radicado, *documento.carpetaId);
  if (documento.carpeta && carpetas != nullptr) {
    for (const auto& carpeta : *carpetas) {
      if (carpeta.ruta == *documento.carpeta) {
        return IdContenedor::deCarpeta(documento.radicado, carpeta.id);
      }
    }
  }
  if (!documento.radicado) return std::string(kIdMisDocumentos);
  // An absent section and a code `seccionDesdeCodigo` does not know both fall back to documentos.
  const Seccion s = documento.seccion
                        ? seccionDesdeCodigo(*documento.seccion).value_or(Seccion::documentos)
                        : Seccion::documentos;
  return IdContenedor::deSeccion(*documento.radicado, s);
}

}  // namespace quorvia
