// The full listing of the local tree: one paged walk over the service's
// listing endpoint that builds a new snapshot and, once complete, replaces the
// current one, telling what disappeared since the last complete listing; and
// the handing over of those deletions to the change passes.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "Compartido/ApiError.h"
#include "Compartido/Fechas.h"
#include "Compartido/RegistroDrive.h"
#include "Extension/ArbolLocal.h"
#include "Extension/Identificadores.h"

namespace quorvia {

namespace {

bool esHttp(const ApiError& error, long status) {
  return error.caso() == ApiError::Caso::http && error.status() == status;
}

// The older of the walk's first and last change cursors, so that the feed
// brings again whatever changed while the pages came in; the first one when
// they do not read as dates.
std::string cursorMasAntiguo(const std::optional<std::string>& primera, std::string ultima) {
  if (!primera) return ultima;
  const auto desde = FechasIso8601::leer(*primera);
  const auto hasta = FechasIso8601::leer(ultima);
  if (desde && hasta && *hasta < *desde) return ultima;
  return *primera;
}

}  // namespace

void ArbolLocal::reconstruir(const ApiCliente& api) {
  const std::string clave = duenio_();
  Instantanea nueva = Instantanea::vacia(clave);
  long paginas = 0;
  std::optional<std::string> cursor;
  // The page cursors of this walk: one seen again would go round for ever.
  std::set<std::string> cursores;
  std::optional<std::string> cursorPrimera;
  std::string cursorUltima;
  std::optional<RespuestaListado::Raiz> raiz;
  bool reiniciado = false;

  for (;;) {
    RespuestaListado pagina;
    try {
      pagina = api.listado(cursor);
    } catch (const ApiError& error) {
      if (esHttp(error, 400) && cursor && !reiniciado) {
        // The cursor expired: one fresh walk from the first page.
        reiniciado = true;
        nueva = Instantanea::vacia(clave);
        cursor.reset();
        cursores.clear();
        cursorPrimera.reset();
        continue;
      }
      if (esHttp(error, 404) && paginas == 0) {
        // This service has no full listing: containers are fetched one by one.
        Bloqueo bloqueo(cerrojo_);
        listadoNoDisponible_ = true;
        if (!instantanea_) {
          instantanea_ = std::move(nueva);
          indiceVigente_ = false;
        }
        return;
      }
      throw;
    }
    ++paginas;
    if (pagina.raiz) raiz = std::move(pagina.raiz);
    for (auto& expediente : pagina.expedientes) {
      nueva.expedientesCargados.insert(expediente.radicado);
      const Entero radicado = expediente.radicado;
      nueva.expedientes.insert_or_assign(radicado, std::move(expediente));
    }
    for (auto& carpeta : pagina.carpetas) {
      const Entero id = carpeta.id;
      nueva.carpetas.insert_or_assign(id, std::move(carpeta));
    }
    for (auto& documento : pagina.documentos) {
      if (!documento.contenedor) continue;
      const Entero id = documento.id;
      nueva.documentos.insert_or_assign(id, std::move(documento));
    }
    if (!cursorPrimera) cursorPrimera = pagina.cursorCambios;
    cursorUltima = std::move(pagina.cursorCambios);
    if (!pagina.hayMas) break;
    // More pages, but nowhere new to ask them from: taking this as the end
    // would report everything not yet seen as deleted, and going on would
    // never end. The listing fails instead.
    if (!pagina.cursor || pagina.cursor->empty() || !cursores.insert(*pagina.cursor).second) {
      throw ApiError::respuestaInvalida();
    }
    cursor = std::move(pagina.cursor);
  }

  std::size_t documentos = 0;
  std::size_t expedientes = 0;
  std::size_t carpetas = 0;
  {
    Bloqueo bloqueo(cerrojo_);
    // The user or the firm changed while the pages came in: this tree is not theirs.
    if (!mismoDuenioBloqueado(clave)) return;
    nueva.personalesCargados = true;
    nueva.completadaEn = reloj_.ahora();
    nueva.cursorCambios = cursorMasAntiguo(cursorPrimera, std::move(cursorUltima));
    documentos = nueva.documentos.size();
    expedientes = nueva.expedientes.size();
    carpetas = nueva.carpetas.size();
    completarListado(nueva, clave);
  }

  if (raiz) {
    const bool reclamaciones = std::find(raiz->sistemas.begin(), raiz->sistemas.end(),
                                         "reclamacion") != raiz->sistemas.end();
    estadoRaiz_.fijarDesdeListado(reclamaciones, !raiz->compartidas.empty(), reloj_.marca());
  }
  RegistroDrive::arbol().info("listado completo: " + std::to_string(paginas) + " llamadas, " +
                              std::to_string(documentos) + " documentos, " +
                              std::to_string(expedientes) + " expedientes, " +
                              std::to_string(carpetas) + " carpetas");
}

void ArbolLocal::completarListado(Instantanea& nueva, const std::string& clave) {
  const auto& vieja = instantanea_;
  const EscritoDuranteListado* escrito =
      escritoDuranteListado_ ? &*escritoDuranteListado_ : nullptr;
  // What was written while the pages came in may be newer than its page, or
  // missing from the pages altogether (created after its page was served):
  // never a deletion.
  auto escritoEn = [&](const std::set<Entero> EscritoDuranteListado::*conjunto, Entero id) {
    return escrito != nullptr && (escrito->*conjunto).contains(id);
  };
  if (vieja && vieja->duenio == clave && vieja->completadaEn) {
    // Only two complete listings can tell what disappeared in between.
    for (const auto& [id, documento] : vieja->documentos) {
      if (!nueva.documentos.contains(id) && !escritoEn(&EscritoDuranteListado::documentos, id)) {
        eliminadosPendientes_.push_back(IdContenedor::deDocumento(id));
      }
    }
    for (const auto& [id, carpeta] : vieja->carpetas) {
      if (!nueva.carpetas.contains(id) && !escritoEn(&EscritoDuranteListado::carpetas, id)) {
        eliminadosPendientes_.push_back(IdContenedor::deCarpeta(carpeta.radicado, id));
      }
    }
    for (const auto& [radicado, expediente] : vieja->expedientes) {
      if (!nueva.expedientes.contains(radicado) &&
          !escritoEn(&EscritoDuranteListado::expedientes, radicado)) {
        eliminadosPendientes_.push_back(IdContenedor::deExpediente(radicado));
      }
    }
    // A fingerprint says the system was shown exactly the expedients this
    // snapshot lists for its system; where they were written meanwhile the new
    // snapshot may not, so that system's expedients are compared again.
    nueva.huellas = vieja->huellas;
    if (nueva.huellas && escrito != nullptr) {
      for (const std::string& sistema : escrito->sistemas) nueva.huellas->erase(sistema);
    }
    nueva.emitidos = vieja->emitidos;
  }
  // Deletions not yet reported survive a restart of the process.
  std::set<std::string> bajas(eliminadosPendientes_.begin(), eliminadosPendientes_.end());
  if (vieja && vieja->bajasPendientes) {
    bajas.insert(vieja->bajasPendientes->begin(), vieja->bajasPendientes->end());
  }
  nueva.bajasPendientes.emplace(bajas.begin(), bajas.end());
  instantanea_ = std::move(nueva);
  indiceVigente_ = false;
  sucia_ = true;
  guardarBloqueado(true);
}

std::vector<std::string> ArbolLocal::tomarEliminadosPendientes() {
  Bloqueo bloqueo(cerrojo_);
  const auto clave = cargarSiHaceFaltaBloqueado();
  // Whose they would be is not known now; the next pass asks again.
  if (!clave) return {};
  if (*clave != duenioEntregados_) {
    // Handed out for another owner: nothing of theirs comes back.
    eliminadosEntregados_.clear();
    duenioEntregados_ = *clave;
  }
  std::set<std::string> resultado(eliminadosPendientes_.begin(), eliminadosPendientes_.end());
  eliminadosPendientes_.clear();
  if (instantanea_ && instantanea_->bajasPendientes) {
    resultado.insert(instantanea_->bajasPendientes->begin(), instantanea_->bajasPendientes->end());
  }
  // The stored list keeps them until the system took them: a pass that dies
  // first, or a process that ends, leaves them to report again.
  for (const auto& id : eliminadosEntregados_) resultado.erase(id);
  eliminadosEntregados_.insert(resultado.begin(), resultado.end());
  return {resultado.begin(), resultado.end()};
}

void ArbolLocal::confirmarEliminados(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  Bloqueo bloqueo(cerrojo_);
  // An owner that cannot be read now is taken for the one they were handed to.
  if (const auto clave = cargarSiHaceFaltaBloqueado(); clave && *clave != duenioEntregados_) return;
  std::set<std::string> tomados;
  for (const auto& id : ids) {
    if (eliminadosEntregados_.erase(id) > 0) tomados.insert(id);
  }
  if (tomados.empty() || !instantanea_ || instantanea_->duenio != duenioEntregados_ ||
      !instantanea_->bajasPendientes) {
    return;
  }
  auto& bajas = *instantanea_->bajasPendientes;
  if (std::erase_if(bajas, [&](const std::string& id) { return tomados.contains(id); }) == 0) {
    return;
  }
  if (bajas.empty()) instantanea_->bajasPendientes.reset();
  sucia_ = true;
  guardarBloqueado(true);
}

void ArbolLocal::devolverEliminados(const std::vector<std::string>& ids) {
  Bloqueo bloqueo(cerrojo_);
  if (const auto clave = cargarSiHaceFaltaBloqueado(); clave && *clave != duenioEntregados_) return;
  for (const auto& id : ids) {
    if (eliminadosEntregados_.erase(id) > 0) eliminadosPendientes_.push_back(id);
  }
}

}  // namespace quorvia
