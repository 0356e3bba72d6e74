// The extension plug-in as the host loads it: OrvelDriveExtension.so where
// the domain manager finds it (QUORVIA_EXTENSION, else
// ../lib/quorvia/OrvelDriveExtension.so from the running program), opened
// with dlopen and never closed; providers come from its one entry point.
#pragma once

#include <filesystem>
#include <memory>

#include "plataforma/dominios.h"
#include "plataforma/proveedor.h"

namespace quorvia::anfitrion {

class Extension {
 public:
  // Throws ErrorPlataforma (File Provider -2014) when it cannot be loaded.
  static Extension cargar();
  static Extension cargar(const std::filesystem::path& archivo);

  // The provider of a domain. Throws ErrorPlataforma when the plug-in refuses.
  std::shared_ptr<plataforma::ProveedorReplicado> crear(
      const plataforma::DominioArchivos& dominio) const;

  const std::filesystem::path& archivo() const { return archivo_; }

 private:
  Extension(std::filesystem::path archivo, plataforma::FuncionCrearProveedor crear)
      : archivo_(std::move(archivo)), crear_(crear) {}
  std::filesystem::path archivo_;
  plataforma::FuncionCrearProveedor crear_;
};

}  // namespace quorvia::anfitrion
