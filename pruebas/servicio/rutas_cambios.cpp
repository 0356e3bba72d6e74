// Changes to the user's tree: folder creation, document and folder renames and moves.
#include <algorithm>

#include "rutas.h"

namespace quorvia::pruebas {

namespace {

using boost::json::object;
using rutas::entero;
using rutas::json;
using rutas::rechazo;

// Nothing when "nombre" is missing, not a string or an empty string, so every route that needs a
// name refuses all three alike.
std::optional<std::string> nombreDe(const object& cuerpo) {
  const auto* v = cuerpo.if_contains("nombre");
  if (!v || !v->is_string() || v->as_string().empty()) return std::nullopt;
  return std::string(v->as_string());
}

// An integer member, a null one, or one that is neither (nothing in `valido`).
struct Opcional {
  // Whether the member appears at all, even as null.
  bool presente = false;
  // False only when the member is there but is neither null nor an int64.
  bool valido = true;
  std::optional<Id> valor;
};
// Absent gives {false, true, none}; {"parentId": null} gives {true, true, none}; {"parentId": 7}
// gives {true, true, 7}; "7" or 7.0 give {true, false, none}.
Opcional enteroOpcional(const object& cuerpo, const char* clave) {
  const auto* v = cuerpo.if_contains(clave);
  if (!v) return {};
  if (v->is_null()) return {true, true, std::nullopt};
  if (v->is_int64()) return {true, true, v->as_int64()};
  return {true, false, std::nullopt};
}

// Shaped unlike rechazo: the text goes under "error" next to "code", not under "message".
Respuesta duplicado(std::string_view nombre) {
  return json(422, object{{"code", "duplicado"},
                          {"error", "ya existe una carpeta llamada \"" + std::string(nombre) + "\" en ese lugar"}});
}

// Null for an unknown id, a deleted folder, or one that d.visible hides, so callers treat all
// three as unknown.
const CarpetaFirma* carpetaViva(const DatosFirma& d, Id id) {
  const auto it = d.carpetas.find(id);
  if (it == d.carpetas.end() || it->second.eliminado || !d.visible(it->second)) return nullptr;
  return &it->second;
}

// The folder and every folder below it.
std::vector<Id> rama(const DatosFirma& d, Id raiz) {
  // The list grows while it is walked: for a root 5 with child 7 and grandchild 9, pass 0 adds 7
  // and pass 1 adds 9; the find keeps any id from entering twice.
  std::vector<Id> ids{raiz};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    for (const auto& [id, c] : d.carpetas) {
      if (c.parentId == ids[i] && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
  }
  return ids;
}

// A folder's path shows in the folders and documents below it: they all change with it.
void sellarRama(DatosFirma& d, Id raiz, std::optional<Id> radicado, bool cambiaRadicado) {
  // With cambiaRadicado false only the stamps change; with it true every folder and live document
  // in the branch takes the new expedient.
  const auto ids = rama(d, raiz);
  for (const Id id : ids) {
    CarpetaFirma& c = d.carpetas.at(id);
    if (cambiaRadicado) c.radicado = radicado;
    c.updatedAt = d.sellar();
  }
  for (auto& [id, doc] : d.documentos) {
    if (doc.eliminado || !doc.carpetaId || std::find(ids.begin(), ids.end(), *doc.carpetaId) == ids.end()) {
      continue;
    }
    if (cambiaRadicado) {
      doc.radicado = radicado;
      // A document brought into an expedient lands in "documentos"; one taken out to the user's
      // tree loses its section.
      doc.seccion = radicado ? std::optional<std::string>("documentos") : std::nullopt;
    }
    doc.updatedAt = d.sellar();
  }
}

Respuesta crearCarpeta(Firma& firma, const SolicitudGrabada& s) {
  // Body checks run before firma.cambiar, so a malformed request never reaches the firm's data.
  const auto cuerpo = rutas::objeto(s.cuerpo);
  if (!cuerpo) return rechazo(400, "cuerpoInvalido", "el cuerpo no es un objeto JSON");
  const auto nombre = nombreDe(*cuerpo);
  const auto radicado = enteroOpcional(*cuerpo, "expedienteRadicado");
  const auto madre = enteroOpcional(*cuerpo, "parentId");
  if (!nombre || !radicado.valido || !madre.valido) {
    return rechazo(422, "cuerpoInvalido", "hace falta 'nombre'; 'expedienteRadicado' y 'parentId' son numeros");
  }
  return firma.cambiar([&](DatosFirma& d) {
    std::optional<Id> destino = radicado.valor;
    if (destino) {
      const auto it = d.expedientes.find(*destino);
      if (it == d.expedientes.end() || !it->second.visible) {
        return rechazo(404, "expedienteDesconocido", "expediente desconocido");
      }
    }
    // A parent decides the expedient: with parentId 7 in expedient 1001 and no expedienteRadicado
    // the folder goes to 1001; naming a different expedient is refused.
    if (madre.valor) {
      const auto* c = carpetaViva(d, *madre.valor);
      if (!c) return rechazo(404, "carpetaDesconocida", "carpeta madre desconocida");
      if (radicado.valor && c->radicado != radicado.valor) {
        return rechazo(422, "destinoInvalido", "la carpeta madre es de otro expediente");
      }
      destino = c->radicado;
    }
    // std::nullopt excludes no folder from the sibling check, since the new folder has no id yet.
    if (d.hayHermana(madre.valor, destino, *nombre, std::nullopt)) return duplicado(*nombre);
    CarpetaFirma c;
    // The id comes from the shared counter d.siguienteId, which is advanced for the next creation.
    c.id = d.siguienteId++;
    c.nombre = *nombre;
    c.parentId = madre.valor;
    c.radicado = destino;
    c.updatedAt = d.sellar();
    d.carpetas[c.id] = c;
    return json(201, object{{"success", true}, {"carpeta", rutas::carpeta(d, c)}});
  });
}

DocumentoFirma* documentoVivo(DatosFirma& d, Id id) {
  const auto it = d.documentos.find(id);
  if (it == d.documentos.end() || it->second.eliminado || !d.visible(it->second)) return nullptr;
  return &it->second;
}

Respuesta renombrarDocumento(Firma& firma, Id id, const SolicitudGrabada& s) {
  const auto cuerpo = rutas::objeto(s.cuerpo);
  // A missing or non-object body and a bad name give the same 422; no sibling-name check is made
  // for documents.
  const auto nombre = cuerpo ? nombreDe(*cuerpo) : std::nullopt;
  if (!nombre) return rechazo(422, "cuerpoInvalido", "hace falta 'nombre'");
  return firma.cambiar([&](DatosFirma& d) {
    DocumentoFirma* doc = documentoVivo(d, id);
    if (!doc) return rechazo(404, "noEncontrado", "documento desconocido");
    doc->nombre = *nombre;
    doc->updatedAt = d.sellar();
    return json(200, object{{"success", true}, {"documento", rutas::documento(d, *doc)}});
  });
}

Respuesta moverDocumento(Firma& firma, Id id, const SolicitudGrabada& s) {
  const auto cuerpo = rutas::objeto(s.cuerpo);
  // carpetaId must be present: null takes the document out of any folder while keeping its
  // expedient and section.
  const auto destino = cuerpo ? enteroOpcional(*cuerpo, "carpetaId") : Opcional{};
  if (!destino.presente || !destino.valido) {
    return rechazo(422, "cuerpoInvalido", "'carpetaId' debe ser un numero o null");
  }
  return firma.cambiar([&](DatosFirma& d) {
    DocumentoFirma* doc = documentoVivo(d, id);
    if (!doc) return rechazo(404, "noEncontrado", "documento desconocido");
    if (destino.valor) {
      const auto* c = carpetaViva(d, *destino.valor);
      if (!c) return rechazo(404, "carpetaDesconocida", "carpeta desconocida");
      // Moving into a folder of another expedient, or of the user's tree, makes the document
      // follow the folder's expedient.
      if (c->radicado != doc->radicado) {
        doc->radicado = c->radicado;
        doc->seccion = c->radicado ? std::optional<std::string>("documentos") : std::nullopt;
      }
    }
    doc->carpetaId = destino.valor;
    doc->updatedAt = d.sellar();
    return json(200, object{{"success", true}, {"documento", rutas::documento(d, *doc)}});
  });
}

Respuesta renombrarCarpeta(Firma& firma, Id id, const SolicitudGrabada& s) {
  const auto cuerpo = rutas::objeto(s.cuerpo);
  const auto nombre = cuerpo ? nombreDe(*cuerpo) : std::nullopt;
  if (!nombre) return rechazo(422, "cuerpoInvalido", "hace falta 'nombre'");
  return firma.cambiar([&](DatosFirma& d) {
    const auto* c = carpetaViva(d, id);
    if (!c) return rechazo(404, "carpetaDesconocida", "carpeta desconocida");
    if (d.hayHermana(c->parentId, c->radicado, *nombre, id)) return duplicado(*nombre);
    d.carpetas.at(id).nombre = *nombre;
    // Only timestamps change here; the expedient of the branch stays as it was.
    sellarRama(d, id, std::nullopt, false);
    return json(200, object{{"success", true}, {"carpeta", rutas::carpeta(d, d.carpetas.at(id))}});
  });
}

Respuesta moverCarpeta(Firma& firma, Id id, const SolicitudGrabada& s) {
  return firma.cambiar([&](DatosFirma& d) {
    // Every request is recorded with its body as sent, before any check, so refused moves appear
    // in movimientosCarpeta too.
    d.movimientosCarpeta.emplace_back(id, s.cuerpo);
    const auto cuerpo = rutas::objeto(s.cuerpo);
    if (!cuerpo) return rechazo(400, "cuerpoInvalido", "el cuerpo no es un objeto JSON");
    const auto madre = enteroOpcional(*cuerpo, "carpetaId");
    const auto radicado = enteroOpcional(*cuerpo, "expedienteRadicado");
    const auto* carpetaDestino = cuerpo->if_contains("carpetaDestino");
    const auto* nombreValor = cuerpo->if_contains("nombre");
    const bool aUsuario = carpetaDestino && carpetaDestino->is_string() && carpetaDestino->as_string() == "usuario";
    // Exactly one destination must be named: a non-null expedienteRadicado or carpetaDestino
    // "usuario"; the has_value comparison refuses both and neither. carpetaId must be present,
    // null meaning the top level.
    if (!madre.presente || !madre.valido || !radicado.valido || (radicado.valor.has_value() == aUsuario) ||
        (carpetaDestino && !aUsuario) || (nombreValor && !nombreValor->is_string())) {
      return rechazo(400, "cuerpoInvalido",
                     "hace falta 'carpetaId' y 'expedienteRadicado' o 'carpetaDestino' = \"usuario\"");
    }
    const auto* c = carpetaViva(d, id);
    if (!c) return rechazo(404, "carpetaDesconocida", "carpeta desconocida");
    if (radicado.valor) {
      const auto it = d.expedientes.find(*radicado.valor);
      if (it == d.expedientes.end() || !it->second.visible) {
        return rechazo(404, "expedienteDesconocido", "expediente desconocido");
      }
    }
    if (madre.valor) {
      const auto* destino = carpetaViva(d, *madre.valor);
      if (!destino) return rechazo(404, "carpetaDesconocida", "carpeta de destino desconocida");
      // For a move to the user's tree radicado.valor is empty, so the target folder must have no
      // expedient either.
      if (destino->radicado != radicado.valor) {
        return rechazo(422, "destinoInvalido", "la carpeta de destino es de otro lugar");
      }
      // A target inside the moved branch, the folder itself included, would make a cycle.
      const auto ramaMovida = rama(d, id);
      if (std::find(ramaMovida.begin(), ramaMovida.end(), *madre.valor) != ramaMovida.end()) {
        return rechazo(422, "ciclo", "una carpeta no puede ir dentro de si misma");
      }
    }
    std::string nombre = c->nombre;
    // An absent or empty "nombre" keeps the current name.
    if (nombreValor && !nombreValor->as_string().empty()) nombre = std::string(nombreValor->as_string());
    if (d.hayHermana(madre.valor, radicado.valor, nombre, id)) return duplicado(nombre);
    CarpetaFirma& movida = d.carpetas.at(id);
    movida.parentId = madre.valor;
    movida.nombre = nombre;
    // Passing true also clears the expedient of the whole branch when it moves to the user's tree.
    sellarRama(d, id, radicado.valor, true);
    return json(200, object{{"success", true}, {"carpeta", rutas::carpeta(d, movida)}});
  });
}

}  // namespace

void registrarRutasCambios(const Registrar& registrar, Firma& firma) {
  // Answers only the routes below and gives nothing for any other request.
  registrar([&firma](const SolicitudGrabada& s) -> std::optional<Respuesta> {
    const std::string& r = s.ruta;
    const std::string& m = s.metodo;
    if (m == "POST" && r == "/api/drive/sync/carpeta") return crearCarpeta(firma, s);
    using Accion = Respuesta (*)(Firma&, Id, const SolicitudGrabada&);
    struct Ruta {
      const char* metodo;
      const char* patron;
      Accion accion;
      const char* codigo;
    };
    static const Ruta kRutas[] = {
        {"PATCH", "/api/drive/sync/doc/*/renombrar", renombrarDocumento, "noEncontrado"},
        {"PUT", "/api/drive/sync/doc/*/mover", moverDocumento, "noEncontrado"},
        {"PATCH", "/api/drive/sync/carpeta/*/renombrar", renombrarCarpeta, "carpetaDesconocida"},
        {"POST", "/api/drive/sync/carpeta/*/mover", moverCarpeta, "carpetaDesconocida"},
    };
    for (const auto& ruta : kRutas) {
      if (m != ruta.metodo) continue;
      if (const auto p = rutas::casar(r, ruta.patron)) {
        // Each pattern has a single "*", one path segment, whose text is the id handed to the
        // action.
        const auto id = entero(p->at(0));
        // An id that is not an integer, as in doc/abc/mover, gets the route's own not-found code.
        if (!id) return rechazo(404, ruta.codigo, "no existe");
        return ruta.accion(firma, *id, s);
      }
    }
    return std::nullopt;
  });
}

}  // namespace quorvia::pruebas
