// Modifying items: renames and moves of server folders; moves, renames and
// new contents of the user's documents. Everything else is read-only.
#include <filesystem>

#include "Compartido/ApiError.h"
#include "Compartido/MovimientoCarpeta.h"
#include "Extension/AvanceProgreso.h"
#include "Extension/CambiosItems.h"
#include "Extension/ErroresProveedor.h"
#include "Extension/MemoriaCarpetas.h"
#include "Extension/ProveedorArchivos.h"
#include "Extension/Resolucion.h"

namespace quorvia {

namespace fs = std::filesystem;
namespace campos = plataforma::campos;
using C = ItemArchivo::Clase;

namespace {

bool cambio(plataforma::CamposItem cambiados, plataforma::CamposItem campo) {
  return (cambiados & campo) != 0;
}

// The folder as it now stands, built here: the service answers a rename or a
// move with nothing to read back.
CarpetaSync modificarCarpeta(const EntornoProveedor& entorno, const plataforma::PlantillaItem& item,
                             std::optional<Entero> radicado, Entero carpetaId,
                             plataforma::CamposItem cambiados) {
  const auto lugar = destino(item.parentItemIdentifier);
  if (!lugar) throw errorNoAdmitido("QUORVIA no admite carpetas en ese lugar");
  const bool renombra = cambio(cambiados, campos::filename);
  if (renombra) exigirNombreValido(item.filename);
  const ApiCliente api = entorno.cliente();
  CarpetaSync resultado;
  resultado.id = carpetaId;
  resultado.nombre = item.filename;
  resultado.parentId = lugar->carpetaId;
  resultado.radicado = radicado;
  try {
    if (!cambio(cambiados, campos::parentItemIdentifier)) {
      if (renombra) api.renombrarCarpeta(carpetaId, item.filename);
      return resultado;
    }
    // A folder stays within its expedient (or within the user's own
    // documents) and never goes into itself.
    if (lugar->radicado != radicado || lugar->carpetaId == carpetaId) {
      throw errorNoAdmitido("QUORVIA no admite mover la carpeta a ese lugar");
    }
    // A new name that comes with the move travels in the same request.
    api.moverCarpeta(carpetaId,
                     MovimientoCarpeta::cuerpo(
                         radicado, lugar->carpetaId,
                         renombra ? std::optional<std::string_view>(item.filename) : std::nullopt));
    return resultado;
  } catch (const ApiError& e) {
    if (e.caso() == ApiError::Caso::http && e.status() == 409) {
      throw plataforma::errorFileProvider(plataforma::codigo_file_provider::colisionNombre,
                                          "Ya hay un elemento con ese nombre en QUORVIA");
    }
    throw;
  }
}

// The folder a document may be moved into from its new parent (inner none:
// the top level of its place); none when the move is not allowed.
std::optional<std::optional<Entero>> carpetaDeLlegada(const DocumentoSync& registro,
                                                      std::string_view nuevoPadre) {
  if (const auto carpeta = IdContenedor::carpeta(nuevoPadre)) {
    if (carpeta->radicado == registro.radicado) return std::optional<Entero>(carpeta->id);
    return std::nullopt;
  }
  if (const auto seccion = IdContenedor::seccion(nuevoPadre)) {
    if (seccion->seccion == Seccion::documentos && registro.radicado == seccion->radicado) {
      return std::optional<Entero>();
    }
    return std::nullopt;
  }
  if (nuevoPadre == kIdMisDocumentos && !registro.radicado) return std::optional<Entero>();
  return std::nullopt;
}

bool esDeSoloLectura(const DocumentoSync& registro) {
  if (!registro.seccion) return false;
  const auto seccion = seccionDesdeCodigo(*registro.seccion);
  return seccion && *seccion != Seccion::documentos;
}

}  // namespace

std::shared_ptr<const ItemArchivo> ProveedorArchivos::modificarItem(
    const plataforma::PlantillaItem& item, const plataforma::VersionItem& base,
    plataforma::CamposItem changedFields, const std::optional<fs::path>& contents,
    plataforma::Progreso& progreso) const {
  const IdentificadorItem& id = item.itemIdentifier;
  if (IdContenedor::docCompartido(id)) {
    // The system already shows the change: enumerating again puts it back.
    entorno_->senalarEnumerador(dominio, plataforma::kIdConjuntoTrabajo);
    throw errorNoAdmitido("Los documentos compartidos no se pueden cambiar");
  }
  if (const auto carpeta = IdContenedor::carpeta(id)) {
    CarpetaSync registro =
        modificarCarpeta(*entorno_, item, carpeta->radicado, carpeta->id, changedFields);
    const Entero carpetaId = registro.id;
    auto resultado = std::make_shared<const ItemArchivo>(
        C::carpetaServidor(std::move(registro), carpeta->radicado));
    entorno_->memoria->anotar(carpetaId, carpeta->radicado);
    return resultado;
  }
  const auto documentoId = enteroTras(id, kPrefijoDocumento);
  if (!documentoId) throw errorSinElemento();
  const ApiCliente api = entorno_->cliente();
  return modificarDocumento(api, *documentoId, item, base, changedFields, contents, progreso);
}

std::shared_ptr<const ItemArchivo> ProveedorArchivos::modificarDocumento(
    const ApiCliente& api, Entero documentoId, const plataforma::PlantillaItem& item,
    const plataforma::VersionItem& base, plataforma::CamposItem cambiados,
    const std::optional<fs::path>& contents, plataforma::Progreso& progreso) const {
  DocumentoSync registro = buscarDocumento(documentoId);
  const bool contenido = cambio(cambiados, campos::contents);
  const bool nombre = cambio(cambiados, campos::filename);
  const bool padre = cambio(cambiados, campos::parentItemIdentifier);

  if (esDeSoloLectura(registro) && (contenido || nombre || padre)) {
    entorno_->senalarEnumerador(dominio, plataforma::kIdConjuntoTrabajo);
    throw errorNoAdmitido("Los documentos de las actuaciones no se pueden cambiar");
  }
  const bool renombra = nombre && item.filename != registro.nombre;
  // Before anything is sent, so a refused name leaves no half-done move behind.
  if (renombra) exigirNombreValido(item.filename);

  if (padre) {
    const auto llegada = carpetaDeLlegada(registro, item.parentItemIdentifier);
    if (!llegada) throw errorNoAdmitido("QUORVIA no admite mover el documento a ese lugar");
    api.mover(documentoId, *llegada);
  }
  if (renombra) {
    api.renombrar(documentoId, item.filename);
    registro = buscarDocumento(documentoId);
  }
  if (contenido && contents) {
    // The media type is the one the service recorded, not one guessed from
    // the local file. The user's file is only read: a failed upload leaves it
    // as it is for the system to try again, with the same base, so the
    // service knows the attempt by its key.
    const auto avance = AvanceProgreso::deSubida(progreso, *contents);
    try {
      api.subirEdicionDirecta(documentoId, *contents, registro.mimeType, base.contentVersion,
                              avance);
    } catch (const ApiError& e) {
      // A service without direct uploads refuses with 404 and no code of its own.
      if (e.caso() != ApiError::Caso::rechazo || e.status() != 404 || e.codigo()) throw;
      api.subirEdicion(documentoId, registro.nombre, *contents, registro.mimeType, avance);
    }
  }
  DocumentoSync actual = buscarDocumento(documentoId);
  IdentificadorItem contenedor = contenedorDe(actual);
  return std::make_shared<const ItemArchivo>(
      C::documento(std::move(actual), std::move(contenedor)));
}

}  // namespace quorvia
