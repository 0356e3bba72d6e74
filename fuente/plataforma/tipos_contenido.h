// Content types of items: the freedesktop shared-mime-info types, looked up
// through GIO. They stand in for uniform type identifiers: the folder type,
// the generic data type, and the type of a filename extension.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvia::plataforma {

class TipoContenido {
 public:
  // "inode/directory"
  static TipoContenido carpeta();
  // "application/octet-stream"
  static TipoContenido datos();
  // The known type of files with this extension (without the dot; letter case
  // as the shared-mime-info globs decide, so "PDF" and "pdf" agree) that
  // conforms to the generic data type. None for an empty extension, one that
  // holds "/" or a NUL character, or one that no type claims.
  static std::optional<TipoContenido> paraExtension(std::string_view extension);

  // The type's own name, e.g. "application/pdf".
  const std::string& identificador() const { return identificador_; }
  // Whether this type is the other one or a kind of it.
  bool conformaA(const TipoContenido& otro) const;
  // The MIME type to announce for contents of this type; none when the type has none.
  std::optional<std::string> mimePreferido() const;

  bool operator==(const TipoContenido&) const = default;

 private:
  explicit TipoContenido(std::string identificador) : identificador_(std::move(identificador)) {}
  std::string identificador_;
};

}  // namespace quorvia::plataforma
