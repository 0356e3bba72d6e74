// The one enumerator class, for every container the system asks about (the
// working set included): it lists a container's items page by page, from
// the fixed structure, the local tree or the service.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Extension/EntornoProveedor.h"
#include "Extension/ItemArchivo.h"
#include "plataforma/dominios.h"
#include "plataforma/proveedor.h"

namespace quorvia {

class EnumeradorContenedor final : public plataforma::Enumerador {
 public:
  EnumeradorContenedor(IdentificadorItem contenedor, plataforma::DominioArchivos dominio,
                       std::shared_ptr<const EntornoProveedor> entorno);

  const IdentificadorItem contenedor;
  const plataforma::DominioArchivos dominio;

  void invalidate() override;
  void enumerateItems(std::shared_ptr<plataforma::ObservadorItems> observer,
                      plataforma::PaginaEnumeracion page) override;
  // Not built yet: finishes with the Cocoa feature-unsupported error (3328).
  void enumerateChanges(std::shared_ptr<plataforma::ObservadorCambios> observer,
                        plataforma::AnclaSincronizacion anchor) override;
  // Not built yet: offers no anchor.
  void currentSyncAnchor(std::function<void(std::optional<plataforma::AnclaSincronizacion>)>
                             completionHandler) override;

  // One page of the container: its items and the page after it (none when
  // the listing is complete). Blocking; throws what the listing failed with,
  // untranslated. The work of `enumerateItems`.
  struct Pagina {
    std::vector<plataforma::ItemCompartido> items;
    std::optional<plataforma::PaginaEnumeracion> siguiente;
  };
  Pagina listar(const plataforma::PaginaEnumeracion& page) const;

  // The offset a page marker stands for: its decimal integer, else 0 (the
  // system's initial pages included); 0 for a negative one.
  static std::int64_t desplazamiento(const plataforma::PaginaEnumeracion& page);

 private:
  std::shared_ptr<const EntornoProveedor> entorno_;
};

}  // namespace quorvia
