// The extension side of the File Provider surface: the replicated-extension
// operations a drive host calls on a provider, the enumerators it gets back,
// the observers it hands in, progress objects, pages and sync anchors, and
// the plug-in's one C entry point. A host drives these classes without
// knowing any of the extension's own types.
//
// Contract shared by every call below:
//
// * Threads. Any call may be made from any thread, concurrently with any
//   other, also for the same item. Completion handlers and observer calls
//   arrive on threads of the extension, never while the extension holds a
//   lock; a handler may even run on the calling thread before the call that
//   started it returns (`deleteItem` always does). A host therefore never
//   holds one of its own locks while calling the provider.
// * Exactly once. Every completion handler is called exactly once, on every
//   path. An items enumeration ends with exactly one `finishEnumeratingUpToPage`
//   or `finishEnumeratingWithError`; a changes enumeration with exactly one
//   `finishEnumeratingChanges` or `finishEnumeratingWithError`.
// * Errors are values (ErrorPlataforma: domain, code, localized description),
//   never exceptions: no exception crosses from the extension into the host,
//   and handlers and observers a host passes in must not throw either, with
//   one exception: a changes observer's calls throw an ErrorPlataforma when
//   the host does not take that pass (it stopped waiting for it, or could not
//   store it), so that the extension commits nothing for it.
// * Names. An item's `filename` is the service's name as it is: it may hold
//   "/", "..", a NUL or be empty. Turning it into one path component is the
//   host's job. Identifiers never carry a name.
// * Ownership. Items, enumerators, observers and progress objects are shared
//   (std::shared_ptr): the extension keeps an observer and a progress object
//   alive for as long as its work runs, whatever the host drops meanwhile.
//   Items handed to a host are immutable snapshots; a host may keep them.
// * Contents travel as files: a fetch hands the host a new file that the host
//   takes over (moves or deletes); a creation or modification names a file the
//   host owns and keeps readable until the handler has been called. While a
//   fetch downloads, it may also show the host that file as it fills (see
//   `ManejadorParcial`), so that reading can start before the end.
// * Cancellation is not offered: every operation runs to its end.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plataforma/error_plataforma.h"
#include "plataforma/item_proveedor.h"
#include "plataforma/reloj.h"
#include "plataforma/tipos_contenido.h"

namespace quorvia::plataforma {

// Opaque byte strings chosen by the extension: a host stores them and gives
// them back unchanged.
using PaginaEnumeracion = std::string;
using AnclaSincronizacion = std::string;

// The pages a host starts an items enumeration with. No page the extension
// makes is equal to either.
inline constexpr std::string_view kPaginaInicialPorFecha = "NSFileProviderInitialPageSortedByDate";
inline constexpr std::string_view kPaginaInicialPorNombre = "NSFileProviderInitialPageSortedByName";

using ItemCompartido = std::shared_ptr<const ItemProveedor>;

// How far an operation has come: a total and a completed count of units.
// Readable and writable from any thread.
class Progreso {
 public:
  explicit Progreso(std::int64_t total) : total_(total) {}
  Progreso(const Progreso&) = delete;
  Progreso& operator=(const Progreso&) = delete;

  std::int64_t totalUnitCount() const { return total_.load(); }
  std::int64_t completedUnitCount() const { return completado_.load(); }
  void setTotalUnitCount(std::int64_t total) { total_.store(total); }
  void setCompletedUnitCount(std::int64_t completado) { completado_.store(completado); }

 private:
  std::atomic<std::int64_t> total_;
  std::atomic<std::int64_t> completado_{0};
};

// What an items enumeration reports: any number of `didEnumerateItems`, then
// exactly one of the two finishing calls. The next page is none when the
// listing is complete.
class ObservadorItems {
 public:
  virtual ~ObservadorItems() = default;
  virtual void didEnumerateItems(std::vector<ItemCompartido> items) = 0;
  virtual void finishEnumeratingUpToPage(std::optional<PaginaEnumeracion> siguiente) = 0;
  virtual void finishEnumeratingWithError(ErrorPlataforma error) = 0;
};

// What a changes enumeration reports: updated items and deleted identifiers,
// then exactly one of the two finishing calls. `finishEnumeratingChanges`
// returns once the host stored the changes and the anchor, or throws when it
// did not (as do the other calls once the host stopped waiting); with
// `moreComing` the host asks again from the anchor at once.
class ObservadorCambios {
 public:
  virtual ~ObservadorCambios() = default;
  virtual void didUpdateItems(std::vector<ItemCompartido> items) = 0;
  virtual void didDeleteItems(std::vector<IdentificadorItem> identificadores) = 0;
  virtual void finishEnumeratingChanges(AnclaSincronizacion hasta, bool moreComing) = 0;
  virtual void finishEnumeratingWithError(ErrorPlataforma error) = 0;
};

// The enumerator of one container (or of the working set). Each call returns
// at once and reports to its observer later.
class Enumerador {
 public:
  virtual ~Enumerador() = default;
  // Listings in progress still report to their observers.
  virtual void invalidate() = 0;
  virtual void enumerateItems(std::shared_ptr<ObservadorItems> observer,
                              PaginaEnumeracion page) = 0;
  virtual void enumerateChanges(std::shared_ptr<ObservadorCambios> observer,
                                AnclaSincronizacion anchor) = 0;
  // None when the extension has no anchor to offer yet.
  virtual void currentSyncAnchor(
      std::function<void(std::optional<AnclaSincronizacion>)> completionHandler) = 0;
};

// An item as the host hands it in: the template of a creation, or the item
// as it stands after a local change. The content type is optional: a host
// that does not know it leaves it out.
struct PlantillaItem {
  IdentificadorItem itemIdentifier;
  IdentificadorItem parentItemIdentifier;
  std::string filename;
  std::optional<TipoContenido> contentType;
  std::optional<std::int64_t> documentSize;
  std::optional<Reloj::Instante> contentModificationDate;
};

// Flags of a creation, a modification and a deletion, as the system passes them.
using OpcionesOperacion = std::uint32_t;
namespace opciones {
inline constexpr OpcionesOperacion mayAlreadyExist = 1;  // creation
inline constexpr OpcionesOperacion recursive = 1;        // deletion
}  // namespace opciones

// A replicated extension: the provider of one domain.
class ProveedorReplicado {
 public:
  virtual ~ProveedorReplicado() = default;

  // The item, or the error.
  using ManejadorItem = std::function<void(ItemCompartido, std::optional<ErrorPlataforma>)>;
  // The file holding the contents (the host takes it over) with the item it
  // belongs to, or the error.
  using ManejadorContenido = std::function<void(std::optional<std::filesystem::path>,
                                                ItemCompartido, std::optional<ErrorPlataforma>)>;
  // The item as the service now has it, the fields still to send again later,
  // whether the host should fetch the contents afresh; or the error.
  using ManejadorCambio =
      std::function<void(ItemCompartido, CamposItem stillPendingFields, bool shouldFetchContent,
                         std::optional<ErrorPlataforma>)>;
  using ManejadorBorrado = std::function<void(std::optional<ErrorPlataforma>)>;
  // A fetch's file as it fills: the file being written, how many of its
  // bytes from the start are there for good, and the size the download
  // announced (-1 while unknown). The file is the one the completion handler
  // will hand over, under this name or (moved) another: a host that wants to
  // read it early opens it during the call, as it may be moved once the call
  // returns. Calls come in order on the downloading thread, with `bytes`
  // never falling, and must be cheap, must not block and must not throw. A
  // fetch may make none (an empty file, an extension that cannot tell); the
  // completion handler still ends it, and only a handler without error says
  // the contents are whole. A host that does not read early passes none.
  using ManejadorParcial =
      std::function<void(const std::filesystem::path& archivo, std::int64_t bytes, std::int64_t total)>;

  // Nothing in flight is stopped.
  virtual void invalidate() = 0;

  virtual std::shared_ptr<Progreso> item(const IdentificadorItem& identifier,
                                         ManejadorItem completionHandler) = 0;
  // Never fails: an identifier the extension does not know gets an enumerator
  // that lists nothing.
  virtual std::shared_ptr<Enumerador> enumerator(
      const IdentificadorItem& containerItemIdentifier) = 0;
  // The requested version may be absent; the extension may hand back a newer
  // one. `partialHandler` (may be empty) hears of the file as it fills.
  virtual std::shared_ptr<Progreso> fetchContents(const IdentificadorItem& identifier,
                                                  const std::optional<VersionItem>& version,
                                                  ManejadorContenido completionHandler,
                                                  ManejadorParcial partialHandler) = 0;
  // `contents` is the new file's data (none for a folder).
  virtual std::shared_ptr<Progreso> createItem(const PlantillaItem& basedOn, CamposItem fields,
                                               std::optional<std::filesystem::path> contents,
                                               OpcionesOperacion options,
                                               ManejadorCambio completionHandler) = 0;
  virtual std::shared_ptr<Progreso> modifyItem(const PlantillaItem& item,
                                               const VersionItem& baseVersion,
                                               CamposItem changedFields,
                                               std::optional<std::filesystem::path> contents,
                                               OpcionesOperacion options,
                                               ManejadorCambio completionHandler) = 0;
  virtual std::shared_ptr<Progreso> deleteItem(const IdentificadorItem& identifier,
                                               const VersionItem& baseVersion,
                                               OpcionesOperacion options,
                                               ManejadorBorrado completionHandler) = 0;
};

// ---------------------------------------------------------------------------
// The plug-in's entry point.
//
// The extension is a shared object (OrvelDriveExtension.so) that exports one
// symbol, kSimboloCrearProveedor, of type FuncionCrearProveedor:
//
//   extern "C" int quorvia_crear_proveedor(int version, const char* identifier,
//                                          const char* displayName,
//                                          std::shared_ptr<ProveedorReplicado>* proveedor) noexcept
//
// It creates the provider of the domain with that identifier and display
// name (UTF-8, NUL-terminated) and stores it in *proveedor. The provider
// starts at once: it signals the root container and begins loading its local
// state in the background.
//
// * `version` is kVersionSuperficie as the host was built; a plug-in built
//   against another version refuses it.
// * Returns kCreacionCorrecta on success; otherwise one of the other codes,
//   leaves *proveedor untouched and has created nothing.
// * The host owns the provider through the shared pointer, may call it from
//   any thread, and may drop it at any time: work in flight keeps what it
//   needs alive and still calls its handlers.
// * May be called from any thread, any number of times (each call makes a new
//   provider; providers of one process share the extension's process-wide
//   state, as they do on macOS).
// * Never throws.
// * ABI: the host and the plug-in are built by this project, from the same
//   sources, with the same compiler and standard library, so C++ classes
//   (std::shared_ptr, std::string, std::function, the classes above) cross
//   the boundary. Only the entry point is visible from the plug-in; every
//   other symbol of it is local, so its copy of the platform layer never
//   mixes with the host's. The host must not dlclose the plug-in while
//   anything it made (providers, enumerators, items, handlers in flight) may
//   still be alive; a host simply never unloads it.
// ---------------------------------------------------------------------------

inline constexpr int kVersionSuperficie = 2;
inline constexpr const char* kSimboloCrearProveedor = "quorvia_crear_proveedor";

inline constexpr int kCreacionCorrecta = 0;
inline constexpr int kCreacionVersionDistinta = 1;  // `version` is not kVersionSuperficie
inline constexpr int kCreacionArgumentos = 2;       // a null pointer or an empty identifier
inline constexpr int kCreacionFallida = 3;          // the provider could not be made

using FuncionCrearProveedor = int (*)(int version, const char* identifier, const char* displayName,
                                      std::shared_ptr<ProveedorReplicado>* proveedor) noexcept;

}  // namespace quorvia::plataforma
