// The item side of the File Provider surface: item identifiers with the two
// well-known ones, capability and changed-field bits, item versions, and the
// interface every item handed to the system implements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plataforma/reloj.h"
#include "plataforma/tipos_contenido.h"

namespace quorvia::plataforma {

// Identifiers are texts chosen by the extension, except these two.
using IdentificadorItem = std::string;

// The domain's root container and the working set. The texts are the ones the
// File Provider framework uses on macOS, so identifiers read the same in logs
// and registries on both platforms; none of them can be mistaken for an
// identifier the extension builds.
inline constexpr std::string_view kIdContenedorRaiz = "NSFileProviderRootContainerItemIdentifier";
inline constexpr std::string_view kIdConjuntoTrabajo =
    "NSFileProviderWorkingSetContainerItemIdentifier";

// What the system may do with an item. For folders, reading is listing the
// content and writing is adding sub-items.
using CapacidadesItem = std::uint32_t;
namespace capacidades {
inline constexpr CapacidadesItem allowsReading = 1;
inline constexpr CapacidadesItem allowsWriting = 2;
inline constexpr CapacidadesItem allowsReparenting = 4;
inline constexpr CapacidadesItem allowsRenaming = 8;
}  // namespace capacidades

// Which fields a modification changed.
using CamposItem = std::uint32_t;
namespace campos {
inline constexpr CamposItem contents = 1;
inline constexpr CamposItem filename = 2;
inline constexpr CamposItem parentItemIdentifier = 4;
}  // namespace campos

// Two opaque byte strings; the system compares them to tell what changed.
struct VersionItem {
  std::string contentVersion;
  std::string metadataVersion;
  bool operator==(const VersionItem&) const = default;
};

// An item as the system sees it. Size and modification date are optional
// properties: an item that leaves them out gets the system's defaults.
class ItemProveedor {
 public:
  virtual ~ItemProveedor() = default;

  virtual IdentificadorItem itemIdentifier() const = 0;
  virtual IdentificadorItem parentItemIdentifier() const = 0;
  virtual std::string filename() const = 0;
  virtual TipoContenido contentType() const = 0;
  virtual std::optional<std::int64_t> documentSize() const { return std::nullopt; }
  virtual std::optional<Reloj::Instante> contentModificationDate() const { return std::nullopt; }
  virtual VersionItem itemVersion() const = 0;
  virtual CapacidadesItem capabilities() const = 0;
};

}  // namespace quorvia::plataforma
