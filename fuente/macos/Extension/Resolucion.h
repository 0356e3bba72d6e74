// What item lookups, listings and fetches share: reading the identifiers that
// have no parser of their own ("sistema-", "exp-", "comp-", "doc-"), the rule
// that turns a service's 404 into the no-such-item error, and
// `ResolutorItems`, the lookups of an expedient and of a server folder.
#pragma once

#include <optional>
#include <string_view>
#include <type_traits>

#include "Compartido/ApiCliente.h"
#include "Compartido/ApiError.h"
#include "Compartido/Modelos.h"
#include "Compartido/Sistema.h"
#include "Extension/ErroresProveedor.h"

namespace quorvia {

class ArbolLocal;

inline constexpr std::string_view kPrefijoSistema = "sistema-";
inline constexpr std::string_view kPrefijoExpediente = "exp-";
inline constexpr std::string_view kPrefijoCompartida = "comp-";
inline constexpr std::string_view kPrefijoDocumento = "doc-";

// The decimal integer that is all of `id` after `prefijo`; none when `id`
// does not start with it or the rest is not such an integer.
std::optional<Entero> enteroTras(std::string_view id, std::string_view prefijo);
// The system named by all of `id` after "sistema-".
std::optional<Sistema> sistemaTras(std::string_view id);

// The one service failure a lookup turns into the no-such-item error: an
// HTTP 404. Everything else (a refusal with status 404 included) goes on
// unchanged.
template <typename Busqueda>
auto conReglaInexistente(Busqueda&& busqueda) -> std::invoke_result_t<Busqueda> {
  try {
    return busqueda();
  } catch (const ApiError& error) {
    if (error.caso() == ApiError::Caso::http && error.status() == 404) throw errorSinElemento();
    throw;
  }
}

namespace ResolutorItems {

// The expedient's entry, from the local tree or the service.
ExpedienteListado expediente(Entero radicado, const ApiCliente& api, ArbolLocal& arbol);
// The server folder `id` among the folders of the expedient `radicado`, or of
// the user's own documents when it is absent.
CarpetaSync carpeta(Entero id, std::optional<Entero> radicado, const ApiCliente& api,
                    ArbolLocal& arbol);

}  // namespace ResolutorItems

}  // namespace quorvia
