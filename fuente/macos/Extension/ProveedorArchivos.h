// The provider of the drive's domain: the object the system (the drive host)
// drives through the replicated-extension operations. It holds nothing but
// its domain: every operation runs in a task of its own on the shared
// executor, builds a client of the service when it needs one, and hands every
// failure to the system through ErroresSistema::traducir.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Compartido/Modelos.h"
#include "Extension/EntornoProveedor.h"
#include "Extension/ItemArchivo.h"
#include "plataforma/dominios.h"
#include "plataforma/proveedor.h"

namespace quorvia {

class ProveedorArchivos final : public plataforma::ProveedorReplicado,
                                public std::enable_shared_from_this<ProveedorArchivos> {
  struct Llave {};

 public:
  // init(domain:): signals the root container and starts loading the local
  // tree in the background, without waiting for it.
  static std::shared_ptr<ProveedorArchivos> init(
      plataforma::DominioArchivos domain,
      std::shared_ptr<const EntornoProveedor> entorno = EntornoProveedor::delProceso());
  ProveedorArchivos(Llave, plataforma::DominioArchivos domain,
                    std::shared_ptr<const EntornoProveedor> entorno);

  // The domain the provider was made for; passed to every translation and enumerator.
  const plataforma::DominioArchivos dominio;

  void invalidate() override;
  std::shared_ptr<plataforma::Progreso> item(const IdentificadorItem& identifier,
                                             ManejadorItem completionHandler) override;
  std::shared_ptr<plataforma::Enumerador> enumerator(
      const IdentificadorItem& containerItemIdentifier) override;
  std::shared_ptr<plataforma::Progreso> fetchContents(
      const IdentificadorItem& identifier, const std::optional<plataforma::VersionItem>& version,
      ManejadorContenido completionHandler, ManejadorParcial partialHandler) override;
  std::shared_ptr<plataforma::Progreso> createItem(const plataforma::PlantillaItem& basedOn,
                                                   plataforma::CamposItem fields,
                                                   std::optional<std::filesystem::path> contents,
                                                   plataforma::OpcionesOperacion options,
                                                   ManejadorCambio completionHandler) override;
  std::shared_ptr<plataforma::Progreso> modifyItem(const plataforma::PlantillaItem& item,
                                                   const plataforma::VersionItem& baseVersion,
                                                   plataforma::CamposItem changedFields,
                                                   std::optional<std::filesystem::path> contents,
                                                   plataforma::OpcionesOperacion options,
                                                   ManejadorCambio completionHandler) override;
  // Nothing on the service is ever deleted from the drive: refused at once
  // with the Cocoa feature-unsupported error (3328), untranslated, and the
  // working set is signalled so the system puts the item back.
  std::shared_ptr<plataforma::Progreso> deleteItem(const IdentificadorItem& identifier,
                                                   const plataforma::VersionItem& baseVersion,
                                                   plataforma::OpcionesOperacion options,
                                                   ManejadorBorrado completionHandler) override;

  // --- Lookups (blocking; they throw) ---

  // The item an identifier names, the work of `item`.
  std::shared_ptr<const plataforma::ItemProveedor> resolver(const IdentificadorItem& id) const;
  // The service's record of a document.
  DocumentoSync buscarDocumento(Entero id) const;
  // A document as listed in a shared folder (at `ruta` inside it).
  DocumentoSync documentoCompartido(Entero compartidaId, Entero docId,
                                    const std::string& ruta) const;
  // The container a document is shown in, best effort; never throws.
  IdentificadorItem contenedorDe(const DocumentoSync& documento) const;

  // The contents of a document into a new file of the temporary directory,
  // with the document's fresh item (the work of `fetchContents`). `progreso`
  // counts the bytes of the download; `parcial` (may be empty) hears of the
  // file as it fills.
  struct Contenido {
    std::filesystem::path archivo;
    std::shared_ptr<const ItemArchivo> item;
  };
  Contenido descargarContenido(const IdentificadorItem& id, plataforma::Progreso& progreso,
                               const ManejadorParcial& parcial = nullptr) const;

  // The new item on the service, created from the template (the work of
  // `createItem`); a failure records the item as pending in its container.
  // `progreso` counts the bytes of the contents' upload.
  std::shared_ptr<const ItemArchivo> crearItem(const plataforma::PlantillaItem& plantilla,
                                               const std::optional<std::filesystem::path>& contents,
                                               plataforma::Progreso& progreso) const;
  // The item after the changed fields were sent to the service (the work of
  // `modifyItem`); `progreso` counts the bytes of new contents. `base` is the
  // version the change was made on: no check is made against it, it only
  // tells one edit's upload from another's.
  std::shared_ptr<const ItemArchivo> modificarItem(
      const plataforma::PlantillaItem& item, const plataforma::VersionItem& base,
      plataforma::CamposItem changedFields, const std::optional<std::filesystem::path>& contents,
      plataforma::Progreso& progreso) const;

 private:
  // Runs a creation or modification in a task of its own and answers its
  // handler exactly once, then completes the progress object.
  std::shared_ptr<plataforma::Progreso> ejecutarCambio(
      ManejadorCambio completionHandler,
      std::function<std::shared_ptr<const ItemArchivo>(const ProveedorArchivos&,
                                                       plataforma::Progreso&)>
          trabajo);
  // Move, rename, then new contents, each only once the one before succeeded.
  std::shared_ptr<const ItemArchivo> modificarDocumento(
      const ApiCliente& api, Entero documentoId, const plataforma::PlantillaItem& item,
      const plataforma::VersionItem& base, plataforma::CamposItem cambiados,
      const std::optional<std::filesystem::path>& contents, plataforma::Progreso& progreso) const;

  std::shared_ptr<const EntornoProveedor> entorno_;
};

}  // namespace quorvia
