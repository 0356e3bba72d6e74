// Contents in and out: the WebDAV-style download and upload of one document,
// the simple upload, and the direct upload (announce, storage PUT served by
// the double itself, confirm, cancel).
#include <strings.h>

#include <algorithm>
#include <variant>

#include "rutas.h"

namespace quorvia::pruebas {

namespace {

using boost::json::object;
using rutas::consulta;
using rutas::entero;
using rutas::json;
using rutas::rechazo;

// The announcement's `cabeceraBase64` must decode to min(tamano, kBytesCabecera) bytes. A 100-byte
// file needs 100 bytes, and a 20000-byte file needs 8192.
constexpr std::size_t kBytesCabecera = 8192;

// A missing or empty Content-Type header both fall back to application/octet-stream. The result is
// always a non-empty type.
std::string tipoDe(const SolicitudGrabada& s) {
  const auto tipo = s.cabecera("Content-Type");
  return tipo && !tipo->empty() ? *tipo : "application/octet-stream";
}

// The storage speaks XML, as the usual object stores do.
Respuesta errorAlmacen(int estado, std::string_view codigo, std::string_view mensaje) {
  // Callers give a status, a code and a message, which are spliced into a fixed XML envelope. Only
  // literal texts are passed in the calls shown here.
  Respuesta r;
  r.estado = estado;
  r.tipo = "application/xml";
  r.cuerpo = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + std::string(codigo) +
             "</Code><Message>" + std::string(mensaje) + "</Message></Error>";
  return r;
}

// Reads under `firma.leer`, so nothing changes while the document is copied. A document marked
// `eliminado` answers 404 the same way as an id that was never created.
Respuesta descargar(const Firma& firma, Id id) {
  return firma.leer([&](const DatosFirma& d) {
    const auto it = d.documentos.find(id);
    if (it == d.documentos.end() || it->second.eliminado) {
      return rechazo(404, "noEncontrado", "documento desconocido");
    }
    Respuesta r;
    r.cuerpo = it->second.contenido;
    r.tipo = it->second.mimeType;
    // An empty document still says what it is.
    r.cabeceras = {{"Content-Type", it->second.mimeType}};
    return r;
  });
}

// Replaces the contents and the type with the request's body and Content-Type, bumps `version` and
// stamps `updatedAt`. The name is left as it was. It runs under `cambiar`, so the existence check
// and the write are done in one step.
Respuesta subirEdicion(Firma& firma, Id id, const SolicitudGrabada& s) {
  return firma.cambiar([&](DatosFirma& d) {
    const auto it = d.documentos.find(id);
    if (it == d.documentos.end() || it->second.eliminado) {
      return rechazo(404, "noEncontrado", "documento desconocido");
    }
    DocumentoFirma& doc = it->second;
    doc.contenido = s.cuerpo;
    doc.mimeType = tipoDe(s);
    ++doc.version;
    doc.updatedAt = d.sellar();
    return json(200, object{{"success", true}, {"documento", rutas::documento(d, doc)}});
  });
}

// Where a new document goes: an expedient ("radicado") or the user's own documents.
struct Destino {
  // nullopt means the user's own documents; a value is the id of the expedient.
  std::optional<Id> radicado;
};

// Takes its id from `d.siguienteId`, the same counter `iniciar` uses for upload ids, so a document
// and an upload never get the same number. The caller must have checked the destination already.
// Only documents placed in an expedient get the section "documentos".
Respuesta crearDocumento(DatosFirma& d, std::string nombre, std::string contenido, std::string tipo,
                         Destino destino) {
  DocumentoFirma doc;
  doc.id = d.siguienteId++;
  doc.nombre = std::move(nombre);
  doc.contenido = std::move(contenido);
  doc.mimeType = std::move(tipo);
  doc.radicado = destino.radicado;
  if (destino.radicado) doc.seccion = "documentos";
  doc.updatedAt = d.sellar();
  d.documentos[doc.id] = doc;
  return json(200, object{{"success", true}, {"documento", rutas::documento(d, doc)}});
}

// Returns a response only on error. It returns nullopt both when there is no expedient and when
// the expedient exists and is visible. A hidden expedient is reported as unknown.
std::optional<Respuesta> destinoInvalido(const DatosFirma& d, const std::optional<Id>& radicado) {
  if (!radicado) return std::nullopt;
  const auto it = d.expedientes.find(*radicado);
  if (it == d.expedientes.end() || !it->second.visible) {
    return rechazo(404, "expedienteDesconocido", "expediente desconocido");
  }
  return std::nullopt;
}

// Name and destination come from the query string, and the body is stored as is. When `radicado`
// is present it wins and `carpeta` is ignored. Without it, `carpeta` must be exactly "usuario".
// The expedient's existence is checked inside `cambiar`, under the same lock as the creation.
Respuesta subirSimple(Firma& firma, const SolicitudGrabada& s) {
  const auto nombre = consulta(s, "nombre");
  if (!nombre || nombre->empty()) return rechazo(400, "sinNombre", "falta 'nombre'");
  Destino destino;
  if (const auto radicado = consulta(s, "radicado")) {
    destino.radicado = entero(*radicado);
    if (!destino.radicado) return rechazo(400, "radicadoInvalido", "'radicado' no valido");
  } else if (consulta(s, "carpeta") != "usuario") {
    return rechazo(400, "sinDestino", "falta 'radicado' o 'carpeta'");
  }
  return firma.cambiar([&](DatosFirma& d) {
    if (auto error = destinoInvalido(d, destino.radicado)) return std::move(*error);
    return crearDocumento(d, *nombre, s.cuerpo, tipoDe(s), destino);
  });
}

// The announcement's body, checked as the service checks it.
struct Anuncio {
  std::optional<std::string> nombre;
  // Known to be non-negative once `leerAnuncio` accepts it.
  Id tamano = 0;
  std::string contentType;
  // Kept as the text the client sent, not re-encoded, because the storage PUT must echo it byte
  // for byte.
  std::string md5Base64;
  std::string clave;
  std::optional<Id> radicado;
};

// Yields either a filled `Anuncio` or a 422. Checks run in order and the first failure is
// reported. With `nuevo` false, for the edition of an existing document, the name and destination
// are not read at all.
std::variant<Anuncio, Respuesta> leerAnuncio(const SolicitudGrabada& s, bool nuevo) {
  auto invalido = [](std::string_view mensaje) { return rechazo(422, "cuerpoInvalido", mensaje); };
  const auto cuerpo = rutas::objeto(s.cuerpo);
  if (!cuerpo) return invalido("el cuerpo no es un objeto JSON");
  auto texto = [&](const char* clave) -> std::optional<std::string> {
    const auto* v = cuerpo->if_contains(clave);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->as_string());
  };
  Anuncio a;
  const auto* tamano = cuerpo->if_contains("tamano");
  // Only a JSON integer that fits int64 passes. A value such as 5.0, a string or a negative number
  // is rejected.
  if (!tamano || !tamano->is_int64() || tamano->as_int64() < 0) return invalido("'tamano' no valido");
  a.tamano = tamano->as_int64();
  const auto tipo = texto("contentType");
  const auto md5 = texto("md5Base64");
  const auto cabecera = texto("cabeceraBase64");
  const auto clave = texto("claveIdempotencia");
  if (!tipo || tipo->empty()) return invalido("falta 'contentType'");
  const auto digest = md5 ? desdeBase64(*md5) : std::nullopt;
  // The MD5 text must decode to exactly 16 bytes, the size of an MD5 digest.
  if (!digest || digest->size() != 16) return invalido("'md5Base64' no es un MD5 en Base64");
  const auto bytes = cabecera ? desdeBase64(*cabecera) : std::nullopt;
  // Only the decoded length is compared. For tamano 0 the header must be empty.
  if (!bytes || bytes->size() != std::min<std::size_t>(static_cast<std::size_t>(a.tamano), kBytesCabecera)) {
    return invalido("'cabeceraBase64' no son los primeros bytes del archivo");
  }
  if (!clave || clave->empty()) return invalido("falta 'claveIdempotencia'");
  a.contentType = *tipo;
  a.md5Base64 = *md5;
  a.clave = *clave;
  if (nuevo) {
    a.nombre = texto("nombre");
    if (!a.nombre || a.nombre->empty()) return invalido("falta 'nombre'");
    const auto* radicado = cuerpo->if_contains("radicado");
    const auto carpeta = texto("carpeta");
    // Exactly one destination is allowed: an integer `radicado` with no `carpeta`, or `carpeta`
    // "usuario" with no `radicado`. Both, neither, a non-integer `radicado` or any other `carpeta`
    // all fail.
    if (radicado && radicado->is_int64() && !carpeta) {
      a.radicado = radicado->as_int64();
    } else if (!radicado && carpeta == "usuario") {
      a.radicado = std::nullopt;
    } else {
      return invalido("hace falta 'radicado' o 'carpeta' = \"usuario\", y solo uno");
    }
  }
  return a;
}

// The body is parsed outside the lock. Then, under `cambiar`, the target is checked, the
// idempotency key is looked up and a pending upload is stored. `edicionDe` marks the edition of an
// existing document. The answer tells the client where to PUT the bytes and which headers to send.
Respuesta iniciar(Firma& firma, const SolicitudGrabada& s, std::optional<Id> edicionDe,
                  std::uint16_t puerto) {
  auto leido = leerAnuncio(s, !edicionDe);
  if (auto* error = std::get_if<Respuesta>(&leido)) return std::move(*error);
  Anuncio a = std::move(std::get<Anuncio>(leido));
  return firma.cambiar([&](DatosFirma& d) {
    if (edicionDe) {
      const auto it = d.documentos.find(*edicionDe);
      if (it == d.documentos.end() || it->second.eliminado) {
        return rechazo(404, "noEncontrado", "documento desconocido");
      }
    } else if (auto error = destinoInvalido(d, a.radicado)) {
      return std::move(*error);
    }
    // Only keys recorded by `confirmar` short-circuit here. Announcing twice before confirming
    // creates two separate uploads.
    if (const auto hecha = d.clavesConfirmadas.find(a.clave); hecha != d.clavesConfirmadas.end()) {
      return json(200, object{{"success", true},
                              {"yaConfirmada", true},
                              {"documento", object{{"id", hecha->second}}}});
    }
    SubidaFirma subida;
    subida.id = d.siguienteId++;
    subida.clave = a.clave;
    subida.nombre = a.nombre.value_or("");
    subida.tamano = a.tamano;
    subida.contentType = a.contentType;
    subida.md5Base64 = a.md5Base64;
    subida.radicado = a.radicado;
    subida.edicionDe = edicionDe;
    // These are the headers `almacenar` requires the storage PUT to repeat exactly. For upload 7
    // and key "abc", `x-almacen-firma` is the Base64 MD5 of "7|abc".
    subida.cabeceras = {{"Content-Type", a.contentType},
                        {"Content-MD5", a.md5Base64},
                        {"x-almacen-firma", md5Base64De(std::to_string(subida.id) + "|" + a.clave)}};
    object cabeceras;
    for (const auto& [nombre, valor] : subida.cabeceras) cabeceras[nombre] = valor;
    const Id subidaId = subida.id;
    // Built from the request's host without its port, so a subdomain used by the client is kept in
    // the storage URL.
    const std::string url = "https://" + s.anfitrion + ":" + std::to_string(puerto) + "/almacen/" +
                            std::to_string(subidaId);
    // The id and URL are taken before this move, since `subida` is moved-from afterwards.
    d.subidas[subidaId] = std::move(subida);
    return json(200, object{{"success", true},
                            {"subidaId", subidaId},
                            {"url", url},
                            {"headers", std::move(cabeceras)}});
  });
}

// Plays the object store, so errors come back as XML. Checks run in this order: the upload is
// open, there is no Authorization header, the signed headers match, the size matches, then the MD5
// matches. The bytes are held in the upload until `confirmar`, and a second PUT before that
// overwrites them.
Respuesta almacenar(Firma& firma, Id id, const SolicitudGrabada& s) {
  return firma.cambiar([&](DatosFirma& d) {
    const auto it = d.subidas.find(id);
    if (it == d.subidas.end() || it->second.cancelada || it->second.documento) {
      return errorAlmacen(404, "NoSuchUpload", "The specified upload does not exist.");
    }
    SubidaFirma& subida = it->second;
    // This route is exempted from Basic authorization by the double, so any Authorization header
    // here is a second mechanism.
    if (s.cabecera("Authorization")) {
      return errorAlmacen(400, "InvalidArgument", "Only one auth mechanism allowed.");
    }
    for (const auto& [nombre, valor] : subida.cabeceras) {
      // A header that is missing is compared as an empty optional and so does not match.
      if (s.cabecera(nombre) != valor) {
        return errorAlmacen(403, "SignatureDoesNotMatch",
                            "The request signature we calculated does not match the signature you provided.");
      }
    }
    // Compared only after the headers. A body of the wrong length fails here before its MD5 is
    // computed.
    if (static_cast<Id>(s.cuerpo.size()) != subida.tamano) {
      return errorAlmacen(400, "IncompleteBody", "You did not provide the number of bytes announced.");
    }
    if (md5Base64De(s.cuerpo) != subida.md5Base64) {
      return errorAlmacen(403, "BadDigest", "The Content-MD5 you specified did not match what we received.");
    }
    subida.contenido = s.cuerpo;
    Respuesta r;
    r.cabeceras = {{"ETag", "\"" + subida.md5Base64 + "\""}};
    return r;
  });
}

// Idempotent: a confirmed upload answers again with only its document id. Requires the bytes from
// `almacenar`. Records the key in `clavesConfirmadas` so a later `iniciar` with that key
// short-circuits.
Respuesta confirmar(Firma& firma, Id id) {
  return firma.cambiar([&](DatosFirma& d) {
    const auto it = d.subidas.find(id);
    if (it == d.subidas.end() || it->second.cancelada) {
      return rechazo(404, "subidaDesconocida", "la subida no existe o fue cancelada");
    }
    SubidaFirma& subida = it->second;
    if (subida.documento) {
      return json(200, object{{"success", true}, {"documento", object{{"id", *subida.documento}}}});
    }
    if (!subida.contenido) return rechazo(422, "sinContenido", "el almacenamiento no recibio el archivo");
    Id documento = 0;
    if (subida.edicionDe) {
      const auto doc = d.documentos.find(*subida.edicionDe);
      // The target may have been deleted since the announcement. In that case the upload stays
      // open and unconfirmed.
      if (doc == d.documentos.end() || doc->second.eliminado) {
        return rechazo(404, "noEncontrado", "documento desconocido");
      }
      doc->second.contenido = std::move(*subida.contenido);
      doc->second.mimeType = subida.contentType;
      ++doc->second.version;
      doc->second.updatedAt = d.sellar();
      documento = doc->first;
    } else {
      DocumentoFirma doc;
      doc.id = documento = d.siguienteId++;
      doc.nombre = subida.nombre;
      doc.contenido = std::move(*subida.contenido);
      doc.mimeType = subida.contentType;
      doc.radicado = subida.radicado;
      if (subida.radicado) doc.seccion = "documentos";
      doc.updatedAt = d.sellar();
      d.documentos[doc.id] = std::move(doc);
    }
    subida.documento = documento;
    // The contents were moved out above, and this also disengages the optional. Together with
    // `documento` being set, a later storage PUT then gets 404.
    subida.contenido.reset();
    d.clavesConfirmadas[subida.clave] = documento;
    return json(200, object{{"success", true},
                            {"documento", rutas::documento(d, d.documentos.at(documento))}});
  });
}

// Cancelling twice answers 200 both times. Only a confirmed upload refuses, with 409, and the
// bytes received so far are dropped.
Respuesta cancelar(Firma& firma, Id id) {
  return firma.cambiar([&](DatosFirma& d) {
    const auto it = d.subidas.find(id);
    if (it == d.subidas.end()) return rechazo(404, "subidaDesconocida", "la subida no existe");
    if (it->second.documento) return rechazo(409, "yaConfirmada", "la subida ya fue confirmada");
    it->second.cancelada = true;
    it->second.contenido.reset();
    return json(200, object{{"success", true}});
  });
}

}  // namespace

// Registers one handler for all these routes. It returns nullopt for any request it does not own,
// so the next registered handler gets a turn. `puerto` is only used to build storage URLs.
void registrarRutasTransferencia(const Registrar& registrar, Firma& firma, std::uint16_t puerto) {
  registrar([&firma, puerto](const SolicitudGrabada& s) -> std::optional<Respuesta> {
    const std::string& r = s.ruta;
    const std::string& m = s.metodo;
    // The last part of the path is the document's name, which is not checked: a
    // name may hold "/", and the document may have been renamed meanwhile.
    constexpr std::string_view kWebdav = "/api/drive/webdav/doc/";
    if (r.starts_with(kWebdav) && (m == "GET" || m == "PUT")) {
      // For "/api/drive/webdav/doc/12/a/b.txt" the rest is "12/a/b.txt", so the id is 12 and
      // "a/b.txt" is ignored.
      const std::string_view resto = std::string_view(r).substr(kWebdav.size());
      const auto barra = resto.find('/');
      const auto id = barra == std::string_view::npos ? std::nullopt : entero(resto.substr(0, barra));
      // "12" with no slash, "12/" with an empty name, or a non-numeric id all answer 404.
      if (!id || barra + 1 == resto.size()) return rechazo(404, "noEncontrado", "documento desconocido");
      return m == "GET" ? descargar(firma, *id) : subirEdicion(firma, *id, s);
    }
    // Any other PUT is left to later handlers, including one to /almacen/ whose id is not a
    // number.
    if (m == "PUT") {
      if (const auto p = rutas::casar(r, "/almacen/*")) {
        if (const auto id = entero(p->at(0))) return almacenar(firma, *id, s);
      }
      return std::nullopt;
    }
    if (m == "POST" && r == "/api/drive/sync/subir") return subirSimple(firma, s);
    if (m == "POST" && r == "/api/drive/sync/subir/iniciar") return iniciar(firma, s, std::nullopt, puerto);
    // The exact "/iniciar" path is tested first. The patterns below are also filtered by method.
    if (const auto p = rutas::casar(r, "/api/drive/sync/subir/edicion/*/iniciar"); p && m == "POST") {
      const auto id = entero(p->at(0));
      if (!id) return rechazo(404, "noEncontrado", "documento desconocido");
      return iniciar(firma, s, *id, puerto);
    }
    if (const auto p = rutas::casar(r, "/api/drive/sync/subir/*/confirmar"); p && m == "POST") {
      const auto id = entero(p->at(0));
      if (!id) return rechazo(404, "subidaDesconocida", "la subida no existe");
      return confirmar(firma, *id);
    }
    if (const auto p = rutas::casar(r, "/api/drive/sync/subir/*"); p && m == "DELETE") {
      const auto id = entero(p->at(0));
      if (!id) return rechazo(404, "subidaDesconocida", "la subida no existe");
      return cancelar(firma, *id);
    }
    return std::nullopt;
  });
}

}  // namespace quorvia::pruebas
