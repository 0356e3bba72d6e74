/*
 * Exercises ApiCliente's transfer calls against the service double: the digest and header of a
 * local file, downloads to a destination, single-request uploads, and direct uploads that
 * announce, PUT to a storage URL and confirm. Each test programs replies with responder, runs the
 * client, then reads the requests the double recorded through solicitudes or metodosYRutas to
 * check their order, headers, query and bodies. The fixture exempts storage PUTs from
 * authorization, writes test files under the private root and hands out clients that share one
 * Compuerta429. Tests that reprogram the double partway through call olvidarProgramas or
 * olvidarSolicitudes first, so earlier replies and records do not leak in.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "Compartido/ApiCliente.h"
#include "entorno_servicio.h"
#include "plataforma/archivos.h"
#include "plataforma/cripto.h"
#include "plataforma/error_plataforma.h"

namespace quorvia {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using pruebas::Respuesta;

// Fills n bytes with a pattern that depends only on the index, so equal sizes always give equal
// content and a shifted or dropped chunk changes the digest; for example, i = 1 gives 7919 >> 3 =
// 989, whose low byte 221 is stored.
std::string bytesDeTransferencia(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919u) >> 3);
  return s;
}

// at() throws if the key is absent and as_string() throws if the value is not a string, so a
// missing field fails the test instead of comparing as empty.
std::string texto(const boost::json::object& o, const char* clave) {
  return std::string(o.at(clave).as_string());
}

// Computes the reference digest independently of the client: MD5 of the bytes, then base64 of the
// raw digest, which is the form the client's md5Base64 fields are compared against.
std::string md5Base64(const std::string& bytes) {
  const auto d = plataforma::md5(bytes);
  return plataforma::base64(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

class ApiTransferenciaPrueba : public ::testing::Test {
 protected:
  // Lets storage PUTs under /almacen/ through the double without the session's authorization,
  // because direct uploads send only the headers that the announcement gave.
  ApiTransferenciaPrueba() { servicio.doble.eximirDeAutorizacion("PUT", "/almacen/"); }

  ApiCliente cliente() { return servicio.cliente(compuerta); }

  // Overwrites the file on each call; the ofstream temporary flushes and closes at the end of the
  // statement, so the returned path already holds the full content.
  fs::path archivo(const std::string& nombre, const std::string& contenido) {
    const fs::path ruta = servicio.entorno.raiz() / nombre;
    std::ofstream(ruta, std::ios::binary) << contenido;
    return ruta;
  }

  // Sets access and modification time to the same second; edit keys embed the modification time,
  // so tests pin it to get predictable keys.
  static void fijarModificacion(const fs::path& ruta, time_t segundos) {
    const utimbuf tiempos{segundos, segundos};
    ASSERT_EQ(utime(ruta.c_str(), &tiempos), 0);
  }

  // The announcement of a direct upload, answered with a storage URL of the double.
  void anunciar(const std::string& ruta, int subidaId) {
    // The reply gives the subidaId, a URL on the double's storage path built from that id (31
    // gives /almacen/objeto-31) and the headers the storage PUT must carry.
    boost::json::object respuesta{{"success", true},
                                  {"subidaId", subidaId},
                                  {"url", servicio.doble.urlBase() + "/almacen/objeto-" + std::to_string(subidaId)},
                                  {"headers", boost::json::object{{"Content-Type", "application/pdf"},
                                                                  {"x-amz-meta-clave", "k1"}}}};
    servicio.doble.responder("POST", ruta, {200, {}, boost::json::serialize(respuesta)});
  }

  // Flattens the recorded requests into "METHOD path" strings in arrival order, so a test can
  // compare the whole call sequence at once.
  std::vector<std::string> metodosYRutas() {
    std::vector<std::string> vistas;
    for (const auto& s : servicio.doble.solicitudes()) vistas.push_back(s.metodo + " " + s.ruta);
    return vistas;
  }

  pruebas::EntornoServicio servicio;
  Compuerta429 compuerta{plataforma::Reloj::sistema()};
};

TEST_F(ApiTransferenciaPrueba, ResumenYCabecera) {
  // The sizes cover an empty file, one shorter than the 8192-byte header, one exactly the header
  // and one far larger; substr(0, 8192) clamps to the content, so the expected header is the whole
  // file when the file is smaller.
  for (const size_t tamano : {size_t{0}, size_t{5000}, size_t{8192}, size_t{20'000'000}}) {
    SCOPED_TRACE(tamano);
    const std::string contenido = bytesDeTransferencia(tamano);
    const auto r = ApiCliente::md5YCabecera(archivo("f.bin", contenido), 8192);
    EXPECT_EQ(r.md5Base64, md5Base64(contenido));
    EXPECT_EQ(r.cabeceraBase64, plataforma::base64(contenido.substr(0, 8192)));
  }
  // An empty file still yields a digest, checked here against a fixed constant, while a missing
  // path raises ErrorPlataforma instead of returning empty fields.
  EXPECT_EQ(ApiCliente::md5YCabecera(archivo("vacio", ""), 8192).md5Base64, "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_THROW(ApiCliente::md5YCabecera(servicio.entorno.raiz() / "no-existe", 8192),
               plataforma::ErrorPlataforma);
}

TEST_F(ApiTransferenciaPrueba, DescargaConNombreCodificadoYSinRestos) {
  const std::string contenido = bytesDeTransferencia(300'000);
  // The name has spaces, an en dash and accented letters, and the recorded path must equal this
  // string exactly.
  const std::string ruta = "/api/drive/webdav/doc/7/Acta de audiencia – Núñez.pdf";
  servicio.doble.responder("GET", ruta, {200, {}, contenido, "application/pdf"});
  const fs::path destino = servicio.entorno.raiz() / "bajadas" / "acta.pdf";
  fs::create_directories(destino.parent_path());
  // Stale content at the destination that the successful download must replace entirely.
  std::ofstream(destino) << "versión anterior";

  cliente().descargar(7, "Acta de audiencia – Núñez.pdf", destino);
  EXPECT_EQ(plataforma::leerArchivo(destino), contenido);
  EXPECT_EQ(servicio.doble.solicitudes().at(0).ruta, ruta);

  servicio.doble.responder("GET", "/api/drive/webdav/doc/8/x", {404, {}, "no"});
  try {
    cliente().descargar(8, "x", destino);
    FAIL();
  } catch (const ApiError& e) {
    EXPECT_EQ(e, ApiError::http(404));
  }
  // After the 404 the destination still holds the first download, and the folder holds only
  // acta.pdf, with no partial or temporary file left beside it.
  EXPECT_EQ(plataforma::leerArchivo(destino), contenido) << "un fallo no toca el destino";
  EXPECT_EQ(std::distance(fs::directory_iterator(destino.parent_path()), fs::directory_iterator{}), 1)
      << "ni deja temporales";
}

// While the body arrives, the download shows its file: the bytes reported
// are in it, and it is the very file that ends up at the destination. A
// refusal's body is not the document and is never shown.
TEST_F(ApiTransferenciaPrueba, LaDescargaMuestraSuArchivoMientrasCrece) {
  // A 4 MiB body of which the double sends only the first 1 MiB (enviados) and then holds back
  // until liberar, so the test can inspect the file while the download is still running.
  const std::string contenido = bytesDePrueba(4 << 20);
  const std::int64_t enviados = 1 << 20;
  const std::string ruta = "/api/drive/webdav/doc/7/acta.pdf";
  servicio.doble.responder("GET", ruta, {200, {}, contenido, "application/pdf"});
  servicio.doble.pausarCuerpo("GET", ruta, enviados);
  const fs::path destino = servicio.entorno.raiz() / "acta.pdf";

  std::mutex m;
  std::condition_variable cambio;
  int fd = -1;
  std::vector<std::int64_t> bytes;
  std::int64_t total = 0;
  // Progress callback that runs on the download's thread. It opens the reported file once, on the
  // first call, and keeps that descriptor so the file can still be read and identified even after
  // it moves. Each call records the bytes written so far and the announced total, then wakes the
  // waiting test.
  auto parcial = [&](const fs::path& archivo, std::int64_t n, std::int64_t anunciado) {
    std::lock_guard l(m);
    if (fd < 0) fd = ::open(archivo.c_str(), O_RDONLY | O_CLOEXEC);
    bytes.push_back(n);
    total = anunciado;
    cambio.notify_all();
  };
  // The download runs on another thread because the paused body would otherwise block the test
  // itself.
  auto descarga = std::async(std::launch::async,
                             [&] { cliente().descargar(7, "acta.pdf", destino, nullptr, parcial); });
  // Whatever fails below, the download is let go before the test waits for it.
  struct Soltar {
    pruebas::ServicioDoble& doble;
    ~Soltar() { doble.liberar(); }
  } soltar{servicio.doble};
  std::int64_t anunciado = 0;
  {
    std::unique_lock l(m);
    // Waits up to 30 s for a report of exactly the 1 MiB sent before the pause; smaller reports
    // may arrive first.
    ASSERT_TRUE(cambio.wait_for(l, 30s, [&] { return !bytes.empty() && bytes.back() == enviados; }));
    anunciado = total;
  }
  ASSERT_GE(fd, 0);
  std::string primeros(enviados, '\0');
  // Reads the first MiB through the descriptor the callback opened, which shows that the reported
  // bytes are already on disk.
  EXPECT_EQ(::pread(fd, primeros.data(), primeros.size(), 0), enviados);
  EXPECT_TRUE(primeros == contenido.substr(0, enviados));
  // The announced total is already the full 4 MiB, even though only 1 MiB has arrived.
  EXPECT_EQ(anunciado, static_cast<std::int64_t>(contenido.size()));
  // The future is not ready, so the download really is still waiting on the held body.
  EXPECT_EQ(descarga.wait_for(0s), std::future_status::timeout);

  servicio.doble.liberar();
  descarga.get();
  // The reports never go backwards, and the last one covers the whole body.
  EXPECT_TRUE(std::is_sorted(bytes.begin(), bytes.end()));
  EXPECT_EQ(bytes.back(), static_cast<std::int64_t>(contenido.size()));
  // The early descriptor and the destination have the same inode, so the file shown while it grew
  // is the very file left in place, not a copy of it.
  struct stat visto {}, final {};
  ASSERT_EQ(::fstat(fd, &visto), 0);
  ASSERT_EQ(::stat(destino.c_str(), &final), 0);
  EXPECT_EQ(visto.st_ino, final.st_ino);
  ::close(fd);

  // Clears the pause and the earlier reply so the 404 is served at once; on a refused download the
  // callback must never fire.
  servicio.doble.olvidarPausas();
  servicio.doble.olvidarProgramas();
  servicio.doble.responder("GET", ruta, {404, {}, "no existe"});
  bytes.clear();
  EXPECT_THROW(cliente().descargar(7, "acta.pdf", destino, nullptr, parcial), ApiError);
  EXPECT_TRUE(bytes.empty());
}

TEST_F(ApiTransferenciaPrueba, AnuncioDeUnDocumentoNuevoSinExpediente) {
  const fs::path f = archivo("Escrito ñ.pdf", bytesDeTransferencia(10'000));
  fijarModificacion(f, 1'700'000'000);
  servicio.doble.responder("POST", "/api/drive/sync/subir/iniciar",
                           {200, {}, R"({"success":true,"yaConfirmada":true,"documento":{"id":55}})"});
  // Because the announcement reply carries yaConfirmada, the client returns the document id at
  // once and sends no storage PUT and no confirmation.
  EXPECT_EQ(cliente().subirNuevoDirecto("Escrito ñ.pdf", std::nullopt, f, std::nullopt, std::nullopt,
                                      "quorvia-local:1"),
            55);
  EXPECT_EQ(metodosYRutas(), std::vector<std::string>{"POST /api/drive/sync/subir/iniciar"})
      << "ya confirmada: ni almacenamiento ni confirmación";

  const auto anuncio = servicio.doble.solicitudes().at(0);
  EXPECT_EQ(anuncio.cabecera("Content-Type"), "application/json");
  // The announcement body carries the name, the size, application/octet-stream when no type is
  // given, the digest, base64 of the first 8192 bytes and the idempotency key; without a radicado
  // the folder is "usuario" and no radicado field is sent.
  const auto cuerpo = boost::json::parse(anuncio.cuerpo).as_object();
  EXPECT_EQ(texto(cuerpo, "nombre"), "Escrito ñ.pdf");
  EXPECT_EQ(cuerpo.at("tamano").as_int64(), 10'000);
  EXPECT_EQ(texto(cuerpo, "contentType"), "application/octet-stream");
  EXPECT_EQ(texto(cuerpo, "md5Base64"), md5Base64(bytesDeTransferencia(10'000)));
  EXPECT_EQ(texto(cuerpo, "cabeceraBase64"), plataforma::base64(bytesDeTransferencia(8192)));
  // The key joins mac, two numeric fields (0 and 0 here), the name, the size, the digest and
  // base64 of the last argument with colons; the modification time set above does not appear in
  // it.
  EXPECT_EQ(texto(cuerpo, "claveIdempotencia"),
            "mac:0:0:Escrito ñ.pdf:10000:" + md5Base64(bytesDeTransferencia(10'000)) + ":" +
                plataforma::base64("quorvia-local:1"));
  EXPECT_EQ(texto(cuerpo, "carpeta"), "usuario");
  EXPECT_FALSE(cuerpo.contains("radicado"));
}

TEST_F(ApiTransferenciaPrueba, LaClaveSigueAlArchivo) {
  const fs::path f = archivo("a.txt", "hola");
  fijarModificacion(f, 1'600'000'000);
  servicio.doble.responder("POST", "/api/drive/sync/subir/iniciar",
                           {200, {}, R"({"success":true,"yaConfirmada":true,"documento":{"id":1}})"});
  servicio.doble.responder("POST", "/api/drive/sync/subir/edicion/9/iniciar",
                           {200, {}, R"({"success":true,"yaConfirmada":true})"});
  // Every reply confirms at once, so each call records exactly one announcement, and the test then
  // checks which inputs change that announcement's key.
  const auto c = cliente();
  c.subirNuevoDirecto("a.txt", 120001, f, "text/plain", std::nullopt, "quorvia-local:1");
  c.subirNuevoDirecto("a.txt", 120001, f, "text/plain", std::nullopt, "quorvia-local:1");
  // The same file created anew (the first one was moved on meanwhile).
  c.subirNuevoDirecto("a.txt", 120001, f, "text/plain", std::nullopt, "quorvia-local:2");
  // A time set between two attempts of one creation: still that creation.
  fijarModificacion(f, 1'600'000'001);
  c.subirNuevoDirecto("a.txt", 120001, f, "text/plain", std::nullopt, "quorvia-local:1");
  // Passing 15 as the fifth argument puts 15 in the key's third field.
  c.subirNuevoDirecto("a.txt", 120001, f, "text/plain", 15, "quorvia-local:1");
  // Other bytes of the same length, within the same second: another file.
  const fs::path g = archivo("g.txt", "adiós");
  fijarModificacion(g, 1'600'000'001);
  // "adiós" is 6 bytes in UTF-8, the same length as "hola!!"; with equal size and equal time, only
  // the digest keeps their keys apart.
  ASSERT_EQ(fs::file_size(g), 6u);
  const fs::path h = archivo("h.txt", "hola!!");
  fijarModificacion(h, 1'600'000'001);
  c.subirNuevoDirecto("a.txt", 120001, g, "text/plain", 15, "quorvia-local:1");
  c.subirNuevoDirecto("a.txt", 120001, h, "text/plain", 15, "quorvia-local:1");
  // An edit tried again, and the same bytes as a later edit (put back as they were).
  c.subirEdicionDirecta(9, h, std::nullopt, "v1-2026-01-15T09:00:00.000Z");
  c.subirEdicionDirecta(9, h, std::nullopt, "v1-2026-01-15T09:00:00.000Z");
  c.subirEdicionDirecta(9, h, std::nullopt, "v3-2026-01-15T09:05:00.000Z");
  std::vector<std::string> claves;
  for (const auto& s : servicio.doble.solicitudes()) {
    const auto cuerpo = boost::json::parse(s.cuerpo).as_object();
    claves.push_back(std::string(cuerpo.at("claveIdempotencia").as_string()));
    // Edit bodies carry neither nombre nor carpeta, while new-document bodies carry the radicado
    // as a number.
    if (s.ruta.find("edicion") != std::string::npos) {
      EXPECT_FALSE(cuerpo.contains("nombre"));
      EXPECT_FALSE(cuerpo.contains("carpeta"));
    } else {
      EXPECT_EQ(cuerpo.at("radicado").as_int64(), 120001);
    }
  }
  const std::string hola = md5Base64("hola");
  const std::string una = ":" + plataforma::base64("quorvia-local:1");
  const std::string otra = ":" + plataforma::base64("quorvia-local:2");
  EXPECT_EQ(claves, (std::vector<std::string>{
                        "mac:120001:0:a.txt:4:" + hola + una,
                        "mac:120001:0:a.txt:4:" + hola + una,
                        "mac:120001:0:a.txt:4:" + hola + otra,
                        "mac:120001:0:a.txt:4:" + hola + una,
                        "mac:120001:15:a.txt:4:" + hola + una,
                        "mac:120001:15:a.txt:6:" + md5Base64("adiós") + una,
                        "mac:120001:15:a.txt:6:" + md5Base64("hola!!") + una,
                        "mac-ed:9:6:1600000001:" + md5Base64("hola!!") + ":" +
                            plataforma::base64("v1-2026-01-15T09:00:00.000Z"),
                        "mac-ed:9:6:1600000001:" + md5Base64("hola!!") + ":" +
                            plataforma::base64("v1-2026-01-15T09:00:00.000Z"),
                        "mac-ed:9:6:1600000001:" + md5Base64("hola!!") + ":" +
                            plataforma::base64("v3-2026-01-15T09:05:00.000Z")}));
}

TEST_F(ApiTransferenciaPrueba, SubidaDirectaCompleta) {
  const std::string contenido = bytesDeTransferencia(3'000'000);
  const fs::path f = archivo("grande.pdf", contenido);
  anunciar("/api/drive/sync/subir/iniciar", 31);
  servicio.doble.responder("PUT", "/almacen/objeto-31", {200, {}, ""});
  servicio.doble.responder("POST", "/api/drive/sync/subir/31/confirmar",
                           {200, {}, R"({"success":true,"documento":{"id":77}})"});
  // Without yaConfirmada the client announces, PUTs the bytes to the URL from the reply, then
  // confirms with the subidaId, and returns the id from the confirmation rather than from the
  // announcement.
  EXPECT_EQ(cliente().subirNuevoDirecto("grande.pdf", 120001, f, "application/pdf", std::nullopt, "n"), 77);
  EXPECT_EQ(metodosYRutas(), (std::vector<std::string>{"POST /api/drive/sync/subir/iniciar",
                                                       "PUT /almacen/objeto-31",
                                                       "POST /api/drive/sync/subir/31/confirmar"}));
  const auto almacen = servicio.doble.solicitudes().at(1);
  std::vector<std::string> nombres;
  for (const auto& [nombre, valor] : almacen.cabeceras) nombres.push_back(nombre);
  // The storage PUT carries Host and Content-Length plus exactly the headers from the
  // announcement, in this order, and nothing from the session.
  EXPECT_EQ(nombres, (std::vector<std::string>{"Host", "Content-Type", "x-amz-meta-clave", "Content-Length"}))
      << "exactamente las cabeceras dadas: sin Authorization ni versión";
  EXPECT_EQ(almacen.cuerpo, contenido);
  const auto confirmacion = servicio.doble.solicitudes().at(2);
  // The confirmation sends an empty JSON object as its body.
  EXPECT_EQ(confirmacion.cuerpo, "{}");
  EXPECT_EQ(confirmacion.cabecera("Content-Type"), "application/json");
}

// Storage refusals (4xx) cancel the upload with a DELETE and become rechazo errors; a 500 is
// reported as plain http(500) and sends no DELETE.
TEST_F(ApiTransferenciaPrueba, FallosDelAlmacenamiento) {
  const fs::path f = archivo("a.pdf", "contenido");
  struct Caso {
    const char* nombre;
    Respuesta almacen;
    ApiError error;
    bool cancela;
  };
  const std::string largo(50, 'X');
  // A code is taken from <Code> even when the tag is unterminated, and it is cut to 40 characters
  // (50 X give 40); a plain-text body, or bytes that are not UTF-8, give no code; every 4xx shares
  // the same fixed message.
  const Caso casos[] = {
      {"403 con código", {403, {}, "<?xml?><Error><Code>SignatureDoesNotMatch</Code></Error>", "application/xml"},
       ApiError::rechazo(403, "SignatureDoesNotMatch", "El almacenamiento rechazó el archivo"), true},
      {"400 con código largo", {400, {}, "<Code>" + largo, "application/xml"},
       ApiError::rechazo(400, std::string(40, 'X'), "El almacenamiento rechazó el archivo"), true},
      {"403 sin código", {403, {}, "denegado", "text/plain"},
       ApiError::rechazo(403, std::nullopt, "El almacenamiento rechazó el archivo"), true},
      {"403 que no es UTF-8", {403, {}, "<Code>\xff\xfe</Code>", "application/octet-stream"},
       ApiError::rechazo(403, std::nullopt, "El almacenamiento rechazó el archivo"), true},
      {"500", {500, {}, "<Code>Interno</Code>", "application/xml"}, ApiError::http(500), false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    // Both are reset each round, so only this case's replies apply and metodosYRutas sees only
    // this case's requests.
    servicio.doble.olvidarProgramas();
    servicio.doble.olvidarSolicitudes();
    anunciar("/api/drive/sync/subir/iniciar", 31);
    servicio.doble.responder("PUT", "/almacen/objeto-31", c.almacen);
    // The DELETE is answered with a 500, yet the error thrown is still the one from storage.
    servicio.doble.responder("DELETE", "/api/drive/sync/subir/31", {500, {}, ""});
    try {
      cliente().subirNuevoDirecto("a.pdf", 120001, f, std::nullopt, std::nullopt, "n");
      ADD_FAILURE() << "se esperaba un error";
    } catch (const ApiError& e) {
      EXPECT_EQ(e, c.error);
    }
    std::vector<std::string> esperadas = {"POST /api/drive/sync/subir/iniciar", "PUT /almacen/objeto-31"};
    if (c.cancela) esperadas.push_back("DELETE /api/drive/sync/subir/31");
    EXPECT_EQ(metodosYRutas(), esperadas);
  }
}

TEST_F(ApiTransferenciaPrueba, ConfirmacionRechazadaCancelaYAnuncioIncompletoEsInvalido) {
  const fs::path f = archivo("a.pdf", "contenido");
  anunciar("/api/drive/sync/subir/edicion/9/iniciar", 40);
  servicio.doble.responder("PUT", "/almacen/objeto-40", {200, {}, ""});
  servicio.doble.responder("POST", "/api/drive/sync/subir/40/confirmar",
                           {422, {}, R"({"code":"md5","message":"El contenido no coincide"})"});
  servicio.doble.responder("DELETE", "/api/drive/sync/subir/40", {204, {}, ""});
  try {
    cliente().subirEdicionDirecta(9, f, "application/pdf", "v1");
    FAIL();
  } catch (const ApiError& e) {
    // A 422 confirmation with a code and a message becomes a rechazo carrying both, and the upload
    // is cancelled afterwards with a DELETE.
    EXPECT_EQ(e, ApiError::rechazo(422, "md5", "El contenido no coincide"));
  }
  EXPECT_EQ(metodosYRutas().back(), "DELETE /api/drive/sync/subir/40");

  servicio.doble.olvidarProgramas();
  // An announcement that has a url but no headers field is rejected as respuestaInvalida.
  servicio.doble.responder("POST", "/api/drive/sync/subir/iniciar",
                           {200, {}, R"({"success":true,"subidaId":3,"url":"https://x.localhost/a"})"});
  try {
    cliente().subirNuevoDirecto("a.pdf", std::nullopt, f, std::nullopt, std::nullopt, "n");
    FAIL();
  } catch (const ApiError& e) {
    EXPECT_EQ(e, ApiError::respuestaInvalida()) << "falta headers";
  }

  // A storage URL we cannot use is an invalid answer, not a transport failure.
  for (const char* url : {"no es una url", "ftp://acme.localhost/objeto", "file:///etc/passwd"}) {
    SCOPED_TRACE(url);
    try {
      // Unparsable text, a non-HTTP scheme and a file URL are all refused before any request is
      // made.
      cliente().putDirecto(url, {}, f);
      ADD_FAILURE() << "se esperaba un error";
    } catch (const ApiError& e) {
      EXPECT_EQ(e, ApiError::respuestaInvalida());
    }
  }
}

TEST_F(ApiTransferenciaPrueba, UnFalloDeLecturaEsElErrorDelSistemaDeArchivos) {
  // A directory opens, but every read of it fails with EISDIR: the digest pass
  // and the storage upload both report that error, the upload not as a cancellation.
  servicio.doble.responder("PUT", "/almacen/objeto-1", {200, {}, ""});
  const fs::path carpeta = servicio.entorno.raiz() / "carpeta";
  fs::create_directories(carpeta);
  // The storage PUT targets the double's programmed path, so only the read of the directory can
  // fail.
  const std::function<void()> lecturas[] = {
      [&] { ApiCliente::md5YCabecera(carpeta, 8192); },
      [&] { cliente().putDirecto(servicio.doble.urlBase() + "/almacen/objeto-1", {}, carpeta); },
  };
  for (const auto& leer : lecturas) {
    try {
      leer();
      ADD_FAILURE() << "se esperaba un error";
    } catch (const plataforma::ErrorPlataforma& e) {
      // The error keeps the POSIX domain and the EISDIR code instead of being turned into an
      // ApiError.
      EXPECT_EQ(e.dominio(), plataforma::kDominioPosix) << e.descripcion();
      EXPECT_EQ(e.codigo(), EISDIR);
    }
  }
}

TEST_F(ApiTransferenciaPrueba, SubidasSimples) {
  const std::string contenido = bytesDeTransferencia(70'000);
  const fs::path f = archivo("Nota de voz.m4a", contenido);
  servicio.doble.responder("POST", "/api/drive/sync/subir", {200, {}, R"({"documento":{"id":12}})"});
  servicio.doble.responder("PUT", "/api/drive/webdav/doc/12/Nota de voz.m4a", {201, {}, ""});
  const auto c = cliente();
  // A new document goes out as one POST carrying the raw bytes, and the reply text is returned
  // unchanged; an edit is a single PUT to the document's WebDAV path.
  EXPECT_EQ(c.subirNuevo("Nota de voz.m4a", std::nullopt, f, std::nullopt), R"({"documento":{"id":12}})");
  c.subirEdicion(12, "Nota de voz.m4a", f, "audio/mp4");
  const auto grabadas = servicio.doble.solicitudes();
  // Without a radicado, the query is nombre plus carpeta=usuario and the type defaults to
  // application/octet-stream; the edit uses the type it was given.
  EXPECT_EQ(grabadas[0].consulta, (pruebas::Pares{{"nombre", "Nota de voz.m4a"}, {"carpeta", "usuario"}}));
  EXPECT_EQ(grabadas[0].cabecera("Content-Type"), "application/octet-stream");
  EXPECT_EQ(grabadas[0].cuerpo, contenido);
  EXPECT_EQ(grabadas[1].cabecera("Content-Type"), "audio/mp4");
  EXPECT_EQ(grabadas[1].cuerpo, contenido);

  servicio.doble.olvidarProgramas();
  // A 413 whose JSON holds only a message is reported as http(413), not as a rechazo.
  servicio.doble.responder("POST", "/api/drive/sync/subir", {413, {}, R"({"message":"grande"})"});
  try {
    c.subirNuevo("x", 120001, f, std::nullopt);
    FAIL();
  } catch (const ApiError& e) {
    EXPECT_EQ(e, ApiError::http(413));
  }
  // With a radicado, the query carries it in place of carpeta.
  EXPECT_EQ(servicio.doble.solicitudes().back().consulta,
            (pruebas::Pares{{"nombre", "x"}, {"radicado", "120001"}}));
}

}  // namespace
}  // namespace quorvia
