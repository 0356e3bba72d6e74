// What the provider and its enumerators work with besides their domain: how
// to build a client of the service, where tasks run, how the system is
// signalled, where fetched contents go. The process's collaborators are the
// shared instances; tests build private ones.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "Compartido/ApiCliente.h"
#include "plataforma/dominios.h"
#include "plataforma/tareas.h"

namespace quorvia {

class ArbolLocal;
class EstadoRaiz;
class ExpedientesCambios;
class MemoriaCarpetas;
class PendientesLocales;

struct EntornoProveedor {
  // A client built afresh from the stored session; throws ApiError::sinSesion
  // when there is none.
  std::function<ApiCliente()> cliente;
  // The local tree, the root's state and the folder memory.
  ArbolLocal* arbol = nullptr;
  EstadoRaiz* estado = nullptr;
  MemoriaCarpetas* memoria = nullptr;
  // Where every operation and listing runs; outlives everything started on it.
  plataforma::Tareas* tareas = nullptr;
  // Asks the system to enumerate a container again; never throws (a domain
  // without a manager, or a signal that fails, is ignored).
  std::function<void(const plataforma::DominioArchivos&, std::string_view identificador)>
      senalarEnumerador;
  // The directory fetched contents are written to before the system takes them over.
  std::function<std::filesystem::path()> temporal;
  // What waits to be uploaded, and the expedient folder changes of a change pass.
  PendientesLocales* pendientes = nullptr;
  ExpedientesCambios* expedientes = nullptr;

  // ApiCliente(), the shared instances, the shared executor, the domain
  // manager's signal and the process's temporary directory.
  static std::shared_ptr<const EntornoProveedor> delProceso();
};

}  // namespace quorvia
