// Creating items: a folder, or a new document uploaded into its place.
#include <exception>
#include <filesystem>

#include "Compartido/ApiError.h"
#include "Compartido/Json.h"
#include "Extension/AvanceProgreso.h"
#include "Extension/CambiosItems.h"
#include "Extension/ErroresProveedor.h"
#include "Extension/MemoriaCarpetas.h"
#include "Extension/PendientesLocales.h"
#include "Extension/ProveedorArchivos.h"

namespace quorvia {

namespace fs = std::filesystem;
using C = ItemArchivo::Clase;

namespace {

// What the simple upload answers, as far as a creation reads it.
struct RespuestaSubidaSimple {
  DocumentoIdRespuesta documento;
};

}  // namespace

}  // namespace quorvia

namespace quorvia::json {
QUORVIA_CAMPOS(RespuestaSubidaSimple, requerido("documento", &RespuestaSubidaSimple::documento));
}  // namespace quorvia::json

namespace quorvia {

namespace {

PendientesLocales& pendientesDe(const EntornoProveedor& entorno) {
  return entorno.pendientes ? *entorno.pendientes : PendientesLocales::compartida();
}

// A creation refused for its place, its name or its contents, or whose place
// is gone, fails the same way every time and the system does not try it
// again: it leaves nothing pending that would hold its folder on the drive.
bool rechazoDefinitivo(const std::exception_ptr& fallo) {
  try {
    std::rethrow_exception(fallo);
  } catch (const plataforma::ErrorPlataforma& e) {
    return (e.dominio() == plataforma::kDominioCocoa &&
            e.codigo() == plataforma::codigo_cocoa::noSoportado) ||
           (e.dominio() == plataforma::kDominioFileProvider &&
            e.codigo() == plataforma::codigo_file_provider::elementoInexistente);
  } catch (const ApiError& e) {
    return e.caso() == ApiError::Caso::http && e.status() == 404;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::shared_ptr<const ItemArchivo> ProveedorArchivos::crearItem(
    const plataforma::PlantillaItem& plantilla, const std::optional<fs::path>& contents,
    plataforma::Progreso& progreso) const {
  PendientesLocales& pendientes = pendientesDe(*entorno_);
  const IdentificadorItem& padre = plantilla.parentItemIdentifier;
  try {
    const auto lugar = destino(padre);
    if (!lugar) throw errorNoAdmitido("QUORVIA no admite elementos nuevos en esta carpeta");
    // Checked before anything is sent: a name the service would store under
    // another meaning (a path, a hidden control) never leaves the drive.
    exigirNombreValido(plantilla.filename);
    const ApiCliente api = entorno_->cliente();

    // Only the plain folder type is a folder: any other type, directory-like
    // ones included (a package), travels as a file.
    if (plantilla.contentType == plataforma::TipoContenido::carpeta()) {
      CarpetaSync carpeta = api.crearCarpeta(plantilla.filename, lugar->radicado, lugar->carpetaId);
      pendientes.subio(padre, plantilla.filename, plantilla.itemIdentifier);
      const Entero id = carpeta.id;
      auto item = std::make_shared<const ItemArchivo>(
          C::carpetaServidor(std::move(carpeta), lugar->radicado));
      entorno_->memoria->anotar(id, lugar->radicado);
      return item;
    }

    if (!contents) throw errorNoAdmitido("QUORVIA no admite un archivo sin contenido");
    const std::optional<std::string> mimeType =
        plantilla.contentType ? plantilla.contentType->mimePreferido() : std::nullopt;
    // New documents go to the top level of their expedient or of the user's
    // own documents, and are moved into their folder afterwards. The user's
    // file is only read, never moved or changed: whatever fails, the system
    // still has it to try again.
    const auto avance = AvanceProgreso::deSubida(progreso, *contents);
    Entero nuevo = 0;
    try {
      // The template's identifier is the system's name for the item being
      // created: the same at every attempt of this creation, another for the
      // next one of the same file.
      nuevo = api.subirNuevoDirecto(plantilla.filename, lugar->radicado, *contents, mimeType,
                                    lugar->carpetaId, plantilla.itemIdentifier, avance);
    } catch (const ApiError& e) {
      // A service without direct uploads answers the announcement with a refusal 404.
      if (e.caso() != ApiError::Caso::rechazo || e.status() != 404) throw;
      nuevo = json::decodificar<RespuestaSubidaSimple>(
                  api.subirNuevo(plantilla.filename, lugar->radicado, *contents, mimeType, avance))
                  .documento.id;
    }
    // From here on the document exists on the service; a failure still tells
    // the system the creation failed, and its next attempt announces the same
    // upload again, which the service recognises by its key.
    if (lugar->carpetaId) api.mover(nuevo, lugar->carpetaId);
    DocumentoSync registro = buscarDocumento(nuevo);
    pendientes.subio(padre, plantilla.filename, plantilla.itemIdentifier);
    IdentificadorItem contenedor = contenedorDe(registro);
    return std::make_shared<const ItemArchivo>(
        C::documento(std::move(registro), std::move(contenedor)));
  } catch (...) {
    if (rechazoDefinitivo(std::current_exception())) {
      pendientes.subio(padre, plantilla.filename, plantilla.itemIdentifier);
    } else {
      pendientes.fallo(padre, plantilla.filename, plantilla.itemIdentifier);
    }
    throw;
  }
}

}  // namespace quorvia
