// Fetching a document's contents for the system.
#include <filesystem>
#include <system_error>

#include "Extension/AvanceProgreso.h"
#include "Extension/ErroresProveedor.h"
#include "Extension/ProveedorArchivos.h"
#include "Extension/Resolucion.h"
#include "plataforma/cripto.h"

namespace quorvia {

namespace fs = std::filesystem;
using C = ItemArchivo::Clase;

namespace {

// Removes the fetched file unless the fetch got as far as handing it over:
// the system never learns of a file it was not given, so nothing else would.
class ArchivoProvisional {
 public:
  explicit ArchivoProvisional(fs::path ruta) : ruta_(std::move(ruta)) {}
  ~ArchivoProvisional() {
    if (entregado_) return;
    std::error_code ignorado;
    fs::remove(ruta_, ignorado);
  }
  ArchivoProvisional(const ArchivoProvisional&) = delete;
  ArchivoProvisional& operator=(const ArchivoProvisional&) = delete;

  const fs::path& ruta() const { return ruta_; }
  fs::path entregar() {
    entregado_ = true;
    return ruta_;
  }

 private:
  fs::path ruta_;
  bool entregado_ = false;
};

// The progress of a download counts its bytes: the recorded size until the
// answer tells the real one.
std::shared_ptr<AvanceProgreso> avanceDe(const DocumentoSync& registro, plataforma::Progreso& progreso) {
  if (registro.tamano && *registro.tamano > 0) progreso.setTotalUnitCount(*registro.tamano);
  return std::make_shared<AvanceProgreso>(progreso, AvanceProgreso::Sentido::recibir);
}

}  // namespace

ProveedorArchivos::Contenido ProveedorArchivos::descargarContenido(
    const IdentificadorItem& id, plataforma::Progreso& progreso,
    const ManejadorParcial& parcial) const {
  const ApiCliente api = entorno_->cliente();
  // A new name for every fetch, so fetches of the same document never meet.
  ArchivoProvisional destino(entorno_->temporal() / plataforma::uuidAleatorio());

  if (const auto compartido = IdContenedor::docCompartido(id)) {
    const DocumentoSync registro = buscarDocumento(compartido->docId);
    api.descargar(compartido->docId, registro.nombre, destino.ruta(), avanceDe(registro, progreso),
                  parcial);
    // The shared folder's own listing is what the system shows for it.
    DocumentoSync listado =
        documentoCompartido(compartido->compartidaId, compartido->docId, compartido->ruta);
    auto item = std::make_shared<const ItemArchivo>(
        C::documentoCompartido(std::move(listado), compartido->compartidaId, compartido->ruta));
    return {destino.entregar(), std::move(item)};
  }

  if (const auto documentoId = enteroTras(id, kPrefijoDocumento)) {
    const DocumentoSync registro = buscarDocumento(*documentoId);
    api.descargar(*documentoId, registro.nombre, destino.ruta(), avanceDe(registro, progreso),
                  parcial);
    IdentificadorItem contenedor = contenedorDe(registro);
    auto item = std::make_shared<const ItemArchivo>(C::documento(registro, std::move(contenedor)));
    return {destino.entregar(), std::move(item)};
  }

  throw errorSinElemento();
}

}  // namespace quorvia
