// The direct upload as the double serves it: the announcement's checks, the
// storage PUT's checks (headers, digest, no authorization), confirm and cancel.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <functional>

#include "clientes.h"
#include "firma.h"
#include "servicio_doble.h"

namespace quorvia::pruebas {
namespace {

namespace json = boost::json;

// One double per test, with expediente 7 and a client carrying Basic credentials for the API
// routes. Storage PUTs use fresh clients without credentials.
class FirmaAlmacen : public ::testing::Test {
 protected:
  FirmaAlmacen() {
    // Radicado 7 is the destination every anuncio names.
    doble.firma().agregarExpediente(7, "Expediente siete", "orvel");
    cliente->set_basic_auth("ana@acme.test", "secreto");
  }

  // A valid announcement for contenido. The header holds at most its first 8192 bytes, and tamano
  // is sent as a JSON number.
  json::object anuncio(const std::string& contenido, const std::string& clave) const {
    return {{"nombre", "acta.pdf"},
            {"tamano", static_cast<std::int64_t>(contenido.size())},
            {"contentType", "application/pdf"},
            {"md5Base64", md5Base64De(contenido)},
            {"cabeceraBase64", base64(contenido.substr(0, 8192))},
            {"claveIdempotencia", clave},
            {"radicado", 7}};
  }

  // Standard Base64 with padding. Each 3 bytes become 4 characters. One leftover byte gives 2
  // characters plus "==", and two give 3 plus "=". So the 4 bytes of "hola" give 8 characters
  // ending in "==".
  static std::string base64(const std::string& bytes) {
    static constexpr char kAlfabeto[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string salida;
    std::size_t i = 0;
    // The loop takes only groups that have all three bytes. The 1 or 2 remaining bytes are handled
    // below.
    for (; i + 2 < bytes.size(); i += 3) {
      const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                         (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
      for (int k = 18; k >= 0; k -= 6) salida += kAlfabeto[(v >> k) & 63];
    }
    if (i < bytes.size()) {
      unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
      if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
      salida += kAlfabeto[(v >> 18) & 63];
      salida += kAlfabeto[(v >> 12) & 63];
      // With only one byte left, the third character is padding as well.
      salida += i + 1 < bytes.size() ? kAlfabeto[(v >> 6) & 63] : '=';
      salida += '=';
    }
    return salida;
  }

  // POST of a JSON body; the status and the body read as JSON (null when it is not).
  std::pair<int, json::value> post(const std::string& ruta, const json::object& cuerpo) {
    const auto r = cliente->Post(ruta.c_str(), json::serialize(cuerpo), "application/json");
    EXPECT_TRUE(r);
    // On a transport failure the EXPECT above records it, and callers get status 0 with a null
    // body.
    if (!r) return {0, nullptr};
    boost::system::error_code ec;
    auto valor = json::parse(r->body, ec);
    // A body that is not JSON becomes null, so callers can still print it in their messages.
    return {r->status, ec ? json::value(nullptr) : valor};
  }

  struct Anunciada {
    std::int64_t id;
    std::string ruta;  // of the storage URL, on this double
    httplib::Headers cabeceras;
  };
  // Announces an upload and expects 200. The returned URL must start with the double's base URL.
  // Only the path is kept, so a separate client reaches the same server. at() and the as_
  // accessors throw when the reply lacks a member.
  Anunciada anunciar(const std::string& contenido, const std::string& clave) {
    const auto [estado, cuerpo] = post("/api/drive/sync/subir/iniciar", anuncio(contenido, clave));
    EXPECT_EQ(estado, 200) << cuerpo;
    const auto& o = cuerpo.as_object();
    const std::string url(o.at("url").as_string());
    const std::string base = doble.urlBase();
    EXPECT_EQ(url.substr(0, base.size()), base);
    httplib::Headers cabeceras;
    // Every header the reply lists is copied, and the PUT must send them back unchanged.
    for (const auto& [nombre, valor] : o.at("headers").as_object()) {
      cabeceras.emplace(std::string(nombre), std::string(valor.as_string()));
    }
    return {o.at("subidaId").as_int64(), url.substr(base.size()), cabeceras};
  }

  ServicioDoble doble;
  std::unique_ptr<httplib::SSLClient> cliente = clienteHttplib(doble);
};

TEST_F(FirmaAlmacen, ElPutDelAlmacenCompruebaCabecerasDigestoYQueNoLleveAutorizacion) {
  const std::string contenido(10000, 'x');
  const auto subida = anunciar(contenido, "mac:7:acta.pdf:10000:1");
  // The storage path for upload N is /almacen/N.
  ASSERT_EQ(subida.ruta, "/almacen/" + std::to_string(subida.id));

  struct Caso {
    const char* nombre;
    std::function<void(httplib::Headers&)> alterar;
    std::string cuerpo;
    int estado;
    const char* codigo;
  };
  const std::string otro(10000, 'y');
  // Each case breaks one thing in an otherwise correct PUT: an added Authorization header, a
  // missing signed header, a changed type, other bytes of the same length, or one byte fewer.
  const std::vector<Caso> casos = {
      {"con Authorization", [](auto& c) { c.emplace("Authorization", kBasicAna); }, contenido, 400,
       "InvalidArgument"},
      {"sin una cabecera dada", [](auto& c) { c.erase("x-almacen-firma"); }, contenido, 403,
       "SignatureDoesNotMatch"},
      {"otro tipo", [](auto& c) { c.erase("Content-Type"); c.emplace("Content-Type", "text/plain"); },
       contenido, 403, "SignatureDoesNotMatch"},
      {"otros bytes", [](auto&) {}, otro, 403, "BadDigest"},
      {"menos bytes", [](auto&) {}, contenido.substr(1), 400, "IncompleteBody"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    // A new client per case, so no connection or setting carries over between cases.
    auto almacen = clienteHttplib(doble);  // no credentials: the storage URL is exempt
    auto cabeceras = subida.cabeceras;
    c.alterar(cabeceras);
    // Content-Type is taken out of the headers and passed as Put's content-type argument, so it is
    // sent once. Every case still has one, since the "otro tipo" case replaces it rather than
    // removing it.
    std::string tipo = cabeceras.find("Content-Type")->second;
    cabeceras.erase("Content-Type");
    const auto r = almacen->Put(subida.ruta, cabeceras, c.cuerpo, tipo);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.estado);
    // The storage errors come as XML with a <Code> element.
    EXPECT_NE(r->body.find(std::string("<Code>") + c.codigo + "</Code>"), std::string::npos) << r->body;
  }
  // Nothing stored yet: confirming is refused, and the upload stays open.
  const auto [antes, rechazo] = post("/api/drive/sync/subir/" + std::to_string(subida.id) + "/confirmar", {});
  // Every PUT so far was rejected, so nothing is stored and confirming gives 422 with code
  // sinContenido.
  EXPECT_EQ(antes, 422);
  EXPECT_EQ(rechazo.as_object().at("code").as_string(), "sinContenido");

  auto almacen = clienteHttplib(doble);
  auto cabeceras = subida.cabeceras;
  cabeceras.erase("Content-Type");
  // A correct PUT returns 200 and makes the upload confirmable.
  const auto bien = almacen->Put(subida.ruta, cabeceras, contenido, "application/pdf");
  ASSERT_TRUE(bien);
  EXPECT_EQ(bien->status, 200);
  const auto [estado, confirmada] = post("/api/drive/sync/subir/" + std::to_string(subida.id) + "/confirmar", {});
  ASSERT_EQ(estado, 200);
  const auto id = confirmada.as_object().at("documento").as_object().at("id").as_int64();
  const auto doc = doble.firma().documento(id);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->contenido, contenido);
  EXPECT_EQ(doc->radicado, 7);
  EXPECT_EQ(doc->mimeType, "application/pdf");

  // The same key again: already confirmed, pointing at the same document.
  const auto [otraVez, ya] = post("/api/drive/sync/subir/iniciar", anuncio(contenido, "mac:7:acta.pdf:10000:1"));
  EXPECT_EQ(otraVez, 200);
  EXPECT_TRUE(ya.as_object().at("yaConfirmada").as_bool());
  EXPECT_EQ(ya.as_object().at("documento").as_object().at("id").as_int64(), id);
}

// DELETE marks the upload cancelled. Its storage PUT then gives 404 NoSuchUpload, and confirming
// it gives 404.
TEST_F(FirmaAlmacen, CancelarCierraLaSubida) {
  const std::string contenido = "hola";
  const auto subida = anunciar(contenido, "mac:7:a:4:1");
  const auto borrado = cliente->Delete("/api/drive/sync/subir/" + std::to_string(subida.id));
  ASSERT_TRUE(borrado);
  EXPECT_EQ(borrado->status, 200);
  EXPECT_TRUE(doble.firma().subida(subida.id)->cancelada);

  auto almacen = clienteHttplib(doble);
  auto cabeceras = subida.cabeceras;
  cabeceras.erase("Content-Type");
  const auto r = almacen->Put(subida.ruta, cabeceras, contenido, "application/pdf");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_NE(r->body.find("<Code>NoSuchUpload</Code>"), std::string::npos);
  EXPECT_EQ(post("/api/drive/sync/subir/" + std::to_string(subida.id) + "/confirmar", {}).first, 404);
  // A cancelled key was never confirmed: announcing it again opens a new upload.
  EXPECT_NE(anunciar(contenido, "mac:7:a:4:1").id, subida.id);
}

TEST_F(FirmaAlmacen, AnuncioMalFormadoSeRechazaCon422) {
  // The content is longer than 8192 bytes, so a correct header has exactly 8192 bytes, and a
  // 100-byte one is short.
  const std::string contenido(9000, 'z');
  struct Caso {
    const char* nombre;
    std::function<void(json::object&)> alterar;
    int estado;
  };
  const std::vector<Caso> casos = {
      {"cabecera incompleta", [&](auto& o) { o["cabeceraBase64"] = base64(contenido.substr(0, 100)); }, 422},
      {"md5 corto", [](auto& o) { o["md5Base64"] = "AAAA"; }, 422},
      {"md5 sin Base64", [](auto& o) { o["md5Base64"] = "no es base64!!!!!!!!!!!="; }, 422},
      {"tamano en texto", [](auto& o) { o["tamano"] = "9000"; }, 422},
      {"sin clave", [](auto& o) { o.erase("claveIdempotencia"); }, 422},
      {"radicado y carpeta", [](auto& o) { o["carpeta"] = "usuario"; }, 422},
      {"sin destino", [](auto& o) { o.erase("radicado"); }, 422},
      {"expediente ajeno", [](auto& o) { o["radicado"] = 99; }, 404},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    auto cuerpo = anuncio(contenido, "k");
    c.alterar(cuerpo);
    const auto [estado, respuesta] = post("/api/drive/sync/subir/iniciar", cuerpo);
    EXPECT_EQ(estado, c.estado);
    // Every rejection must still be a JSON object with a "code" member.
    EXPECT_TRUE(respuesta.is_object() && respuesta.as_object().contains("code")) << respuesta;
  }
}

}  // namespace
}  // namespace quorvia::pruebas
