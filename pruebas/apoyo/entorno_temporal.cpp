/*
 * Gives each test a throwaway user. The constructor first drops an unvetted session bus, then
 * makes a private temporary tree and points HOME and the XDG variables into it through poner,
 * which records each variable's earlier value. The destructor restores those values, unsetting the
 * ones that were absent, and deletes the tree.
 */
#include "apoyo/entorno_temporal.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvia::pruebas {

namespace {
// Set once the bus check has run; later calls, and children that inherit it, skip the check.
constexpr const char* kBusRevisado = "QUORVIA_BUS_REVISADO";
}  // namespace

void aislarBusDeSesion() {
  if (std::getenv(kBusRevisado) != nullptr) return;
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* privado = std::getenv("QUORVIA_BUS_PRIVADO");
  const bool esPrivado = bus != nullptr && privado != nullptr && *privado != '\0' &&
                         std::string_view(bus) == privado;
  if (!esPrivado) unsetenv("DBUS_SESSION_BUS_ADDRESS");
  setenv(kBusRevisado, "1", 1);
}

namespace {
// Before main, so no test can reach the store first.
[[maybe_unused]] const bool kBusAislado = (aislarBusDeSesion(), true);
}  // namespace

EntornoTemporal::EntornoTemporal() {
  aislarBusDeSesion();
  // mkdtemp rewrites the trailing XXXXXX in place, so the string's own buffer is passed, and
  // afterwards it holds the created directory's path.
  std::string plantilla = (std::filesystem::temp_directory_path() / "quorvia-prueba-XXXXXX").string();
  if (mkdtemp(plantilla.data()) == nullptr) throw std::runtime_error("mkdtemp");
  raiz_ = plantilla;
  poner("HOME", (raiz_ / "casa").string());
  poner("XDG_DATA_HOME", (raiz_ / "datos").string());
  poner("XDG_CONFIG_HOME", (raiz_ / "config").string());
  poner("XDG_RUNTIME_DIR", (raiz_ / "ejecucion").string());
  for (const char* d : {"casa", "datos", "config", "ejecucion"}) {
    std::filesystem::create_directories(raiz_ / d);
  }
  // owner_all with replace leaves the runtime directory at 0700, whatever the umask gave it.
  std::filesystem::permissions(raiz_ / "ejecucion", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
}

EntornoTemporal::~EntornoTemporal() {
  for (const auto& [nombre, valor] : anteriores_) {
    if (valor) {
      setenv(nombre.c_str(), valor->c_str(), 1);
    } else {
      unsetenv(nombre.c_str());
    }
  }
  std::error_code ignorado;
  // Owner rights are added back on the root so remove_all can enter it; errors are swallowed
  // because a destructor must not throw.
  std::filesystem::permissions(raiz_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignorado);
  std::filesystem::remove_all(raiz_, ignorado);
}

void EntornoTemporal::poner(const std::string& nombre, const std::string& valor) {
  // Only the first call for a name records the earlier value, so repeated calls still restore what
  // was there before the object existed.
  if (!anteriores_.contains(nombre)) {
    const char* antes = std::getenv(nombre.c_str());
    anteriores_[nombre] = antes ? std::optional<std::string>(antes) : std::nullopt;
  }
  setenv(nombre.c_str(), valor.c_str(), 1);
}

}  // namespace quorvia::pruebas
