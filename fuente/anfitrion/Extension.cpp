/*
 * Loads the provider plug-in and turns its creation entry point into providers. cargar() takes the
 * plug-in's path from the user's locations, cargar(path) opens the library with dlopen and looks
 * up the creation symbol, and crear() calls that function once per domain. Every failure is raised
 * as the same File Provider code, with the dlerror text or the returned code in the message.
 */
#include "anfitrion/Extension.h"

#include <dlfcn.h>

namespace quorvia::anfitrion {

namespace fp = plataforma::codigo_file_provider;

Extension Extension::cargar() {
  const auto u = plataforma::UbicacionesGestor::delUsuario();
  if (!u.extension) {
    throw plataforma::errorFileProvider(fp::extensionNoEncontrada,
                                        "No se encontró la extensión del proveedor de archivos");
  }
  return cargar(*u.extension);
}

Extension Extension::cargar(const std::filesystem::path& archivo) {
  // Never closed: providers, items and handlers it made may live until the end.
  void* modulo = ::dlopen(archivo.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (modulo == nullptr) {
    // dlerror may return null, and "?" is printed in that case.
    const char* motivo = ::dlerror();
    throw plataforma::errorFileProvider(
        fp::extensionNoEncontrada, "No se pudo cargar la extensión " + archivo.string() + ": " +
                                       (motivo != nullptr ? motivo : "?"));
  }
  auto* crear = reinterpret_cast<plataforma::FuncionCrearProveedor>(
      ::dlsym(modulo, plataforma::kSimboloCrearProveedor));
  if (crear == nullptr) {
    throw plataforma::errorFileProvider(
        fp::extensionNoEncontrada,
        "La extensión " + archivo.string() + " no ofrece " + plataforma::kSimboloCrearProveedor);
  }
  return Extension(archivo, crear);
}

std::shared_ptr<plataforma::ProveedorReplicado> Extension::crear(
    const plataforma::DominioArchivos& dominio) const {
  std::shared_ptr<plataforma::ProveedorReplicado> proveedor;
  // The function fills `proveedor` through the out pointer; a code other than success, or an empty
  // pointer with a success code, both count as a refusal.
  const int rc = crear_(plataforma::kVersionSuperficie, dominio.identifier.c_str(),
                        dominio.displayName.c_str(), &proveedor);
  if (rc != plataforma::kCreacionCorrecta || !proveedor) {
    throw plataforma::errorFileProvider(
        fp::extensionNoEncontrada, "La extensión no creó el proveedor del dominio " +
                                       dominio.identifier + " (código " + std::to_string(rc) + ")");
  }
  return proveedor;
}

}  // namespace quorvia::anfitrion
