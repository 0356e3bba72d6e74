/*
 * Carries out the system's replicated-provider operations. Each asynchronous operation creates a
 * progress object, wraps its blocking work in a task that holds the provider through
 * shared_from_this, and launches it on the environment's task runner. The task answers the
 * completion handler after the work is done. If the launch itself throws, the handler is answered
 * on the calling thread with the translated launch failure. Lookups and fetches translate failures
 * with ErroresSistema::traducir, while creations and modifications go through the shared
 * ejecutarCambio and errorDeCambio. Progress is completed only after the handler has run, and
 * deleteItem answers synchronously without a task.
 */
#include "Extension/ProveedorArchivos.h"

#include <exception>
#include <utility>

#include "Extension/ArbolLocal.h"
#include "Extension/CambiosItems.h"
#include "Extension/Enumeradores.h"
#include "Extension/ErroresProveedor.h"
#include "Extension/ErroresSistema.h"

namespace quorvia {

using plataforma::ErrorPlataforma;
using plataforma::Progreso;

// The private Llave tag keeps outside code from calling the public constructor that make_shared
// needs, so every provider is owned by a shared_ptr, which the operations' shared_from_this calls
// require.
std::shared_ptr<ProveedorArchivos> ProveedorArchivos::init(
    plataforma::DominioArchivos domain, std::shared_ptr<const EntornoProveedor> entorno) {
  return std::make_shared<ProveedorArchivos>(Llave{}, std::move(domain), std::move(entorno));
}

ProveedorArchivos::ProveedorArchivos(Llave, plataforma::DominioArchivos domain,
                                     std::shared_ptr<const EntornoProveedor> entorno)
    : dominio(std::move(domain)), entorno_(std::move(entorno)) {
  // The root container's enumerator for this domain is signalled through the environment before
  // any operation runs.
  entorno_->senalarEnumerador(dominio, plataforma::kIdContenedorRaiz);
  // Warm the local tree so the first listings answer from it. Without a
  // session there is nothing to load: the first operation will say so.
  try {
    // The task captures a copy of the environment pointer, not the provider, so it depends only on
    // the environment staying alive.
    entorno_->tareas->lanzar([entorno = entorno_] {
      std::optional<ApiCliente> api;
      try {
        // Building the client is the step that fails without a session; the warm-up then ends
        // quietly and leaves loading to the first listing.
        api.emplace(entorno->cliente());
      } catch (...) {
        return;
      }
      entorno->arbol->asegurar(*api);
    });
  } catch (...) {
    // No thread for the warm-up: the first listing loads the tree instead.
  }
}

// Tasks already launched keep the provider alive through their own shared_ptr until they finish.
void ProveedorArchivos::invalidate() {}

std::shared_ptr<Progreso> ProveedorArchivos::item(const IdentificadorItem& identifier,
                                                  ManejadorItem completionHandler) {
  auto progreso = std::make_shared<Progreso>(1);
  // Identifier and handler are captured by value because the task outlives this call; the error is
  // set only when resolver threw.
  auto tarea = [self = shared_from_this(), identifier, completionHandler, progreso] {
    std::shared_ptr<const plataforma::ItemProveedor> item;
    std::optional<ErrorPlataforma> error;
    try {
      item = self->resolver(identifier);
    } catch (...) {
      error = ErroresSistema::traducir(std::current_exception(), self->dominio);
    }
    // Outside the try: the handler runs once whatever it does.
    completionHandler(std::move(item), std::move(error));
    progreso->setCompletedUnitCount(1);
  };
  try {
    entorno_->tareas->lanzar(std::move(tarea));
  } catch (...) {
    // Reached only when the task could not be launched; the handler then runs synchronously on the
    // caller's thread, before the progress object is returned.
    completionHandler(nullptr, ErroresSistema::traducir(std::current_exception(), dominio));
    progreso->setCompletedUnitCount(1);
  }
  return progreso;
}

std::shared_ptr<plataforma::Enumerador> ProveedorArchivos::enumerator(
    const IdentificadorItem& containerItemIdentifier) {
  return std::make_shared<EnumeradorContenedor>(containerItemIdentifier, dominio, entorno_);
}

namespace {

// Where every long operation's progress ends once its handler has run: the
// whole of what it counted (its bytes, or its one unit) done.
void completar(Progreso& progreso) { progreso.setCompletedUnitCount(progreso.totalUnitCount()); }

}  // namespace

std::shared_ptr<Progreso> ProveedorArchivos::fetchContents(
    const IdentificadorItem& identifier, const std::optional<plataforma::VersionItem>&,
    ManejadorContenido completionHandler, ManejadorParcial partialHandler) {
  // 100 is only a starting total: on success it is replaced by the downloaded file's size, and on
  // failure completar marks all 100 units done.
  auto progreso = std::make_shared<Progreso>(100);
  auto tarea = [self = shared_from_this(), identifier, completionHandler, partialHandler,
                progreso] {
    std::optional<Contenido> contenido;
    std::optional<ErrorPlataforma> error;
    try {
      contenido = self->descargarContenido(identifier, *progreso, partialHandler);
    } catch (...) {
      error = ErroresSistema::traducir(std::current_exception(), self->dominio);
    }
    if (contenido) {
      // The file's size is the download's, whatever the service announced.
      std::error_code sinTamano;
      // The non-throwing overload is used, so if the size cannot be read the totals stay as the
      // download left them and completar still finishes them. For a 2048-byte file, total and
      // completed both become 2048.
      const auto tamano = std::filesystem::file_size(contenido->archivo, sinTamano);
      if (!sinTamano) {
        progreso->setTotalUnitCount(static_cast<std::int64_t>(tamano));
        progreso->setCompletedUnitCount(static_cast<std::int64_t>(tamano));
      }
      completionHandler(std::move(contenido->archivo), std::move(contenido->item), std::nullopt);
    } else {
      completionHandler(std::nullopt, nullptr, std::move(error));
    }
    completar(*progreso);
  };
  try {
    entorno_->tareas->lanzar(std::move(tarea));
  } catch (...) {
    completionHandler(std::nullopt, nullptr,
                      ErroresSistema::traducir(std::current_exception(), dominio));
    completar(*progreso);
  }
  return progreso;
}

std::shared_ptr<Progreso> ProveedorArchivos::createItem(
    const plataforma::PlantillaItem& basedOn, plataforma::CamposItem,
    std::optional<std::filesystem::path> contents, plataforma::OpcionesOperacion,
    ManejadorCambio completionHandler) {
  // Fields and options are ignored: the template and contents alone drive the creation, and both
  // are captured by value into the work.
  return ejecutarCambio(std::move(completionHandler),
                        [basedOn, contents = std::move(contents)](const ProveedorArchivos& p,
                                                                  Progreso& progreso) {
                          return p.crearItem(basedOn, contents, progreso);
                        });
}

std::shared_ptr<Progreso> ProveedorArchivos::modifyItem(
    const plataforma::PlantillaItem& item, const plataforma::VersionItem& baseVersion,
    plataforma::CamposItem changedFields, std::optional<std::filesystem::path> contents,
    plataforma::OpcionesOperacion, ManejadorCambio completionHandler) {
  return ejecutarCambio(std::move(completionHandler),
                        [item, baseVersion, changedFields, contents = std::move(contents)](
                            const ProveedorArchivos& p, Progreso& progreso) {
                          return p.modificarItem(item, baseVersion, changedFields, contents,
                                                 progreso);
                        });
}

// Shared by createItem and modifyItem, the work runs on the task thread against the provider and
// its progress. Work that returns an empty item without throwing is reported with an empty item
// and an empty error.
std::shared_ptr<Progreso> ProveedorArchivos::ejecutarCambio(
    ManejadorCambio completionHandler,
    std::function<std::shared_ptr<const ItemArchivo>(const ProveedorArchivos&, Progreso&)> trabajo) {
  auto progreso = std::make_shared<Progreso>(1);
  auto tarea = [self = shared_from_this(), trabajo = std::move(trabajo), completionHandler,
                progreso] {
    std::shared_ptr<const ItemArchivo> item;
    std::optional<ErrorPlataforma> error;
    try {
      item = trabajo(*self, *progreso);
    } catch (...) {
      // Change failures go through errorDeCambio instead of ErroresSistema::traducir, both here
      // and on the launch-failure path.
      error = errorDeCambio(std::current_exception(), self->dominio);
    }
    // Outside the try: the handler runs once whatever it does.
    if (item) {
      completionHandler(std::move(item), 0, false, std::nullopt);
    } else {
      completionHandler(nullptr, 0, false, std::move(error));
    }
    completar(*progreso);
  };
  try {
    entorno_->tareas->lanzar(std::move(tarea));
  } catch (...) {
    completionHandler(nullptr, 0, false, errorDeCambio(std::current_exception(), dominio));
    completar(*progreso);
  }
  return progreso;
}

std::shared_ptr<Progreso> ProveedorArchivos::deleteItem(const IdentificadorItem&,
                                                        const plataforma::VersionItem&,
                                                        plataforma::OpcionesOperacion,
                                                        ManejadorBorrado completionHandler) {
  // Goes to the system as it is: the refusal is the answer, not a failure to translate.
  completionHandler(errorNoAdmitido());
  // The working set is signalled only after the handler has already heard the refusal.
  entorno_->senalarEnumerador(dominio, plataforma::kIdConjuntoTrabajo);
  // Its completed count stays 0: nothing was done.
  return std::make_shared<Progreso>(1);
}

}  // namespace quorvia
