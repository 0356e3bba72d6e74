// The two errors the provider builds itself: the item does not exist, and the
// operation is one the drive does not offer.
#pragma once

#include "plataforma/dominios.h"
#include "plataforma/error_plataforma.h"

namespace quorvia {

// NSFileProviderError -1005. Already of the File Provider domain, so the
// translation hands it on as it is.
inline plataforma::ErrorPlataforma errorSinElemento() {
  return plataforma::errorFileProvider(plataforma::codigo_file_provider::elementoInexistente,
                                       "El elemento no existe");
}

// Cocoa 3328 (feature unsupported).
inline plataforma::ErrorPlataforma errorNoAdmitido(
    std::string descripcion = "La operación no está admitida") {
  return plataforma::ErrorPlataforma(plataforma::kDominioCocoa,
                                     plataforma::codigo_cocoa::noSoportado, std::move(descripcion));
}

}  // namespace quorvia
