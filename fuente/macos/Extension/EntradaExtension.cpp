// The plug-in's one exported symbol: how a drive host gets the provider of a
// domain. Its contract is written beside the surface (plataforma/proveedor.h).
#include <memory>
#include <type_traits>

#include "Extension/ProveedorArchivos.h"
#include "plataforma/proveedor.h"

extern "C" __attribute__((visibility("default"))) int quorvia_crear_proveedor(
    int version, const char* identifier, const char* displayName,
    std::shared_ptr<quorvia::plataforma::ProveedorReplicado>* proveedor) noexcept {
  namespace p = quorvia::plataforma;
  if (version != p::kVersionSuperficie) return p::kCreacionVersionDistinta;
  if (identifier == nullptr || displayName == nullptr || proveedor == nullptr ||
      identifier[0] == '\0') {
    return p::kCreacionArgumentos;
  }
  try {
    *proveedor = quorvia::ProveedorArchivos::init(p::DominioArchivos{identifier, displayName});
    return p::kCreacionCorrecta;
  } catch (...) {
    return p::kCreacionFallida;
  }
}

// The compiler checks the exported function against the type hosts call it through.
static_assert(
    std::is_same_v<decltype(&quorvia_crear_proveedor), quorvia::plataforma::FuncionCrearProveedor>);
