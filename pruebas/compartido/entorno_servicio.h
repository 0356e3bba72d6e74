// A connected user against the service double: a private HOME, the session
// stored for the double's firm, and a transport that trusts the double's CA.
#pragma once

#include <memory>
#include <string>

#include "Compartido/ApiCliente.h"
#include "Compartido/Sesion.h"
#include "apoyo/entorno_temporal.h"
#include "plataforma/almacen_seguro.h"
#include "plataforma/http.h"
#include "plataforma/preferencias.h"
#include "servicio_doble.h"

namespace quorvia::pruebas {

struct EntornoServicio {
  EntornoTemporal entorno;
  ServicioDoble doble;
  std::unique_ptr<plataforma::TransporteHttp> transporte =
      plataforma::crearTransporteCurl(doble.archivoCA());

  EntornoServicio() { conectar("acme", "ana@acme.test", "secreto"); }
  ~EntornoServicio() { Sesion::borrarClave(); }

  void conectar(const std::string& subdominio, const std::string& correo, const std::string& clave) {
    auto grupo = plataforma::Preferencias::grupo();
    grupo.poner("subdominio", subdominio);
    grupo.poner("correo", correo);
    grupo.poner("dominioBase", doble.dominioBase());
    if (Sesion::guardarClave(clave) != 0) throw std::runtime_error("no se pudo guardar la clave");
  }

  ApiCliente cliente(Compuerta429& compuerta) const { return ApiCliente(compuerta, *transporte); }
};

}  // namespace quorvia::pruebas
