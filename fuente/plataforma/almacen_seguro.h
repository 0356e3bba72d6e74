// The secure credential store: one password item shared by the extension and
// the control command. Backed by the Secret Service; where none answers, by a
// file readable only by its owner in the App Group container.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "plataforma/ubicaciones.h"

namespace quorvia::plataforma {

class AlmacenSeguro {
 public:
  virtual ~AlmacenSeguro() = default;
  virtual std::optional<std::string> leer() = 0;
  // False when the item could not be stored.
  virtual bool guardar(const std::string& clave) = 0;
  // Absence and failures are ignored.
  virtual void borrar() = 0;

  // Secret Service first, the fallback file when no Secret Service answers.
  static AlmacenSeguro& compartido();
};

// The Secret Service item with the schema "com.quorvia.desktop.drive" and the
// attributes grupo = <App Group>, cuenta = "clave", in the default collection.
// When no Secret Service answers (no session bus, or the service cannot be
// reached or started), the fallback file is used and a line says so once per
// process (never with the password). Without a session bus address (nor a
// socket at $XDG_RUNTIME_DIR/bus) the service is not tried at all, so GLib
// never starts a bus of its own; a bus that does not answer fails the call
// after the D-Bus reply timeout.
//
// The password last saved is the one read: the fallback file exists only
// while the last save went to it (a save to the service deletes it, and fails
// when it cannot), so when it is there it is read first and an older item
// the service may still hold does not win. Removing takes the password from
// both places; when the service cannot be reached (or refuses), a line says so
// and a marker file "<App Group container>/.clave-por-borrar" records that its
// item must still go: the next call of this store in any process that reaches
// the service removes it first, before it reads or saves anything. The
// password itself is never logged.
// compartido() is the instance for the App Group; tests build their own with
// another group so that they do not share one item.
class AlmacenLlavero : public AlmacenSeguro {
 public:
  explicit AlmacenLlavero(std::string grupo = Ubicaciones::grupoApp());
  std::optional<std::string> leer() override;
  bool guardar(const std::string& clave) override;
  void borrar() override;
  const std::string& grupo() const { return grupo_; }

 private:
  // Finishes a removal from the service left pending by an earlier one.
  void completarBorradoPendiente();
  std::string grupo_;
};

// The fallback file "<App Group container>/.clave-sin-llavero": mode 0600,
// replaced atomically; none when the container cannot be created.
std::optional<std::filesystem::path> archivoClaveSinServicio();

}  // namespace quorvia::plataforma
