// The manager side of the File Provider surface: domains, their registration
// and the signals sent to the drive host. The calls keep the names the system
// uses (`add`, `remove`, `getDomains`, `getUserVisibleURL`, `signalEnumerator`,
// `signalErrorResolved`); they are synchronous and throw ErrorPlataforma.
//
// How it works here:
//
// * Registered domains live in the registry file (Ubicaciones::registroDominios(),
//   DATA/quorvia/dominios.json), one JSON object, replaced atomically under an
//   advisory lock ("dominios.json.lock" beside it):
//
//     {"dominios":[{"identifier":"quorvia","displayName":"Quorvia Drive",
//                   "carpeta":"/home/ana/Quorvia Drive"}],
//      "deshabilitados":["quorvia"]}
//
//   "dominios" is written by `add` and `remove`. "carpeta" is the folder where
//   the drive appears: on `add`, $HOME/<display name> ("/" in the name becomes
//   "-"); a person may change it, and a later `add` keeps it. "deshabilitados"
//   lists the identifiers the user has turned off; it is never written here: a
//   settings tool or a person edits it, and it holds whether or not the domain
//   is registered, so a refusal given before connecting counts too. A domain is
//   enabled (`userEnabled`) unless its identifier is in that list. Unknown keys
//   are kept.
//
// * `add` fails with -2014 when the extension plug-in is not where the
//   installed layout puts it:
//
//     <prefix>/bin/Quorvia Drive
//     <prefix>/lib/quorvia/OrvelDriveExtension.so
//
//   that is, "../lib/quorvia/OrvelDriveExtension.so" from the directory of the
//   running executable. The build tree has the same shape (<build>/bin and
//   <build>/lib/quorvia), so it counts as installed. The environment variable
//   QUORVIA_EXTENSION, when set and not empty, names the plug-in file instead.
//   After registering, `add` fails with -2011 when the user has disabled the
//   domain (the domain stays registered).
//
// * Signals go to the running drive host over the Unix stream socket
//   $XDG_RUNTIME_DIR/quorvia-drive.sock: one connection per signal, carrying
//   one line of compact JSON ended by "\n", after which the sender closes;
//   nothing is answered:
//
//     {"senal":"signalEnumerator","dominio":"quorvia","identificador":"<item>"}
//     {"senal":"signalErrorResolved","dominio":"quorvia","errorDominio":"NSFileProviderErrorDomain","codigo":-1000}
//
//   With no host listening (no socket, or nobody accepting on it) or without
//   XDG_RUNTIME_DIR, a signal succeeds and does nothing. The host learns of
//   added and removed domains from the registry file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plataforma/error_plataforma.h"
#include "plataforma/item_proveedor.h"

namespace quorvia::plataforma {

// An error of the File Provider domain with its message as the localized description.
ErrorPlataforma errorFileProvider(long codigo, std::string descripcion);

// A File Provider domain: built from an identifier and a display name; listed
// domains also tell whether the user has enabled them.
struct DominioArchivos {
  std::string identifier;
  std::string displayName;
  bool userEnabled = true;
  bool operator==(const DominioArchivos&) const = default;
};

// Where the manager keeps and sends things. delUsuario() derives them from the
// environment as described above; tests build their own.
struct UbicacionesGestor {
  std::filesystem::path registro;
  // The plug-in file that must exist for `add`; none when it cannot be located.
  std::optional<std::filesystem::path> extension;
  // The drive host's socket; none when there is no runtime directory.
  std::optional<std::filesystem::path> enchufe;
  // Where drive folders go by default.
  std::filesystem::path casa;

  static UbicacionesGestor delUsuario();
};

// The manager of one registered domain (NSFileProviderManager).
class GestorArchivos {
 public:
  // NSFileProviderManager(for:): none when the domain is not registered (or
  // the registry cannot be read).
  static std::optional<GestorArchivos> para(
      const DominioArchivos& dominio, const UbicacionesGestor& u = UbicacionesGestor::delUsuario());

  static void add(const DominioArchivos& dominio,
                  const UbicacionesGestor& u = UbicacionesGestor::delUsuario());
  // Removing a domain that is not registered does nothing.
  static void remove(const DominioArchivos& dominio,
                     const UbicacionesGestor& u = UbicacionesGestor::delUsuario());
  static std::vector<DominioArchivos> getDomains(
      const UbicacionesGestor& u = UbicacionesGestor::delUsuario());

  // The folder of the root container (kIdContenedorRaiz); other items fail
  // with -1005 (the host, not the manager, knows where items lie), and so does
  // a domain removed meanwhile.
  std::filesystem::path getUserVisibleURL(std::string_view identificador) const;
  void signalEnumerator(std::string_view identificador) const;
  void signalErrorResolved(const ErrorPlataforma& error) const;

  const DominioArchivos& dominio() const { return dominio_; }

 private:
  GestorArchivos(DominioArchivos dominio, UbicacionesGestor u)
      : dominio_(std::move(dominio)), u_(std::move(u)) {}
  void enviar(const std::string& linea) const;

  DominioArchivos dominio_;
  UbicacionesGestor u_;
};

}  // namespace quorvia::plataforma
