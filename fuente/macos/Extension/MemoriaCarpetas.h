// For every server folder handed to the system, the expedient it was handed
// out under. A folder's identifier carries its radicado, so when the folder
// turns up under another expedient this memory gives the identifier the
// system still holds (a ghost) to report as deleted. Survives restarts in the
// extension's user defaults; changes are saved at most once a second, by a
// delayed save. A save that fails is logged and tried again, after 2, 4, ...
// seconds (at most a minute apart), until one succeeds. A stored map that
// cannot be read yet is read again at every call and before every save, and
// nothing is saved until it has been: the changes made meanwhile then go
// over it. Usable from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Compartido/Modelos.h"
#include "plataforma/preferencias.h"
#include "plataforma/reloj.h"
#include "plataforma/tareas.h"

namespace quorvia {

class MemoriaCarpetas : public std::enable_shared_from_this<MemoriaCarpetas> {
 public:
  // Reads the map back from `almacen` as a whole (empty when missing or when
  // any value is not an integer; later when it cannot be read now). Delayed
  // saves run on `tareas`, timed by `reloj`; both must outlive every save in
  // flight.
  static std::shared_ptr<MemoriaCarpetas> crear(plataforma::Preferencias almacen,
                                                plataforma::Tareas& tareas,
                                                plataforma::Reloj& reloj);
  MemoriaCarpetas(const MemoriaCarpetas&) = delete;
  MemoriaCarpetas& operator=(const MemoriaCarpetas&) = delete;

  // The process's instance, on the extension's standard user defaults, the
  // shared executor and the real clock.
  static MemoriaCarpetas& compartida();

  // The defaults key of the map: folder id in decimal to radicado (0 for none).
  const std::string nombreEnAlmacen = "quorvia.memoriaCarpetas.v1";

  // The folder `id` was handed out with `radicado`.
  void anotar(Entero id, std::optional<Entero> radicado);
  // The identifier the system last knew for folder `id`, when it differs from
  // the one for `radicadoNuevo`; none otherwise or when the folder is unknown.
  std::optional<std::string> fantasma(Entero id, std::optional<Entero> radicadoNuevo) const;
  // The folder `id` was deleted on the service.
  void olvidar(Entero id);

 private:
  MemoriaCarpetas(plataforma::Preferencias almacen, plataforma::Tareas& tareas,
                  plataforma::Reloj& reloj);
  // With cerrojo_ held.
  void programarGuardado();
  // With cerrojo_ held: reads the stored map unless it was read already;
  // false while it cannot be.
  bool cargarBloqueado() const;

  plataforma::Preferencias almacen_;
  plataforma::Tareas& tareas_;
  plataforma::Reloj& reloj_;
  mutable std::mutex cerrojo_;
  // Read lazily (a lookup may be the one that gets to read it): mutable.
  mutable plataforma::DiccionarioEnteros mapa_;
  mutable bool cargada_ = false;
  mutable bool lecturaFallando_ = false;
  // Before the stored map could be read: the last change of each folder
  // (none: forgotten), to go over it once it is.
  mutable std::map<std::string, std::optional<Entero>> cambiosSinCargar_;
  bool guardadoPendiente_ = false;
  bool guardadoFallando_ = false;
};

}  // namespace quorvia
