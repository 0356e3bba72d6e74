// The items the drive hands to the system: `ItemArchivo` for everything below
// the root, one of ten kinds, and `ItemRaiz` for the root. Plain values: every
// property is computed on demand from the kind, and nothing here touches the
// network, the snapshot or the disk.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "Compartido/Modelos.h"
#include "Compartido/Sistema.h"
#include "Extension/Identificadores.h"
#include "plataforma/item_proveedor.h"

namespace quorvia {

class ItemArchivo final : public plataforma::ItemProveedor {
 public:
  // The kind of an item with what it shows.
  struct Clase {
    // The fixed folder of one system under the root.
    struct CarpetaSistema {
      Sistema sistema;
      bool operator==(const CarpetaSistema&) const = default;
    };
    // One expedient.
    struct CarpetaExpediente {
      Entero radicado;
      std::string nombre;
      Sistema sistema;
      bool operator==(const CarpetaExpediente&) const = default;
    };
    // One section folder of an expedient.
    struct CarpetaSeccion {
      Entero radicado;
      Seccion seccion;
      bool operator==(const CarpetaSeccion&) const = default;
    };
    // A folder stored on the service: in an expedient's documents section, or
    // in the user's own documents when the radicado is absent.
    struct CarpetaServidor {
      CarpetaSync carpeta;
      std::optional<Entero> radicado;
      bool operator==(const CarpetaServidor&) const = default;
    };
    // One folder shared with the user.
    struct CarpetaCompartida {
      CompartidaSync compartida;
      bool operator==(const CarpetaCompartida&) const = default;
    };
    // A subfolder of a shared folder, addressed by its relative path.
    struct SubcarpetaCompartida {
      std::string ruta;
      Entero compartidaId;
      bool operator==(const SubcarpetaCompartida&) const = default;
    };
    // A document of an expedient or of the user's own documents, with the
    // container it is shown in.
    struct Documento {
      DocumentoSync documento;
      IdentificadorItem contenedor;
      bool operator==(const Documento&) const = default;
    };
    // A document in a shared folder; the path is empty at the share's top level.
    struct DocumentoCompartido {
      DocumentoSync documento;
      Entero compartidaId;
      std::string ruta;
      bool operator==(const DocumentoCompartido&) const = default;
    };
    // "1. Mis documentos"
    struct CarpetaMisDocumentos {
      bool operator==(const CarpetaMisDocumentos&) const = default;
    };
    // "3. Carpetas compartidas"
    struct CarpetaCompartidasRaiz {
      bool operator==(const CarpetaCompartidasRaiz&) const = default;
    };

    using Caso = std::variant<CarpetaSistema, CarpetaExpediente, CarpetaSeccion, CarpetaServidor,
                              CarpetaCompartida, SubcarpetaCompartida, Documento,
                              DocumentoCompartido, CarpetaMisDocumentos, CarpetaCompartidasRaiz>;
    Caso caso;

    // One named constructor per case.
    static Clase carpetaSistema(Sistema sistema) { return {CarpetaSistema{sistema}}; }
    static Clase carpetaExpediente(Entero radicado, std::string nombre, Sistema sistema) {
      return {CarpetaExpediente{radicado, std::move(nombre), sistema}};
    }
    static Clase carpetaSeccion(Entero radicado, Seccion seccion) {
      return {CarpetaSeccion{radicado, seccion}};
    }
    static Clase carpetaServidor(CarpetaSync carpeta, std::optional<Entero> radicado) {
      return {CarpetaServidor{std::move(carpeta), radicado}};
    }
    static Clase carpetaCompartida(CompartidaSync compartida) {
      return {CarpetaCompartida{std::move(compartida)}};
    }
    static Clase subcarpetaCompartida(std::string ruta, Entero compartidaId) {
      return {SubcarpetaCompartida{std::move(ruta), compartidaId}};
    }
    static Clase documento(DocumentoSync documento, IdentificadorItem contenedor) {
      return {Documento{std::move(documento), std::move(contenedor)}};
    }
    static Clase documentoCompartido(DocumentoSync documento, Entero compartidaId,
                                     std::string ruta) {
      return {DocumentoCompartido{std::move(documento), compartidaId, std::move(ruta)}};
    }
    static Clase carpetaMisDocumentos() { return {CarpetaMisDocumentos{}}; }
    static Clase carpetaCompartidasRaiz() { return {CarpetaCompartidasRaiz{}}; }

    bool operator==(const Clase&) const = default;
  };

  explicit ItemArchivo(Clase clase) : clase(std::move(clase)) {}

  // What the item is; fixed for its whole life.
  const Clase clase;

  IdentificadorItem itemIdentifier() const override;
  IdentificadorItem parentItemIdentifier() const override;
  std::string filename() const override;
  plataforma::TipoContenido contentType() const override;
  std::optional<std::int64_t> documentSize() const override;
  std::optional<plataforma::Reloj::Instante> contentModificationDate() const override;
  plataforma::VersionItem itemVersion() const override;
  plataforma::CapacidadesItem capabilities() const override;
};

// The domain's root container, "QUORVIA".
class ItemRaiz final : public plataforma::ItemProveedor {
 public:
  IdentificadorItem itemIdentifier() const override;
  IdentificadorItem parentItemIdentifier() const override;
  std::string filename() const override;
  plataforma::TipoContenido contentType() const override;
  plataforma::VersionItem itemVersion() const override;
  plataforma::CapacidadesItem capabilities() const override;
};

}  // namespace quorvia
