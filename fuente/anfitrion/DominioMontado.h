// One domain on the drive, everything it takes: the provider the plug-in
// made for it, its replica, its content cache, its synchroniser and
// materialiser, and the mount at its folder.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "anfitrion/CacheContenido.h"
#include "anfitrion/ColaLocal.h"
#include "anfitrion/Escritura.h"
#include "anfitrion/Estado.h"
#include "anfitrion/Materializador.h"
#include "anfitrion/Montaje.h"
#include "anfitrion/Replica.h"
#include "anfitrion/Sincronizador.h"
#include "plataforma/dominios.h"
#include "plataforma/proveedor.h"

namespace quorvia::anfitrion {

struct LugaresDominio {
  std::filesystem::path replica;  // DATA/quorvia/anfitrion/<domain>.sqlite
  std::filesystem::path cache;    // CACHE/quorvia/contenido/<domain>/
  // What the service refused, kept for the user: DATA/quorvia/anfitrion/Recuperados/<domain>/
  std::filesystem::path recuperados;
  // Staging copies: DATA/quorvia/anfitrion/preparados/<domain>/, and where
  // earlier versions kept them (CACHE/quorvia/preparados/<domain>/).
  std::filesystem::path preparados;
  std::filesystem::path preparadosAntes;

  static LugaresDominio delUsuario(const std::string& dominio);
};

class DominioMontado {
 public:
  // Opens the replica and the cache, mounts and starts following the
  // service. Throws ErrorPlataforma.
  DominioMontado(plataforma::DominioArchivos dominio,
                 std::shared_ptr<plataforma::ProveedorReplicado> proveedor,
                 const std::filesystem::path& carpeta, const LugaresDominio& lugares,
                 OpcionesSincronizador opciones);
  // Unmounts and stops following; a domain `retirado` then gives up its
  // pending changes.
  ~DominioMontado();
  DominioMontado(const DominioMontado&) = delete;
  DominioMontado& operator=(const DominioMontado&) = delete;

  const plataforma::DominioArchivos& dominio() const { return dominio_; }
  const std::filesystem::path& carpeta() const { return montaje_->carpeta(); }
  Sincronizador& sincronizador() { return *sincronizador_; }
  // The extension says a failure was resolved: changes and uploads go again.
  void errorResuelto();
  // What the domain is doing now, for `quorvia-anfitrion estado`. Any thread.
  EstadoDominio estado() const;
  // The domain left the registry: once unmounted, no change of it can reach
  // the service any more, so the user's unsent bytes go to the recovery
  // folder (the journal says where) and their changes go with them.
  void retirado() { retirado_ = true; }

 private:
  plataforma::DominioArchivos dominio_;
  std::shared_ptr<plataforma::ProveedorReplicado> proveedor_;
  std::shared_ptr<Replica> replica_;
  std::shared_ptr<CacheContenido> cache_;
  std::shared_ptr<Sincronizador> sincronizador_;
  std::shared_ptr<Materializador> materializador_;
  std::shared_ptr<ColaLocal> cola_;
  std::shared_ptr<Escritura> escritura_;
  std::shared_ptr<Montaje> montaje_;
  bool retirado_ = false;

  void rescatarPendientes();
};

}  // namespace quorvia::anfitrion
