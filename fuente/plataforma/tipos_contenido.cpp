#include "plataforma/tipos_contenido.h"

#include <gio/gio.h>

#include <memory>

namespace quorvia::plataforma {

namespace {

constexpr const char* kCarpeta = "inode/directory";
constexpr const char* kDatos = "application/octet-stream";

// Owns a gchar* handed out by GLib.
struct LiberarG {
  void operator()(gchar* texto) const { g_free(texto); }
};
using TextoG = std::unique_ptr<gchar, LiberarG>;

}  // namespace

TipoContenido TipoContenido::carpeta() { return TipoContenido(kCarpeta); }

TipoContenido TipoContenido::datos() { return TipoContenido(kDatos); }

std::optional<TipoContenido> TipoContenido::paraExtension(std::string_view extension) {
  // GIO guesses from a file name (its last component only), so an extension
  // that would change which component is last, or cut the C string short,
  // names no type.
  if (extension.empty() || extension.find('/') != std::string_view::npos ||
      extension.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string nombre = "x." + std::string(extension);
  gboolean dudoso = FALSE;
  // The guess looks at the name only (no data), so it never touches the disk.
  TextoG tipo(g_content_type_guess(nombre.c_str(), nullptr, 0, &dudoso));
  if (!tipo || g_content_type_is_unknown(tipo.get()) || !g_content_type_is_a(tipo.get(), kDatos)) {
    return std::nullopt;
  }
  return TipoContenido(tipo.get());
}

bool TipoContenido::conformaA(const TipoContenido& otro) const {
  return g_content_type_is_a(identificador_.c_str(), otro.identificador_.c_str()) != FALSE;
}

std::optional<std::string> TipoContenido::mimePreferido() const {
  TextoG mime(g_content_type_get_mime_type(identificador_.c_str()));
  if (!mime) return std::nullopt;
  return std::string(mime.get());
}

}  // namespace quorvia::plataforma
