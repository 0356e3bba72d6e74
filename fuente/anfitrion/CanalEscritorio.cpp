#include "anfitrion/CanalEscritorio.h"

#include <gio/gio.h>

#include <optional>
#include <string>
#include <string_view>

#include "anfitrion/Registro.h"
#include "plataforma/bus_sesion.h"

namespace quorvia::anfitrion {

namespace {

constexpr const char* kServicio = "org.freedesktop.Notifications";
constexpr const char* kObjeto = "/org/freedesktop/Notifications";
constexpr const char* kAplicacion = "Quorvia Drive";
constexpr const char* kIcono = "folder-remote";
constexpr int kEsperaMs = 5000;

class CanalDbus final : public CanalAvisos {
 public:
  ~CanalDbus() override { cerrar(); }

  void enviar(const Notificacion& n) override {
    if (!conectar()) return;
    // Asked each time: the desktop may have started another service since.
    const auto marcado = admiteMarcado();
    // D-Bus carries UTF-8 only; a service that reads markup in the body
    // would take "Pérez & Gómez" for a broken tag.
    gchar* resumen = g_utf8_make_valid(n.resumen.c_str(), -1);
    gchar* valido = g_utf8_make_valid(n.cuerpo.c_str(), -1);
    gchar* cuerpo = marcado.value_or(false) ? g_markup_escape_text(valido, -1) : g_strdup(valido);
    g_free(valido);
    GVariantBuilder pistas;
    g_variant_builder_init(&pistas, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&pistas, "{sv}", "urgency", g_variant_new_byte(1));
    GError* error = nullptr;
    GVariant* respuesta = g_dbus_connection_call_sync(
        conexion_, kServicio, kObjeto, kServicio, "Notify",
        g_variant_new("(susssasa{sv}i)", kAplicacion, 0u, kIcono, resumen, cuerpo, nullptr, &pistas,
                      -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kEsperaMs, nullptr, &error);
    g_free(resumen);
    g_free(cuerpo);
    if (respuesta != nullptr) {
      g_variant_unref(respuesta);
      if (callado_) registro().defecto("El servicio de notificaciones del escritorio responde");
      callado_ = false;
      return;
    }
    sinServicio(std::string("no hay servicio de notificaciones en el bus de sesión (") +
                error->message + ")");
    g_error_free(error);
    // A bus that went away is looked for again next time.
    if (g_dbus_connection_is_closed(conexion_)) cerrar();
  }

 private:
  bool conectar() {
    if (conexion_ != nullptr) return true;
    if (!plataforma::hayBusDeSesion()) {
      sinServicio("no hay bus de sesión");
      return false;
    }
    GError* error = nullptr;
    gchar* direccion = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (direccion != nullptr) {
      // A connection of its own: closing it never touches the one the secure
      // store shares, and a bus that ends does not end the host.
      conexion_ = g_dbus_connection_new_for_address_sync(
          direccion,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(direccion);
    }
    if (conexion_ == nullptr) {
      sinServicio(std::string("no se pudo abrir el bus de sesión (") +
                  (error != nullptr ? error->message : "") + ")");
      if (error != nullptr) g_error_free(error);
      return false;
    }
    return true;
  }

  // Whether the service reads markup in the body; none when it did not answer.
  std::optional<bool> admiteMarcado() {
    GVariant* r = g_dbus_connection_call_sync(conexion_, kServicio, kObjeto, kServicio,
                                              "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                                              G_DBUS_CALL_FLAGS_NONE, kEsperaMs, nullptr, nullptr);
    if (r == nullptr) return std::nullopt;
    GVariantIter* capacidades = nullptr;
    g_variant_get(r, "(as)", &capacidades);
    bool marcado = false;
    const gchar* c = nullptr;
    while (g_variant_iter_next(capacidades, "&s", &c)) {
      marcado = marcado || std::string_view(c) == "body-markup";
    }
    g_variant_iter_free(capacidades);
    g_variant_unref(r);
    return marcado;
  }

  void cerrar() {
    if (conexion_ == nullptr) return;
    g_dbus_connection_close_sync(conexion_, nullptr, nullptr);
    g_object_unref(conexion_);
    conexion_ = nullptr;
  }

  // Said once until the service answers again: every notification is in the
  // journal anyway.
  void sinServicio(const std::string& motivo) {
    if (callado_) return;
    callado_ = true;
    registro().defecto("Avisos al escritorio: " + motivo + "; los avisos quedan en el registro");
  }

  GDBusConnection* conexion_ = nullptr;
  bool callado_ = false;
};

}  // namespace

std::shared_ptr<CanalAvisos> canalEscritorio() { return std::make_shared<CanalDbus>(); }

}  // namespace quorvia::anfitrion
