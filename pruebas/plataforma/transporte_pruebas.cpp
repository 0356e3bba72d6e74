/*
 * Tests the curl-based HTTP transport against two servers: the TLS test double, and a bare
 * loopback server that sends fixed bytes. The fixture builds each request from the double's base
 * URL with an Authorization header and a test header. It makes a transport that trusts the
 * double's CA file. `codigoDeError` runs a data request that must throw, and returns the error
 * code. The tests cover which headers go on the wire, large transfers to and from files, how each
 * transport failure maps to a URL-domain code, malformed replies, read errors during upload, and
 * many threads sharing one transport while reusing connections.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// Members are built in declaration order, so `doble` already exists when `transporte` is made from
// its CA file; moving `transporte` above `doble` would read the CA path of an unbuilt object.
class TransportePrueba : public ::testing::Test {
 protected:
  SolicitudHttp solicitud(std::string metodo, const std::string& ruta) {
    SolicitudHttp s;
    s.metodo = std::move(metodo);
    s.url = doble.urlBase() + ruta;
    // Tests that check the exact header list replace this whole set, so the extra test header
    // never leaks into those checks.
    s.cabeceras = {{"Authorization", ApiBasic()}, {"X-Prueba", "1"}};
    return s;
  }
  static std::string ApiBasic() { return "Basic " + base64("ana@acme.test:secreto"); }

  // Returns the code of the thrown ErrorPlataforma and also checks its domain; a request that
  // succeeds is recorded as a failure and yields 0.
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

// Deterministic in `n` and `semilla`, so a thread can rebuild the bytes it uploaded and compare
// them with the echo. A different seed per thread makes the bodies differ.
std::string bytesDePrueba(size_t n, unsigned semilla) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(((i + semilla) * 2654435761u) >> 13);
  return s;
}

// A plain-HTTP server on loopback that answers every connection with the same
// raw bytes, whatever they are, and closes it.
class ServidorCrudo {
 public:
  // The port in `dir` starts at 0, so bind lets the kernel choose a free loopback port;
  // getsockname then reads that port back for `url()`.
  explicit ServidorCrudo(std::string respuesta) : respuesta_(std::move(respuesta)) {
    escucha_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in dir{};
    dir.sin_family = AF_INET;
    dir.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t largo = sizeof dir;
    if (::bind(escucha_, reinterpret_cast<sockaddr*>(&dir), sizeof dir) != 0 ||
        ::listen(escucha_, 8) != 0 ||
        ::getsockname(escucha_, reinterpret_cast<sockaddr*>(&dir), &largo) != 0) {
      throw std::runtime_error("servidor crudo");
    }
    puerto_ = ntohs(dir.sin_port);
    // Reads each request only up to the end of its headers, or until the peer closes. It ignores
    // any body, writes the canned bytes and closes the connection.
    hilo_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(escucha_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;  // closed: the test is over
        std::string pedido;
        char trozo[1024];
        while (pedido.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::read(c, trozo, sizeof trozo);
          if (n <= 0) break;
          pedido.append(trozo, static_cast<size_t>(n));
        }
        if (::write(c, respuesta_.data(), respuesta_.size()) < 0) {
          // The client gave up: nothing to answer.
        }
        ::close(c);
      }
    });
  }
  // shutdown makes the blocked accept4 fail so the thread's loop returns; without it, join would
  // wait forever.
  ~ServidorCrudo() {
    ::shutdown(escucha_, SHUT_RDWR);
    ::close(escucha_);
    hilo_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(puerto_) + "/"; }

 private:
  std::string respuesta_;
  int escucha_ = -1;
  int puerto_ = 0;
  std::thread hilo_;
};

// Expects Host first, then the given headers in their given order, then Content-Length from the
// file. The header lookup uses "etag" against a reply header sent as "ETag".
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
  // 24 << 20 is 25,165,824 bytes. Comparing MD5 hex strings keeps a failure message short instead
  // of dumping megabytes.
  std::string grande(24 << 20, '\0');
  for (size_t i = 0; i < grande.size(); ++i) grande[i] = static_cast<char>((i * 2654435761u) >> 13);
  doble.responder("GET", "/contenido", {200, {}, grande, "application/octet-stream"});
  const fs::path destino = entorno.raiz() / "bajado.bin";
  const auto r = transporte->descargar(solicitud("GET", "/contenido"), destino);
  ASSERT_TRUE(r.respuesta);
  EXPECT_EQ(r.respuesta->estado, 200);
  // For a download, `carga` is the destination path rather than the body.
  EXPECT_EQ(r.carga, destino);
  EXPECT_EQ(hexadecimal(md5(leerArchivo(destino).value())), hexadecimal(md5(grande)));

  doble.responder("PUT", "/contenido", {201, {}, ""});
  const auto s = transporte->subir(solicitud("PUT", "/contenido"), destino);
  EXPECT_EQ(s.respuesta->estado, 201);
  const auto grabada = doble.solicitudes().back();
  // Uploading from the file just downloaded sends its size as Content-Length and the same bytes as
  // the body.
  EXPECT_EQ(grabada.cabecera("Content-Length"), std::to_string(grande.size()));
  EXPECT_EQ(hexadecimal(md5(grabada.cuerpo)), hexadecimal(md5(grande)));
}

TEST_F(TransportePrueba, UnaDescargaFallidaNoDejaArchivo) {
  // After this programmed failing reply the download must throw, and no partial file may remain at
  // `destino`.
  doble.programar("GET", "/contenido", {{}, 0ms, true, -1});
  const fs::path destino = entorno.raiz() / "bajado.bin";
  EXPECT_THROW(transporte->descargar(solicitud("GET", "/contenido"), destino), ErrorPlataforma);
  EXPECT_FALSE(fs::exists(destino));

  // A destination inside a directory that does not exist must also end in ErrorPlataforma.
  EXPECT_THROW(transporte->descargar(solicitud("GET", "/contenido"), entorno.raiz() / "no" / "hay"),
               ErrorPlataforma);
}

TEST_F(TransportePrueba, FallosDeTransporteConCodigosDeCargaDeUrl) {
  // The flag is already set before the request starts, so the result must be `cancelado` whatever
  // the server does.
  auto cancelada = std::make_shared<std::atomic<bool>>(true);
  auto s = solicitud("GET", "/lento");
  s.cancelacion = cancelada;
  EXPECT_EQ(codigoDeError(s), codigo_url::cancelado);

  doble.programar("GET", "/lento", {{200, {}, "tarde"}, 2500ms, false, -1});
  s = solicitud("GET", "/lento");
  // The double waits 2500 ms before answering and the limit is 1000 ms, so the request must end as
  // `tiempoAgotado`.
  s.limite = 1000ms;
  EXPECT_EQ(codigoDeError(s), codigo_url::tiempoAgotado);

  s = solicitud("GET", "/");
  // Nothing is expected to listen on loopback port 1, so the connection is refused.
  s.url = "https://127.0.0.1:1/";
  EXPECT_EQ(codigoDeError(s), codigo_url::noSePuedeConectar);

  // An ftp scheme is refused as an invalid URL rather than attempted.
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

TEST_F(TransportePrueba, RespuestasQueNoSonHttpValidoSonRespuestaIncorrecta) {
  const struct {
    const char* nombre;
    std::string bytes;
  } casos[] = {
      {"HTTP/0.9: cuerpo sin línea de estado", "<html>hola</html>\r\n"},
      {"línea de estado ilegible", "HTTP/1.1 abc\r\nContent-Length: 0\r\n\r\n"},
      {"estado de más de tres cifras", "HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    ServidorCrudo servidor(c.bytes);
    // A bare request with none of the fixture's headers, aimed at the plain-HTTP raw server.
    SolicitudHttp s;
    s.url = servidor.url();
    try {
      transporte->datos(s);
      ADD_FAILURE() << "se esperaba un error";
    } catch (const ErrorPlataforma& e) {
      EXPECT_EQ(e.dominio(), kDominioUrl);
      // `descripcion()` is streamed so a wrong code shows the transport's own message.
      EXPECT_EQ(e.codigo(), codigo_url::respuestaIncorrecta) << e.descripcion();
    }
  }
}

TEST_F(TransportePrueba, UnFalloDeLecturaAlSubirEsDelSistemaDeArchivos) {
  // A directory opens and has a size, but every read fails with EISDIR: the
  // upload must end with that error, not as a cancellation.
  doble.responder("PUT", "/contenido", {201, {}, ""});
  const fs::path carpeta = entorno.raiz() / "carpeta";
  fs::create_directories(carpeta);
  try {
    // The double is set to answer 201, so the only way this call can fail is while reading the
    // source.
    transporte->subir(solicitud("PUT", "/contenido"), carpeta);
    ADD_FAILURE() << "se esperaba un error";
  } catch (const ErrorPlataforma& e) {
    EXPECT_EQ(e.dominio(), kDominioPosix) << e.descripcion();
    EXPECT_EQ(e.codigo(), EISDIR);
  }
}

TEST_F(TransportePrueba, MuchasTransferenciasALaVezPorUnTransporte) {
  // Data requests, downloads and uploads from many threads at once through one
  // transport; every body arrives whole, and connections are reused rather
  // than opened per request.
  constexpr int kHilos = 8;
  constexpr int kRondas = 10;
  const std::string grande = bytesDePrueba(300'000, 7);
  doble.responder("GET", "/contenido", {200, {}, grande, "application/octet-stream"});
  // Paths under /eco/ answer with "path:body"; other paths return nullopt and fall through to the
  // reply registered for /contenido. An upload to "/eco/3-0" is therefore answered "/eco/3-0:"
  // followed by the file's bytes.
  doble.agregarManejador(
      [](const pruebas::SolicitudGrabada& s) -> std::optional<pruebas::Respuesta> {
        if (s.ruta.starts_with("/eco/"))
          return pruebas::Respuesta{200, {}, s.ruta + ":" + s.cuerpo, "text/plain"};
        return std::nullopt;
      });
  std::vector<fs::path> origenes;
  for (int h = 0; h < kHilos; ++h) {
    origenes.push_back(entorno.raiz() / ("origen-" + std::to_string(h)));
    std::ofstream(origenes.back(), std::ios::binary) << bytesDePrueba(200'000 + h, h);
  }
  std::atomic<int> fallos{0};
  // The threads open their first connections one after another: the double
  // accepts only a short queue of connections at once (which a slow build,
  // under a sanitizer, overflows); from then on everything runs at once.
  std::atomic<int> conectados{0};
  std::vector<std::thread> hilos;
  for (int h = 0; h < kHilos; ++h) {
    hilos.emplace_back([&, h] {
      std::string paso;
      try {
        for (int r = 0; r < kRondas; ++r) {
          paso = "datos " + std::to_string(r);
          const std::string ruta = "/eco/" + std::to_string(h) + "-" + std::to_string(r);
          auto s = solicitud("POST", ruta);
          s.cuerpo = "cuerpo " + std::to_string(h);
          // Thread h waits until h threads have finished their first request, so first connections
          // open one at a time.
          if (r == 0) {
            while (conectados.load() < h) std::this_thread::sleep_for(1ms);
          }
          if (transporte->datos(s).carga != ruta + ":cuerpo " + std::to_string(h)) ++fallos;
          // Counted only after the first request returns, so the next thread starts only once this
          // one holds a connection.
          if (r == 0) ++conectados;

          paso = "descarga " + std::to_string(r);
          const fs::path destino = entorno.raiz() / ("bajado-" + std::to_string(h));
          transporte->descargar(solicitud("GET", "/contenido"), destino);
          if (leerArchivo(destino) != grande) ++fallos;

          paso = "subida " + std::to_string(r);
          const auto subida = transporte->subir(solicitud("PUT", ruta), origenes[h]);
          if (subida.carga != ruta + ":" + bytesDePrueba(200'000 + h, h)) ++fallos;
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << paso << ": " << e.what();
        ++fallos;
        ++conectados;  // the others do not wait for a thread that gave up
      }
    });
  }
  for (auto& hilo : hilos) hilo.join();
  EXPECT_EQ(fallos.load(), 0);
  const auto grabadas = doble.solicitudes();
  // 8 threads × 10 rounds × 3 requests gives 240 recorded requests.
  EXPECT_EQ(grabadas.size(), static_cast<size_t>(kHilos * kRondas * 3));
  std::set<int> conexiones;
  for (const auto& g : grabadas) conexiones.insert(g.puertoCliente);
  // Each TCP connection has its own client port. At most 16 distinct ports across 240 requests
  // shows that connections were reused.
  EXPECT_LE(conexiones.size(), static_cast<size_t>(2 * kHilos))
      << "conexiones abiertas por solicitud";
}

}  // namespace
}  // namespace quorvia::plataforma
