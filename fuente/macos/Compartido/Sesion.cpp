/*
 * Implements the session's reads and writes on three stores: the preferences group for the
 * sub-domain, e-mail and base domain, the secure store for the password, and two JSON files in the
 * group container. One file is a fallback credential, read only when the secure store has nothing;
 * the other is the connected marker. Nothing is kept between calls, so each one reads the stores
 * again. The sub-domain and e-mail must both be non-empty for configurada to say yes and for
 * escribirMarcador to write.
 */
#include "Compartido/Sesion.h"

#include <boost/json.hpp>

#include <filesystem>
#include <system_error>

#include "plataforma/almacen_seguro.h"
#include "plataforma/archivos.h"
#include "plataforma/error_plataforma.h"
#include "plataforma/preferencias.h"
#include "plataforma/ubicaciones.h"

namespace quorvia {

namespace fs = std::filesystem;
using plataforma::Preferencias;
using plataforma::Ubicaciones;

namespace {

constexpr const char* kArchivoCredencial = "credencial.json";
constexpr const char* kArchivoMarcador = "sesion.json";

// Every failure along the way gives none rather than an error, so leerClave takes a broken file as
// no password: nothing read, text that is not JSON, a value that is not an object, or a "clave"
// that is missing, not a string or empty. For example, {"clave":""} gives none.
std::optional<std::string> claveDelArchivo(const fs::path& archivo) {
  auto contenido = plataforma::leerArchivo(archivo);
  if (!contenido) return std::nullopt;
  boost::system::error_code error;
  const boost::json::value valor = boost::json::parse(*contenido, error);
  if (error || !valor.is_object()) return std::nullopt;
  const auto* clave = valor.as_object().if_contains("clave");
  if (clave == nullptr || !clave->is_string() || clave->as_string().empty()) return std::nullopt;
  return std::string(clave->as_string());
}

}  // namespace

// The empty check comes first, so front() and back() are never called on an empty view. Only ASCII
// letters, digits and hyphens pass: "ab-c" is accepted, while "-abc", "a.b" and a 64-character
// text are rejected.
bool Sesion::esEtiquetaDns(std::string_view texto) {
  if (texto.empty() || texto.size() > 63 || texto.front() == '-' || texto.back() == '-') {
    return false;
  }
  for (const char c : texto) {
    const bool valido = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-';
    if (!valido) return false;
  }
  return true;
}

std::optional<std::string> Sesion::subdominio() { return Preferencias::grupo().texto("subdominio"); }

std::optional<std::string> Sesion::correo() { return Preferencias::grupo().texto("correo"); }

std::string Sesion::dominioBase() {
  // Without a "dominioBase" value in the group, the build's QUORVIA_DOMINIO_BASE is used.
  return Preferencias::grupo().texto("dominioBase").value_or(QUORVIA_DOMINIO_BASE);
}

std::optional<plataforma::Url> Sesion::urlBase() {
  const auto sub = subdominio();
  if (!sub || !esEtiquetaDns(*sub)) return std::nullopt;
  return plataforma::Url::analizar("https://" + *sub + "." + dominioBase());
}

std::optional<std::string> Sesion::leerClave() {
  // An empty stored value counts as absent and falls through to the file in the container.
  if (auto guardada = plataforma::AlmacenSeguro::compartido().leer(); guardada && !guardada->empty()) {
    return guardada;
  }
  const auto contenedor = Ubicaciones::contenedorGrupo();
  if (!contenedor) return std::nullopt;
  const fs::path archivo = *contenedor / kArchivoCredencial;
  auto clave = claveDelArchivo(archivo);
  if (clave) {
    // Without data-protection classes, protecting the file means keeping it
    // to its owner; a failure here does not stop the password being used.
    std::error_code ignorado;
    // With replace, the mode becomes exactly owner read and write, so any group or other bits are
    // dropped.
    fs::permissions(archivo, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace, ignorado);
  }
  return clave;
}

bool Sesion::configurada() {
  try {
    const auto sub = subdominio();
    const auto mail = correo();
    // The conditions short-circuit, so the password is only read once both plain values are
    // present and non-empty.
    return sub && !sub->empty() && mail && !mail->empty() && leerClave().has_value();
  } catch (const plataforma::ErrorPlataforma&) {
    return false;
  }
}

std::int32_t Sesion::guardarClave(const std::string& clave) {
  // The result is -36 without a group container, before the secure store is touched, even though
  // the password itself goes to the secure store.
  if (!Ubicaciones::contenedorGrupo()) return -36;
  return plataforma::AlmacenSeguro::compartido().guardar(clave) ? 0 : -36;
}

void Sesion::borrarClave() {
  // Both copies are removed, so leerClave cannot fall back to an old file copy after the
  // secure-store entry is gone; a missing file is ignored.
  plataforma::AlmacenSeguro::compartido().borrar();
  if (const auto contenedor = Ubicaciones::contenedorGrupo()) {
    std::error_code ignorado;
    fs::remove(*contenedor / kArchivoCredencial, ignorado);
  }
}

std::optional<fs::path> Sesion::urlMarcador() {
  const auto contenedor = Ubicaciones::contenedorGrupo();
  // There is no marker path without a group container, and then escribirMarcador and
  // borrarMarcador do nothing.
  if (!contenedor) return std::nullopt;
  return *contenedor / kArchivoMarcador;
}

void Sesion::escribirMarcador() {
  try {
    const auto sub = subdominio();
    const auto mail = correo();
    if (!sub || sub->empty() || !mail || mail->empty()) return;
    const auto marcador = urlMarcador();
    if (!marcador) return;
    boost::json::object objeto;
    objeto["subdominio"] = *sub;
    objeto["correo"] = *mail;
    // The marker holds the two values as one JSON object, {"subdominio":…,"correo":…}.
    plataforma::escribirAtomico(*marcador, boost::json::serialize(objeto));
  } catch (const std::exception&) {
    // Only the marker's existence matters; a failed write leaves the old state.
  }
}

void Sesion::borrarMarcador() {
  if (const auto marcador = urlMarcador()) {
    std::error_code ignorado;
    // A marker that is already gone is not an error.
    fs::remove(*marcador, ignorado);
  }
}

}  // namespace quorvia
