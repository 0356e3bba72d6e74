/*
 * Builds the provider environment that the whole process shares, wiring the shared instances to
 * the default client factory, temporary directory and enumerator signal.
 */
#include "Extension/EntornoProveedor.h"

#include "Extension/ArbolLocal.h"
#include "Extension/EstadoRaiz.h"
#include "Extension/ExpedientesCambios.h"
#include "Extension/MemoriaCarpetas.h"
#include "Extension/PendientesLocales.h"
#include "plataforma/ubicaciones.h"

namespace quorvia {

std::shared_ptr<const EntornoProveedor> EntornoProveedor::delProceso() {
  // Never destroyed: tasks of any provider may still use it at exit.
  static const auto* entorno = new std::shared_ptr<const EntornoProveedor>([] {
    auto e = std::make_shared<EntornoProveedor>();
    e->cliente = [] { return ApiCliente(); };
    e->arbol = &ArbolLocal::compartido();
    e->estado = &EstadoRaiz::compartido();
    e->memoria = &MemoriaCarpetas::compartida();
    e->tareas = &plataforma::Tareas::compartidas();
    e->senalarEnumerador = [](const plataforma::DominioArchivos& dominio,
                              std::string_view identificador) {
      // Whether the host heard the signal changes nothing for the caller.
      try {
        // When the domain has no manager, para yields nothing and no signal is sent.
        if (auto gestor = plataforma::GestorArchivos::para(dominio)) {
          gestor->signalEnumerator(identificador);
        }
      } catch (...) {
      }
    };
    // The directory is looked up at each call, not fixed when the environment is built.
    e->temporal = [] { return plataforma::Ubicaciones::temporal(); };
    e->pendientes = &PendientesLocales::compartida();
    e->expedientes = &ExpedientesCambios::compartido();
    return e;
  }());
  return *entorno;
}

}  // namespace quorvia
