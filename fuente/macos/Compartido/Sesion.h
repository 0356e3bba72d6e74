// The one user session shared by the extension and the control command: the
// App Group's defaults suite for the plain values, the secure store for the
// password and the connected marker in the shared container. No state of its
// own: every call reads the stores afresh.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "plataforma/url.h"

namespace quorvia {

struct Sesion {
  // The suite's values. A suite that is there but cannot be read now throws
  // ErrorPlataforma: the session is not known to be gone, only unreadable.
  static std::optional<std::string> subdominio();
  static std::optional<std::string> correo();
  static std::string dominioBase();
  // "https://{subdominio}.{dominioBase}"; none without a sub-domain or when it
  // is not a single DNS label (so the credentials never go to another host).
  // Throws as the values above.
  static std::optional<plataforma::Url> urlBase();
  static std::optional<std::string> leerClave();
  // Whether the stored credentials can be used now: false also while the
  // suite cannot be read, as for a password that cannot be read.
  static bool configurada();
  // 0 on success, -36 on any failure.
  static std::int32_t guardarClave(const std::string& clave);
  static void borrarClave();
  static std::optional<std::filesystem::path> urlMarcador();
  // Nothing is written without the sub-domain and the e-mail, read or not.
  static void escribirMarcador();
  static void borrarMarcador();

  // One DNS label: 1 to 63 letters, digits and hyphens, no hyphen at either end.
  static bool esEtiquetaDns(std::string_view texto);
};

}  // namespace quorvia
