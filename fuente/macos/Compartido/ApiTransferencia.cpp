// Moving file contents between the service and local files: the gated
// download, the simple uploads and the direct upload to the storage.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "Compartido/ApiCliente.h"
#include "plataforma/cripto.h"
#include "plataforma/error_plataforma.h"
#include "plataforma/resumen_anotado.h"
#include "plataforma/utf8.h"

namespace quorvia {

namespace fs = std::filesystem;

namespace {

// Reads of the digest pass: small enough that each one is still in the
// processor's cache when the digest runs over it (an 8 MiB buffer is not), and
// far below the 8 MiB the pass may hold.
constexpr std::size_t kTrozoResumen = 256 * 1024;
constexpr std::size_t kBytesCabecera = 8192;
constexpr const char* kRechazoAlmacen = "El almacenamiento rechazó el archivo";

struct DocumentoConfirmado {
  DocumentoIdRespuesta documento;
};

struct DatosArchivo {
  Entero tamano = 0;
  Entero modificado = 0;  // seconds since 1970, cut toward zero
};

DatosArchivo datosDe(const fs::path& archivo) {
  struct stat estado {};
  if (::stat(archivo.c_str(), &estado) != 0) {
    throw plataforma::errorPosix(errno, "no se pudo examinar " + archivo.string());
  }
  Entero segundos = estado.st_mtim.tv_sec;
  if (segundos < 0 && estado.st_mtim.tv_nsec > 0) ++segundos;
  return {static_cast<Entero>(estado.st_size), segundos};
}

std::string tipoDe(const std::optional<std::string>& mimeType) {
  return mimeType && !mimeType->empty() ? *mimeType : ApiCliente::kTipoBinario;
}

// The storage's error code: what follows "<Code>", at most 40 characters, cut before "<".
std::optional<std::string> codigoDeAlmacen(const std::string& cuerpo) {
  if (!plataforma::esUtf8Valido(cuerpo)) return std::nullopt;
  const auto inicio = cuerpo.find("<Code>");
  if (inicio == std::string::npos) return std::nullopt;
  std::size_t fin = inicio + 6;
  for (int caracteres = 0; fin < cuerpo.size() && caracteres < 40; ++caracteres) {
    fin += plataforma::leerPuntoUtf8(cuerpo, fin).largo;
  }
  const std::string codigo = cuerpo.substr(inicio + 6, fin - inicio - 6);
  return codigo.substr(0, codigo.find('<'));
}

// The announcement's common keys: what the service checks the stored bytes against.
boost::json::object cuerpoAnuncio(const DatosArchivo& datos, const ApiCliente::Md5YCabecera& resumen,
                                  const std::optional<std::string>& mimeType,
                                  const std::string& claveIdempotencia) {
  return {{"tamano", datos.tamano},
          {"contentType", tipoDe(mimeType)},
          {"md5Base64", resumen.md5Base64},
          {"cabeceraBase64", resumen.cabeceraBase64},
          {"claveIdempotencia", claveIdempotencia}};
}

// A free name beside `destino` for the download in progress.
fs::path temporalJunto(const fs::path& destino) {
  const fs::path dir = destino.has_parent_path() ? destino.parent_path() : fs::path(".");
  std::string plantilla = (dir / ("." + destino.filename().string() + ".descarga-XXXXXX")).string();
  const int fd = ::mkstemp(plantilla.data());
  if (fd < 0) throw plataforma::errorPosix(errno, "no se pudo crear un temporal en " + dir.string());
  ::close(fd);
  return plantilla;
}

// The document's own address: the name is one segment whatever it holds ("/",
// "..", "."), so a name never sends the request to another endpoint.
std::string urlDocumento(const plataforma::Url& base, Entero documentoId, const std::string& nombre) {
  return base.conRuta("api/drive/webdav/doc/" + std::to_string(documentoId)).conSegmento(nombre).texto();
}

template <typename Subida>
auto cancelandoSiRechazo(const ApiCliente& api, Entero subidaId, Subida subida) {
  try {
    return subida();
  } catch (const ApiError& e) {
    if (e.caso() == ApiError::Caso::rechazo) api.cancelarSubida(subidaId);
    throw;
  }
}

// An upload announced with the digest its writer noted that did not go
// through may have been refused for that digest: the next attempt reads the file.
template <typename Subida>
auto olvidandoSiFalla(const fs::path& contenido, const ApiCliente::Md5YCabecera& resumen,
                      Subida subida) {
  try {
    return subida();
  } catch (...) {
    if (resumen.anotado) plataforma::olvidarResumen(contenido);
    throw;
  }
}

}  // namespace

}  // namespace quorvia

namespace quorvia::json {
QUORVIA_CAMPOS(DocumentoConfirmado, requerido("documento", &DocumentoConfirmado::documento));
}  // namespace quorvia::json

namespace quorvia {

void ApiCliente::descargar(Entero documentoId, const std::string& nombre, const fs::path& a,
                           Avance avance, Parcial parcial) const {
  auto s = solicitud("GET", {});
  s.url = urlDocumento(base_, documentoId, nombre);
  s.avance = std::move(avance);
  const fs::path temporal = temporalJunto(a);
  if (parcial) {
    // The body of a refusal or of a 429 that is tried again is not the
    // document: only a successful answer's bytes are its first bytes.
    s.alEscribir = [&parcial, &temporal](long estado, std::int64_t bytes, std::int64_t total) {
      if (estado >= 200 && estado <= 299) parcial(temporal, bytes, total);
    };
  }
  try {
    const auto [archivo, respuesta] = enviar<fs::path>(
        s, [&] { return transporte_->descargar(s, temporal); });
    if (respuesta.estado < 200 || respuesta.estado > 299) throw ApiError::http(respuesta.estado);
    std::error_code ignorado;
    fs::remove(a, ignorado);
    fs::rename(archivo, a);
  } catch (const fs::filesystem_error& e) {
    std::error_code ignorado;
    fs::remove(temporal, ignorado);
    throw plataforma::errorPosix(e.code().value(), "no se pudo poner la descarga en " + a.string());
  } catch (...) {
    std::error_code ignorado;
    fs::remove(temporal, ignorado);
    throw;
  }
}

void ApiCliente::subirEdicion(Entero documentoId, const std::string& nombre, const fs::path& contenido,
                              const std::optional<std::string>& mimeType, Avance avance) const {
  auto s = solicitud("PUT", {}, {}, CuerpoSolicitud{tipoDe(mimeType), ""});
  s.url = urlDocumento(base_, documentoId, nombre);
  s.avance = std::move(avance);
  exigirExito(enviar<std::string>(s, [&] { return transporte_->subir(s, contenido); }));
}

std::string ApiCliente::subirNuevo(const std::string& nombre, std::optional<Entero> radicado,
                                   const fs::path& contenido,
                                   const std::optional<std::string>& mimeType,
                                   Avance avance) const {
  plataforma::ElementosConsulta consulta{{"nombre", nombre}};
  if (radicado) {
    consulta.emplace_back("radicado", std::to_string(*radicado));
  } else {
    consulta.emplace_back("carpeta", "usuario");
  }
  auto s = solicitud("POST", "api/drive/sync/subir", consulta, CuerpoSolicitud{tipoDe(mimeType), ""});
  s.avance = std::move(avance);
  return exigirExito(enviar<std::string>(s, [&] { return transporte_->subir(s, contenido); }));
}

ApiCliente::Md5YCabecera ApiCliente::md5YCabecera(const fs::path& de, std::size_t cabeceraBytes) {
  const int fd = ::open(de.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw plataforma::errorPosix(errno, "no se pudo abrir " + de.string());
  const std::unique_ptr<const int, void (*)(const int*)> cerrar(&fd, [](const int* f) { ::close(*f); });
  // The digest its writer noted as the bytes went by, while the file is still
  // the one it was noted on: only the first bytes are read.
  if (const auto anotado = plataforma::resumenAnotado(fd)) {
    std::string cabecera(cabeceraBytes, '\0');
    std::size_t leidos = 0;
    while (leidos < cabecera.size()) {
      const ssize_t n = ::pread(fd, cabecera.data() + leidos, cabecera.size() - leidos,
                                static_cast<off_t>(leidos));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw plataforma::errorPosix(errno, "no se pudo leer " + de.string());
      if (n == 0) break;
      leidos += static_cast<std::size_t>(n);
    }
    cabecera.resize(leidos);
    return {plataforma::base64(std::string_view(reinterpret_cast<const char*>(anotado->data()),
                                                anotado->size())),
            plataforma::base64(cabecera), true};
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  plataforma::Md5Incremental md5;
  std::string cabecera;
  std::string trozo(kTrozoResumen, '\0');
  for (;;) {
    const ssize_t leidos = ::read(fd, trozo.data(), trozo.size());
    if (leidos < 0) {
      if (errno == EINTR) continue;
      throw plataforma::errorPosix(errno, "no se pudo leer " + de.string());
    }
    if (leidos == 0) break;
    const std::string_view parte(trozo.data(), static_cast<std::size_t>(leidos));
    if (cabecera.size() < cabeceraBytes) {
      cabecera.append(parte.substr(0, cabeceraBytes - cabecera.size()));
    }
    md5.actualizar(parte);
  }
  const auto digest = md5.finalizar();
  return {plataforma::base64(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())),
          plataforma::base64(cabecera)};
}

SubidaIniciada ApiCliente::iniciarSubida(const std::string& nombre, std::optional<Entero> radicado,
                                         const fs::path& contenido, const Md5YCabecera& resumen,
                                         const std::optional<std::string>& mimeType,
                                         const std::string& claveIdempotencia) const {
  const auto datos = datosDe(contenido);
  boost::json::object cuerpo = cuerpoAnuncio(datos, resumen, mimeType, claveIdempotencia);
  cuerpo["nombre"] = nombre;
  if (radicado) {
    cuerpo["radicado"] = *radicado;
  } else {
    cuerpo["carpeta"] = "usuario";
  }
  return json::decodificar<SubidaIniciada>(ejecutarConRechazo(solicitud(
      "POST", "api/drive/sync/subir/iniciar", {}, CuerpoSolicitud{kTipoJson, boost::json::serialize(cuerpo)})));
}

void ApiCliente::putDirecto(const std::string& url, const MapaTextos& headers,
                            const fs::path& archivo, Avance avance) const {
  // The storage is reached over HTTP(S) only: any other scheme is an answer we cannot use.
  const auto destino = plataforma::Url::analizar(url);
  if (!destino || (strcasecmp(destino->esquema().c_str(), "https") != 0 &&
                   strcasecmp(destino->esquema().c_str(), "http") != 0)) {
    throw ApiError::respuestaInvalida();
  }
  plataforma::SolicitudHttp s;
  s.metodo = "PUT";
  s.url = url;
  s.limite = std::chrono::seconds(3600);
  s.cabeceras.assign(headers.begin(), headers.end());
  s.avance = std::move(avance);
  // The storage is not the service: no gate, no authorization, no version header.
  const auto resultado = transporte_->subir(s, archivo);
  if (!resultado.respuesta) throw ApiError::respuestaInvalida();
  const long estado = resultado.respuesta->estado;
  if (estado >= 200 && estado <= 299) return;
  if (estado == 400 || estado == 403) {
    throw ApiError::rechazo(estado, codigoDeAlmacen(resultado.carga), kRechazoAlmacen);
  }
  throw ApiError::http(estado);
}

Entero ApiCliente::confirmarSubida(Entero id) const {
  return json::decodificar<DocumentoConfirmado>(
             ejecutarConRechazo(solicitud("POST", "api/drive/sync/subir/" + std::to_string(id) + "/confirmar",
                                          {}, CuerpoSolicitud{kTipoJson, "{}"})))
      .documento.id;
}

void ApiCliente::cancelarSubida(Entero id) const noexcept {
  try {
    ejecutar(solicitud("DELETE", "api/drive/sync/subir/" + std::to_string(id)));
  } catch (...) {
    // A cancellation that fails leaves the announced upload to expire on the service.
  }
}

Entero ApiCliente::subirNuevoDirecto(const std::string& nombre, std::optional<Entero> radicado,
                                     const fs::path& contenido,
                                     const std::optional<std::string>& mimeType,
                                     std::optional<Entero> carpetaDestino,
                                     std::string_view creacion, Avance avance) const {
  const auto datos = datosDe(contenido);
  const auto resumen = md5YCabecera(contenido, kBytesCabecera);
  // The key names where the document ends up, folder included: the same file
  // copied into two folders of one expedient is two documents, and must not
  // be taken for an upload the service already confirmed. The digest tells
  // apart two files of one name and size, and the creation tells a retry
  // from the same file created anew. The modification time stays out: a
  // user may set it (`touch`, `cp -p`) between an attempt whose answer was
  // lost and the next one, which must still be known as the same creation,
  // or the service keeps two documents. Only the name can hold ":" (the
  // creation goes in Base64), and it sits between fields that cannot, so no
  // two keys read alike.
  const std::string clave = "mac:" + std::to_string(radicado.value_or(0)) + ":" +
                            std::to_string(carpetaDestino.value_or(0)) + ":" + nombre + ":" +
                            std::to_string(datos.tamano) + ":" + resumen.md5Base64 + ":" +
                            plataforma::base64(creacion);
  return olvidandoSiFalla(contenido, resumen, [&] {
    const auto s = iniciarSubida(nombre, radicado, contenido, resumen, mimeType, clave);
    if (s.yaConfirmada == true && s.documento) return s.documento->id;
    if (!s.subidaId || !s.url || !s.headers) throw ApiError::respuestaInvalida();
    return cancelandoSiRechazo(*this, *s.subidaId, [&] {
      putDirecto(*s.url, *s.headers, contenido, avance);
      return confirmarSubida(*s.subidaId);
    });
  });
}

void ApiCliente::subirEdicionDirecta(Entero documentoId, const fs::path& contenido,
                                     const std::optional<std::string>& mimeType,
                                     std::string_view versionBase, Avance avance) const {
  const auto datos = datosDe(contenido);
  const auto resumen = md5YCabecera(contenido, kBytesCabecera);
  // Whole seconds and the size do not tell two quick saves apart: the digest
  // of the content does, so a second save is never taken for the first. Nor
  // do the bytes alone tell an edit from an earlier one put back with its old
  // time (A, then B, then A again): the version the edit was made on does.
  // It is opaque text from the system, so it goes in Base64.
  const std::string clave = "mac-ed:" + std::to_string(documentoId) + ":" + std::to_string(datos.tamano) +
                            ":" + std::to_string(datos.modificado) + ":" + resumen.md5Base64 + ":" +
                            plataforma::base64(versionBase);
  const boost::json::object cuerpo = cuerpoAnuncio(datos, resumen, mimeType, clave);
  olvidandoSiFalla(contenido, resumen, [&] {
    const auto s = json::decodificar<SubidaIniciada>(ejecutarConRechazo(
        solicitud("POST", "api/drive/sync/subir/edicion/" + std::to_string(documentoId) + "/iniciar",
                  {}, CuerpoSolicitud{kTipoJson, boost::json::serialize(cuerpo)})));
    if (s.yaConfirmada == true) return;
    if (!s.subidaId || !s.url || !s.headers) throw ApiError::respuestaInvalida();
    cancelandoSiRechazo(*this, *s.subidaId, [&] {
      putDirecto(*s.url, *s.headers, contenido, avance);
      confirmarSubida(*s.subidaId);
    });
  });
}

}  // namespace quorvia
