// The only way the system talks to the service: an immutable value holding the
// base URL and the authorization header, built afresh from the stored session
// wherever an operation needs the service. It forms every request the same
// way and turns the HTTP status into success or an ApiError.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Compartido/ApiError.h"
#include "Compartido/Modelos.h"
#include "Compartido/Ritmo429.h"
#include "Compartido/Sistema.h"
#include "plataforma/http.h"
#include "plataforma/url.h"

namespace quorvia {

// A request body: its media type and, unless the transport streams it from a file, its bytes.
struct CuerpoSolicitud {
  std::string tipo;
  std::string bytes;
};

class ApiCliente {
 public:
  static constexpr const char* kCabeceraVersion = "X-OrvelDrive-Version";
  static constexpr const char* kVersionContrato = "2.3.3";
  static constexpr std::chrono::seconds kLimite{60};
  static constexpr const char* kTipoJson = "application/json";
  static constexpr const char* kTipoBinario = "application/octet-stream";

  // From the stored session; throws ApiError::sinSesion when it is incomplete,
  // and the platform's failure when the session's settings cannot be read now
  // (a reason to try again, not a session gone).
  ApiCliente();
  // From the stored session, with the gate and transport given (tests build private ones).
  ApiCliente(Compuerta429& compuerta, plataforma::TransporteHttp& transporte);
  ApiCliente(plataforma::Url base, std::string cabeceraBasic, Compuerta429& compuerta,
             plataforma::TransporteHttp& transporte);

  const plataforma::Url& base() const { return base_; }
  const std::string& cabeceraBasic() const { return cabeceraBasic_; }
  Compuerta429& compuerta() const { return *compuerta_; }
  plataforma::TransporteHttp& transporte() const { return *transporte_; }

  // "Basic " + Base64 of the UTF-8 bytes of e-mail, ":" and password.
  static std::string cabeceraPara(std::string_view correo, std::string_view clave);

  // A request to `ruta` (relative, never starting with "/") with the query items
  // in order (none when empty), the common headers in their order, and the
  // operation's own headers last.
  plataforma::SolicitudHttp solicitud(std::string metodo, std::string_view ruta,
                                      const plataforma::ElementosConsulta& consulta = {},
                                      std::optional<CuerpoSolicitud> cuerpo = std::nullopt,
                                      const plataforma::Cabeceras& adicionales = {}) const;

  // Body bytes of a 2xx answer; any other status is ApiError::http.
  std::string ejecutar(const plataforma::SolicitudHttp& solicitud) const;
  // The same, but a refusal status becomes ApiError::rechazo with the body's reason.
  std::string ejecutarConRechazo(const plataforma::SolicitudHttp& solicitud) const;

  // --- Reading ---
  RespuestaListado listado(const std::optional<std::string>& cursor) const;
  RespuestaArbol arbol(const std::optional<std::string>& sistema, Entero offset) const;
  // Every page of the tree, while pages say there are more and are not empty.
  std::vector<ExpedienteSync> arbolCompleto(const std::optional<std::string>& sistema) const;
  RespuestaDocumentos documentos(Entero deExpediente) const;
  RespuestaDocumentos misDocumentos() const;
  DocumentoSync documento(Entero id) const;
  RespuestaCompartidas compartidas() const;
  RespuestaCompartida compartida(Entero id, const std::string& ruta, Entero offset) const;
  std::vector<DocumentoSync> documentosDeCompartida(Entero id, const std::string& ruta) const;
  // Sends the pending reconciliation report, if any, in "X-OrvelDrive-Reconciliado".
  RespuestaCambios cambios(const std::string& desde, const std::vector<Sistema>& sistemas,
                           bool incluirPersonales) const;
  // The long poll (70-second limit).
  RespuestaEspera esperar(Entero desde) const;

  // --- Content transfer ---
  // Each transfer reports the bytes it moves to `avance` when one is given
  // (received for the download, sent for the uploads).
  using Avance = std::shared_ptr<plataforma::ReceptorAvance>;
  // Told while the document's bytes land in the temporary file: that file
  // (moved to `a` once whole: the same file under its final name), the bytes
  // of it from the start that are final, and the length the answer announced
  // (-1 when none). Only the body of a successful answer is reported; the
  // call comes on the transferring thread, before the file is moved.
  using Parcial = std::function<void(const std::filesystem::path& archivo, std::int64_t bytes,
                                     std::int64_t total)>;
  // Downloads into a temporary file beside `a`, then moves it into place.
  void descargar(Entero documentoId, const std::string& nombre, const std::filesystem::path& a,
                 Avance avance = nullptr, Parcial parcial = nullptr) const;
  void subirEdicion(Entero documentoId, const std::string& nombre,
                    const std::filesystem::path& contenido,
                    const std::optional<std::string>& mimeType, Avance avance = nullptr) const;
  // The raw answer body.
  std::string subirNuevo(const std::string& nombre, std::optional<Entero> radicado,
                         const std::filesystem::path& contenido,
                         const std::optional<std::string>& mimeType, Avance avance = nullptr) const;
  struct Md5YCabecera {
    std::string md5Base64;
    std::string cabeceraBase64;
    bool anotado = false;  // the digest its writer noted on the file, not read from it
  };
  // The digest noted on the file when it still names it; otherwise read from it.
  static Md5YCabecera md5YCabecera(const std::filesystem::path& de, std::size_t cabeceraBytes);
  SubidaIniciada iniciarSubida(const std::string& nombre, std::optional<Entero> radicado,
                               const std::filesystem::path& contenido, const Md5YCabecera& resumen,
                               const std::optional<std::string>& mimeType,
                               const std::string& claveIdempotencia) const;
  // To the storage: exactly the given headers, not gated, 3600-second limit.
  void putDirecto(const std::string& url, const MapaTextos& headers,
                  const std::filesystem::path& archivo, Avance avance = nullptr) const;
  Entero confirmarSubida(Entero id) const;
  // Never fails.
  void cancelarSubida(Entero id) const noexcept;
  // `carpetaDestino` is the server folder the new document is moved into
  // afterwards (none for the top level of its place): copies of one file into
  // two folders are two uploads, not one. `creacion` names this creation, the
  // same for every attempt of it and another for the next one (the system's
  // identifier of the item being created): the same file created again after
  // the first was moved on is a new document, not the first one back.
  Entero subirNuevoDirecto(const std::string& nombre, std::optional<Entero> radicado,
                           const std::filesystem::path& contenido,
                           const std::optional<std::string>& mimeType,
                           std::optional<Entero> carpetaDestino, std::string_view creacion,
                           Avance avance = nullptr) const;
  // `versionBase` is the content version of the document the edit was made
  // on: the same for every attempt of the edit, another for the next edit, so
  // contents put back as they were (with their old time) are still sent.
  void subirEdicionDirecta(Entero documentoId, const std::filesystem::path& contenido,
                           const std::optional<std::string>& mimeType,
                           std::string_view versionBase, Avance avance = nullptr) const;

  // --- Changes ---
  CarpetaSync crearCarpeta(const std::string& nombre, std::optional<Entero> radicado,
                           std::optional<Entero> parentId) const;
  void renombrar(Entero documentoId, const std::string& nombre) const;
  void mover(Entero documentoId, std::optional<Entero> aCarpeta) const;
  void renombrarCarpeta(Entero carpetaId, const std::string& nombre) const;
  void moverCarpeta(Entero carpetaId, const std::string& cuerpo) const;

  // The gated send with this client's gate.
  template <typename Carga>
  std::pair<Carga, plataforma::RespuestaHttp> enviar(
      const plataforma::SolicitudHttp& solicitud,
      const std::function<plataforma::ResultadoHttp<Carga>()>& transporte) const {
    return quorvia::enviar<Carga>(*compuerta_, solicitud, transporte);
  }

  static bool esEstadoDeRechazo(long status);

 private:
  std::pair<std::string, plataforma::RespuestaHttp> enviarDatos(
      const plataforma::SolicitudHttp& solicitud) const;
  // The body of a 2xx answer; ApiError::http otherwise.
  static std::string exigirExito(std::pair<std::string, plataforma::RespuestaHttp> enviado);

  plataforma::Url base_;
  std::string cabeceraBasic_;
  Compuerta429* compuerta_;
  plataforma::TransporteHttp* transporte_;
};

// A refusal read from an answer's body: "code" as the code, "message" (or,
// when that is not text, "error") as the message; anything but a JSON object
// gives neither.
ApiError rechazoDesdeCuerpo(long status, std::string_view cuerpo);

}  // namespace quorvia
