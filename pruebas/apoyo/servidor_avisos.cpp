/*
 * Acts as a desktop notification daemon on the session bus. The constructor starts a thread that
 * opens its own connection, registers the Notifications object, claims the well-known name and
 * runs a private GLib main loop that dispatches calls. The constructor blocks on a promise until
 * that setup succeeds, or throws with the reason it failed. Each Notify is decoded into an
 * AvisoRecibido, stored under the mutex, announced on the condition variable and passed to the
 * optional callback. The destructor queues a quit on the loop and joins the thread.
 */
#include "apoyo/servidor_avisos.h"

#include <gio/gio.h>

#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string_view>

namespace quorvia::pruebas {

namespace {

constexpr const char* kNombre = "org.freedesktop.Notifications";
constexpr const char* kObjeto = "/org/freedesktop/Notifications";
// Notify's eight inputs here match the format string that llamada unpacks.
constexpr const char* kInterfaz = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

// Takes ownership of the GError: it returns the message, or empty for null, and frees the error.
std::string texto(GError* error) {
  std::string t = error != nullptr ? error->message : "";
  if (error != nullptr) g_error_free(error);
  return t;
}

}  // namespace

bool hayBusPrivado() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* privado = std::getenv("QUORVIA_BUS_PRIVADO");
  return bus != nullptr && privado != nullptr && *privado != '\0' &&
         std::string_view(bus) == privado;
}

// The owner and the serving thread each hold a shared_ptr, so the state outlives the loop;
// recibidos and ultimo are guarded by cerrojo.
struct ServidorAvisos::Estado {
  AlRecibir alRecibir;
  bool marcado = false;
  GMainContext* contexto = nullptr;
  GMainLoop* bucle = nullptr;
  mutable std::mutex cerrojo;
  mutable std::condition_variable cambio;
  std::vector<AvisoRecibido> recibidos;
  std::uint32_t ultimo = 0;

  void llamada(const gchar* metodo, GVariant* parametros, GDBusMethodInvocation* invocacion) {
    const std::string_view m = metodo;
    if (m == "GetCapabilities") {
      // Without markup the second entry is null and ends the list early, so only "body" is
      // advertised.
      const gchar* capacidades[] = {"body", marcado ? "body-markup" : nullptr, nullptr};
      g_dbus_method_invocation_return_value(invocacion, g_variant_new("(^as)", capacidades));
      return;
    }
    if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(
          invocacion, g_variant_new("(ssss)", "pruebas", "quorvia", "1", "1.2"));
      return;
    }
    if (m == "CloseNotification") {
      g_dbus_method_invocation_return_value(invocacion, nullptr);
      return;
    }
    AvisoRecibido a;
    const gchar *aplicacion = nullptr, *icono = nullptr, *resumen = nullptr, *cuerpo = nullptr;
    GVariantIter* acciones = nullptr;
    GVariantIter* pistas = nullptr;
    // The & forms borrow strings from parametros, so each is copied into std::string before
    // returning; the as and a{sv} parts come back as iterators that must be freed.
    g_variant_get(parametros, "(&su&s&s&sasa{sv}i)", &aplicacion, &a.reemplaza, &icono, &resumen,
                  &cuerpo, &acciones, &pistas, &a.expira);
    a.aplicacion = aplicacion;
    a.icono = icono;
    a.resumen = resumen;
    a.cuerpo = cuerpo;
    const gchar* accion = nullptr;
    while (g_variant_iter_next(acciones, "&s", &accion)) a.acciones.emplace_back(accion);
    const gchar* clave = nullptr;
    GVariant* valor = nullptr;
    while (g_variant_iter_next(pistas, "{&sv}", &clave, &valor)) {
      // Hint values are kept as printed GVariant text without type annotations, so tests compare
      // them as strings.
      gchar* impreso = g_variant_print(valor, FALSE);
      a.pistas[clave] = impreso;
      g_free(impreso);
      g_variant_unref(valor);
    }
    g_variant_iter_free(acciones);
    g_variant_iter_free(pistas);
    std::uint32_t id = 0;
    {
      std::lock_guard l(cerrojo);
      recibidos.push_back(a);
      // The first Notify gets id 1, and every later one, including replacements, gets a new id.
      id = ++ultimo;
    }
    cambio.notify_all();
    // The callback runs on the serving thread, outside the lock, and before the caller gets its
    // reply.
    if (alRecibir) alRecibir(a);
    g_dbus_method_invocation_return_value(invocacion, g_variant_new("(u)", id));
  }
};

namespace {

void alLlamar(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* metodo,
              GVariant* parametros, GDBusMethodInvocation* invocacion, gpointer datos) {
  static_cast<ServidorAvisos::Estado*>(datos)->llamada(metodo, parametros, invocacion);
}

}  // namespace

ServidorAvisos::ServidorAvisos(AlRecibir alRecibir, bool marcado)
    : estado_(std::make_shared<Estado>()) {
  estado_->alRecibir = std::move(alRecibir);
  estado_->marcado = marcado;
  std::promise<std::string> listo;  // empty: serving; otherwise why not
  auto resultado = listo.get_future();
  hilo_ = std::thread([estado = estado_, listo = std::move(listo)]() mutable {
    estado->contexto = g_main_context_new();
    // Made thread-default so the object registered below is served on this loop.
    g_main_context_push_thread_default(estado->contexto);
    estado->bucle = g_main_loop_new(estado->contexto, FALSE);
    GError* error = nullptr;
    GDBusConnection* conexion = nullptr;
    guint registro = 0;
    std::string fallo;
    // Only the address is taken; a separate connection is opened below instead of sharing the
    // process's bus connection.
    gchar* direccion = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (direccion == nullptr) fallo = "sin bus de sesión: " + texto(error);
    if (fallo.empty()) {
      conexion = g_dbus_connection_new_for_address_sync(
          direccion,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      if (conexion == nullptr) fallo = "no se abrió el bus: " + texto(error);
    }
    g_free(direccion);
    GDBusNodeInfo* nodo = nullptr;
    if (fallo.empty()) {
      nodo = g_dbus_node_info_new_for_xml(kInterfaz, nullptr);
      // Static so it outlives every call; the state pointer passed as user data reaches llamada
      // through alLlamar.
      static const GDBusInterfaceVTable tabla = {alLlamar, nullptr, nullptr, {}};
      registro = g_dbus_connection_register_object(conexion, kObjeto, nodo->interfaces[0], &tabla,
                                                   estado.get(), nullptr, &error);
      if (registro == 0) fallo = "no se registró el objeto: " + texto(error);
    }
    if (fallo.empty()) {
      // DO_NOT_QUEUE: another owner is a failure, not a wait.
      GVariant* r = g_dbus_connection_call_sync(
          conexion, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", kNombre, 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      guint32 respuesta = 0;
      if (r == nullptr) {
        fallo = "RequestName: " + texto(error);
      } else {
        g_variant_get(r, "(u)", &respuesta);
        g_variant_unref(r);
        // Any reply other than 1 means this connection did not become the name's primary owner.
        if (respuesta != 1) fallo = "el nombre " + std::string(kNombre) + " ya tiene dueño";
      }
    }
    // Reported before the loop runs, so the constructor stops blocking either way; on failure the
    // loop is skipped and cleanup runs at once.
    listo.set_value(fallo);
    if (fallo.empty()) g_main_loop_run(estado->bucle);
    // Each cleanup step checks what was actually created, so the same code serves a failed setup
    // and a normal quit.
    if (registro != 0) g_dbus_connection_unregister_object(conexion, registro);
    if (conexion != nullptr) {
      g_dbus_connection_close_sync(conexion, nullptr, nullptr);
      g_object_unref(conexion);
    }
    if (nodo != nullptr) g_dbus_node_info_unref(nodo);
    // What the closing left to dispatch.
    while (g_main_context_iteration(estado->contexto, FALSE)) {
    }
    g_main_loop_unref(estado->bucle);
    g_main_context_pop_thread_default(estado->contexto);
    g_main_context_unref(estado->contexto);
  });
  // The future also makes contexto and bucle, which were set before set_value, visible to the
  // destructor.
  const std::string fallo = resultado.get();
  if (!fallo.empty()) {
    hilo_.join();
    throw std::runtime_error("servidor de avisos: " + fallo);
  }
}

ServidorAvisos::~ServidorAvisos() {
  // The quit runs inside the serving thread's context, so it is ordered after calls that were
  // already dispatched there.
  g_main_context_invoke(
      estado_->contexto,
      [](gpointer bucle) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(bucle));
        return G_SOURCE_REMOVE;
      },
      estado_->bucle);
  hilo_.join();
}

std::vector<AvisoRecibido> ServidorAvisos::recibidos() const {
  std::lock_guard l(estado_->cerrojo);
  return estado_->recibidos;
}

bool ServidorAvisos::esperar(std::size_t n, std::chrono::milliseconds limite) const {
  std::unique_lock l(estado_->cerrojo);
  return estado_->cambio.wait_for(l, limite, [&] { return estado_->recibidos.size() >= n; });
}

}  // namespace quorvia::pruebas
