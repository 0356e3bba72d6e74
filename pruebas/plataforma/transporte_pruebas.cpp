#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "apoyo/entorno_temporal.h"
#include "plataforma/archivos.h"
#include "plataforma/cripto.h"
#include "plataforma/error_plataforma.h"
#include "plataforma/http.h"
#include "servicio_doble.h"

namespace quorvia::plataforma {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using pruebas::Falla;

class TransportePrueba : public ::testing::Test {
 protected:
  SolicitudHttp solicitud(std::string metodo, const std::string& ruta) {
    SolicitudHttp s;
    s.metodo = std::move(metodo);
    s.url = doble.urlBase() + ruta;
    s.cabeceras = {{"Authorization", ApiBasic()}, {"X-Prueba", "1"}};
    return s;
  }
  static std::string ApiBasic() { return "Basic " + base64("ana@acme.test:secreto"); }

  long codigoDeError(const SolicitudHttp& s) {
    try {
      transporte->datos(s);
    } catch (const ErrorPlataforma& e) {
      EXPECT_EQ(e.dominio(), kDominioUrl);
      return e.codigo();
    }
    ADD_FAILURE() << "se esperaba un error de transporte";
    return 0;
  }

  pruebas::EntornoTemporal entorno;
  pruebas::ServicioDoble doble;
  std::unique_ptr<TransporteHttp> transporte = crearTransporteCurl(doble.archivoCA());
};

TEST_F(TransportePrueba, SoloLasCabecerasDeLaSolicitud) {
  doble.responder("PUT", "/almacen/objeto", {200, {{"ETag", "\"abc\""}}, "hecho"});
  const fs::path origen = entorno.raiz() / "origen.bin";
  std::ofstream(origen, std::ios::binary) << "contenido";
  auto s = solicitud("PUT", "/almacen/objeto");
  s.cabeceras = {{"Authorization", ApiBasic()}, {"Content-Type", "application/pdf"}, {"Content-MD5", "x"}};
  const auto r = transporte->subir(s, origen);
  ASSERT_TRUE(r.respuesta);
  EXPECT_EQ(r.respuesta->estado, 200);
  EXPECT_EQ(r.respuesta->cabecera("etag"), "\"abc\"");
  EXPECT_EQ(r.carga, "hecho");

  const auto grabada = doble.solicitudes().at(0);
  std::vector<std::string> nombres;
  for (const auto& [nombre, valor] : grabada.cabeceras) nombres.push_back(nombre);
  EXPECT_EQ(nombres, (std::vector<std::string>{"Host", "Authorization", "Content-Type", "Content-MD5",
                                               "Content-Length"}))
      << "ni Accept, ni Expect, ni User-Agent";
}

TEST_F(TransportePrueba, DescargaGrandeAlArchivoYSubidaDesdeArchivo) {
  std::string grande(24 << 20, '\0');
  for (size_t i = 0; i < grande.size(); ++i) grande[i] = static_cast<char>((i * 2654435761u) >> 13);
  doble.responder("GET", "/contenido", {200, {}, grande, "application/octet-stream"});
  const fs::path destino = entorno.raiz() / "bajado.bin";
  const auto r = transporte->descargar(solicitud("GET", "/contenido"), destino);
  ASSERT_TRUE(r.respuesta);
  EXPECT_EQ(r.respuesta->estado, 200);
  EXPECT_EQ(r.carga, destino);
  EXPECT_EQ(hexadecimal(md5(leerArchivo(destino).value())), hexadecimal(md5(grande)));

  doble.responder("PUT", "/contenido", {201, {}, ""});
  const auto s = transporte->subir(solicitud("PUT", "/contenido"), destino);
  EXPECT_EQ(s.respuesta->estado, 201);
  const auto grabada = doble.solicitudes().back();
  EXPECT_EQ(grabada.cabecera("Content-Length"), std::to_string(grande.size()));
  EXPECT_EQ(hexadecimal(md5(grabada.cuerpo)), hexadecimal(md5(grande)));
}

TEST_F(TransportePrueba, UnaDescargaFallidaNoDejaArchivo) {
  doble.programar("GET", "/contenido", {{}, 0ms, true, -1});
  const fs::path destino = entorno.raiz() / "bajado.bin";
  EXPECT_THROW(transporte->descargar(solicitud("GET", "/contenido"), destino), ErrorPlataforma);
  EXPECT_FALSE(fs::exists(destino));

  EXPECT_THROW(transporte->descargar(solicitud("GET", "/contenido"), entorno.raiz() / "no" / "hay"),
               ErrorPlataforma);
}

TEST_F(TransportePrueba, FallosDeTransporteConCodigosDeCargaDeUrl) {
  auto cancelada = std::make_shared<std::atomic<bool>>(true);
  auto s = solicitud("GET", "/lento");
  s.cancelacion = cancelada;
  EXPECT_EQ(codigoDeError(s), codigo_url::cancelado);

  doble.programar("GET", "/lento", {{200, {}, "tarde"}, 2500ms, false, -1});
  s = solicitud("GET", "/lento");
  s.limite = 1000ms;
  EXPECT_EQ(codigoDeError(s), codigo_url::tiempoAgotado);

  s = solicitud("GET", "/");
  s.url = "https://127.0.0.1:1/";
  EXPECT_EQ(codigoDeError(s), codigo_url::noSePuedeConectar);

  s.url = "ftp://acme.localhost/";
  EXPECT_EQ(codigoDeError(s), codigo_url::urlInvalida);

  // Without the double's CA the handshake fails: verification is never off.
  auto sinCA = crearTransporteCurl();
  try {
    sinCA->datos(solicitud("GET", "/"));
    ADD_FAILURE() << "el certificado no debía verificarse";
  } catch (const ErrorPlataforma& e) {
    EXPECT_EQ(e.codigo(), codigo_url::certificadoNoConfiable);
  }
}

}  // namespace
}  // namespace quorvia::plataforma
