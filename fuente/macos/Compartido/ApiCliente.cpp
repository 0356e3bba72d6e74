/*
 * Builds the service's requests and turns their answers into body bytes or an ApiError. The first
 * two constructors read the base URL and the credentials from the stored Sesion and throw
 * ApiError::sinSesion when any is missing; the third takes them as given. solicitud composes the
 * URL, limit and headers, enviarDatos sends through this client's Compuerta429 gate, and then
 * ejecutar accepts only 2xx. ejecutarConRechazo also turns a fixed set of refusal statuses into
 * ApiError::rechazo, with the reason parsed from the JSON body by rechazoDesdeCuerpo.
 */
#include "Compartido/ApiCliente.h"

#include <boost/json.hpp>

#include "Compartido/Sesion.h"
#include "plataforma/cripto.h"

namespace quorvia {

namespace {

// A session without a base URL is treated like no session at all.
plataforma::Url baseDeSesion() {
  auto base = Sesion::urlBase();
  if (!base) throw ApiError::sinSesion();
  return *base;
}

// Both the e-mail and the stored key are required; either one missing throws sinSesion.
std::string cabeceraDeSesion() {
  const auto correo = Sesion::correo();
  if (!correo) throw ApiError::sinSesion();
  const auto clave = Sesion::leerClave();
  if (!clave) throw ApiError::sinSesion();
  return ApiCliente::cabeceraPara(*correo, *clave);
}

// A missing key or a non-string value both give nullopt: {"message": 5} yields no message, so
// rechazoDesdeCuerpo falls back to "error".
std::optional<std::string> textoDe(const boost::json::object& objeto, std::string_view clave) {
  const auto* valor = objeto.if_contains(clave);
  if (valor == nullptr || !valor->is_string()) return std::nullopt;
  return std::string(valor->as_string());
}

}  // namespace

ApiCliente::ApiCliente()
    : ApiCliente(Compuerta429::compartida(), plataforma::TransporteHttp::compartido()) {}

// Members initialise in declaration order, so a missing base URL throws before the key is read.
ApiCliente::ApiCliente(Compuerta429& compuerta, plataforma::TransporteHttp& transporte)
    : base_(baseDeSesion()),
      cabeceraBasic_(cabeceraDeSesion()),
      compuerta_(&compuerta),
      transporte_(&transporte) {}

ApiCliente::ApiCliente(plataforma::Url base, std::string cabeceraBasic, Compuerta429& compuerta,
                       plataforma::TransporteHttp& transporte)
    : base_(std::move(base)),
      cabeceraBasic_(std::move(cabeceraBasic)),
      compuerta_(&compuerta),
      transporte_(&transporte) {}

// For example, "a@b" and "x" give "Basic " followed by the Base64 of "a@b:x".
std::string ApiCliente::cabeceraPara(std::string_view correo, std::string_view clave) {
  std::string credencial(correo);
  credencial += ':';
  credencial += clave;
  return "Basic " + plataforma::base64(credencial);
}

plataforma::SolicitudHttp ApiCliente::solicitud(std::string metodo, std::string_view ruta,
                                                const plataforma::ElementosConsulta& consulta,
                                                std::optional<CuerpoSolicitud> cuerpo,
                                                const plataforma::Cabeceras& adicionales) const {
  plataforma::SolicitudHttp s;
  s.metodo = std::move(metodo);
  s.url = base_.conRuta(ruta).conConsulta(consulta).texto();
  s.limite = kLimite;
  s.cabeceras.emplace_back("Authorization", cabeceraBasic_);
  s.cabeceras.emplace_back(kCabeceraVersion, kVersionContrato);
  // A body passed with GET or DELETE is dropped. An empty media type falls back to
  // application/octet-stream.
  if (cuerpo && s.metodo != "GET" && s.metodo != "DELETE") {
    s.cabeceras.emplace_back("Content-Type", cuerpo->tipo.empty() ? kTipoBinario : cuerpo->tipo);
    s.cuerpo = std::move(cuerpo->bytes);
  }
  // The operation's own headers go after Authorization and the version header.
  s.cabeceras.insert(s.cabeceras.end(), adicionales.begin(), adicionales.end());
  return s;
}

std::pair<std::string, plataforma::RespuestaHttp> ApiCliente::enviarDatos(
    const plataforma::SolicitudHttp& solicitud) const {
  return enviar<std::string>(solicitud, [&] { return transporte_->datos(solicitud); });
}

std::string ApiCliente::exigirExito(std::pair<std::string, plataforma::RespuestaHttp> enviado) {
  // The range is inclusive: 204 passes with its empty body, and 304 throws http(304).
  if (enviado.second.estado < 200 || enviado.second.estado > 299) {
    throw ApiError::http(enviado.second.estado);
  }
  return std::move(enviado.first);
}

std::string ApiCliente::ejecutar(const plataforma::SolicitudHttp& solicitud) const {
  return exigirExito(enviarDatos(solicitud));
}

std::string ApiCliente::ejecutarConRechazo(const plataforma::SolicitudHttp& solicitud) const {
  auto [cuerpo, respuesta] = enviarDatos(solicitud);
  if (respuesta.estado >= 200 && respuesta.estado <= 299) return std::move(cuerpo);
  // Any other failure status, such as 409 or 500, stays a plain ApiError::http.
  if (esEstadoDeRechazo(respuesta.estado)) throw rechazoDesdeCuerpo(respuesta.estado, cuerpo);
  throw ApiError::http(respuesta.estado);
}

bool ApiCliente::esEstadoDeRechazo(long status) {
  switch (status) {
    case 400:
    case 403:
    case 404:
    case 413:
    case 422:
    case 507:
      return true;
    default:
      return false;
  }
}

ApiError rechazoDesdeCuerpo(long status, std::string_view cuerpo) {
  boost::system::error_code error;
  const boost::json::value valor = boost::json::parse(cuerpo, error);
  // An unparsable or non-object body still gives a refusal with its status, but with no code and
  // no message.
  if (error || !valor.is_object()) return ApiError::rechazo(status, std::nullopt, std::nullopt);
  const auto& objeto = valor.as_object();
  auto mensaje = textoDe(objeto, "message");
  if (!mensaje) mensaje = textoDe(objeto, "error");
  return ApiError::rechazo(status, textoDe(objeto, "code"), std::move(mensaje));
}

}  // namespace quorvia
