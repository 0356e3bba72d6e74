// Follows the domain registry (DATA/quorvia/dominios.json): every registered
// and enabled domain is mounted at its folder, and a domain that is removed,
// disabled or moved to another folder is unmounted (lazily when busy),
// without restarting the host. Watches the registry's directory with
// inotify and reads it again now and then, so a missed event is caught up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "anfitrion/DominioMontado.h"
#include "anfitrion/Estado.h"
#include "anfitrion/Senales.h"
#include "plataforma/dominios.h"

namespace quorvia::anfitrion {

class SeguidorDominios {
 public:
  // Makes the mounted domain of an entry of the registry; throws ErrorPlataforma.
  using Fabrica = std::function<std::unique_ptr<DominioMontado>(
      const plataforma::DominioArchivos&, const std::filesystem::path& carpeta)>;

  SeguidorDominios(plataforma::UbicacionesGestor ubicaciones, Fabrica fabrica,
                   std::chrono::steady_clock::duration repaso = std::chrono::seconds(30));
  // Unmounts every domain.
  ~SeguidorDominios();
  SeguidorDominios(const SeguidorDominios&) = delete;
  SeguidorDominios& operator=(const SeguidorDominios&) = delete;

  // Reads the registry, mounts, then keeps following it on a thread of its own.
  void iniciar();
  // Stops following and unmounts every domain.
  void detener();
  // Hands a signal to the domain it names; a domain not mounted ignores it.
  void senal(const Senal& senal);
  // The status of every mounted domain, by identifier.
  std::vector<EstadoDominio> estados() const;

 private:
  void revisar();
  void vigilar();

  const plataforma::UbicacionesGestor ubicaciones_;
  const Fabrica fabrica_;
  const std::chrono::steady_clock::duration repaso_;
  mutable std::mutex cerrojo_;  // guards montados_
  std::map<std::string, std::unique_ptr<DominioMontado>> montados_;
  std::mutex revision_;  // one review at a time
  int parar_[2] = {-1, -1};
  std::thread hilo_;
};

}  // namespace quorvia::anfitrion
