// The digest of a file written into the drive from start to end in order is
// kept as the bytes arrive and goes with its upload, so the upload does not
// read the file a second time; any other way of writing it, or any doubt,
// leaves the upload to read the file as before.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fijo_montaje.h"
#include "plataforma/cripto.h"
#include "plataforma/resumen_anotado.h"

namespace quorvia {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pruebas::bytesDePrueba;
using pruebas::hastaQue;
using pruebas::Id;

std::string md5De(std::string_view datos) {
  const auto d = plataforma::md5(datos);
  return plataforma::base64(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// Written as cp writes: opened with `banderas`, then piece after piece in order.
void escribirEnOrden(const fs::path& ruta, const std::string& datos, int banderas) {
  const int fd = ::open(ruta.c_str(), banderas | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << ruta << ": " << std::strerror(errno);
  for (std::size_t hecho = 0; hecho < datos.size();) {
    const std::size_t trozo = std::min<std::size_t>(64 * 1024, datos.size() - hecho);
    const ssize_t n = ::write(fd, datos.data() + hecho, trozo);
    ASSERT_GT(n, 0) << std::strerror(errno);
    hecho += static_cast<std::size_t>(n);
  }
  ASSERT_EQ(::close(fd), 0);
}

void escribirEn(int fd, const std::string& datos, off_t desde) {
  ASSERT_EQ(::pwrite(fd, datos.data(), datos.size(), desde), static_cast<ssize_t>(datos.size()))
      << std::strerror(errno);
}

class ResumenEscritura : public pruebas::FijoMontaje {
 protected:
  ResumenEscritura() { s = pruebas::sembrar(doble->firma()); }

  // The staging copy that holds exactly `datos`.
  std::optional<fs::path> preparadoCon(const std::string& datos) const {
    std::error_code error;
    for (const auto& e : fs::directory_iterator(carpetaPreparados(), error)) {
      if (e.is_regular_file() && pruebas::leer(e.path()) == datos) return e.path();
    }
    return std::nullopt;
  }
  // The digest noted on the staging copy holding `datos`, when one names it.
  std::optional<std::string> notaDe(const std::string& datos) const {
    const auto ruta = preparadoCon(datos);
    if (!ruta) return std::nullopt;
    const int fd = ::open(ruta->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const auto nota = plataforma::resumenAnotado(fd);
    ::close(fd);
    if (!nota) return std::nullopt;
    return plataforma::base64(
        std::string_view(reinterpret_cast<const char*>(nota->data()), nota->size()));
  }

  // The digests announced, in order, for the new document `nombre` or for
  // new contents of the document `id`.
  std::vector<std::string> md5Anunciados(const std::string& nombre, std::optional<Id> id) const {
    std::vector<std::string> r;
    for (const auto& sol : doble->solicitudes()) {
      if (sol.metodo != "POST") continue;
      if (id ? sol.ruta != "/api/drive/sync/subir/edicion/" + std::to_string(*id) + "/iniciar"
             : sol.ruta != "/api/drive/sync/subir/iniciar") {
        continue;
      }
      const auto cuerpo = boost::json::parse(sol.cuerpo).as_object();
      if (!id && cuerpo.at("nombre").as_string() != nombre) continue;
      r.emplace_back(cuerpo.at("md5Base64").as_string());
    }
    return r;
  }

  std::string contenido(Id id) const { return doble->firma().documento(id)->contenido; }
  bool llegaUnaVez(const std::string& nombre, const std::string& datos) {
    return hastaQue([&] {
      const auto docs = documentosLlamados(nombre);
      return docs.size() == 1 && docs[0].contenido == datos;
    });
  }

  pruebas::Sembrado s;
};

// A new file and a document saved over, each written from start to end: the
// announcement carries the digest kept while writing. The staging copies'
// bytes are then changed behind the host's back, keeping length and time, so
// a second reading would announce another digest. The storage refuses bytes
// that do not match what was announced: the kept digest is dropped and the
// next attempt reads the file, so what is on the disk is what arrives.
TEST_F(ResumenEscritura, UnArchivoEscritoEnOrdenSeAnunciaConElResumenTomadoAlEscribir) {
  arrancar({"--limite", "5", "--repaso", "1", "--quietud", "600"});
  struct Caso {
    std::string que;
    fs::path ruta;
    std::string datos;
    int banderas;  // 0: copied with cp
    std::optional<Id> documento;  // none: a new document
    std::string alterado = {};
  };
  std::vector<Caso> casos = {
      {"nuevo", documentos() / "en orden.bin", bytesDePrueba((3 << 20) + 17, 1),
       O_CREAT | O_WRONLY | O_TRUNC, std::nullopt},
      {"guardado encima", misDocumentos() / "nota.txt", bytesDePrueba((1 << 20) + 5, 2),
       O_WRONLY | O_TRUNC, s.nota},
      {"cp", documentos() / "copiado.bin", bytesDePrueba((5 << 20) + 3, 7), 0, std::nullopt},
  };
  for (auto& c : casos) {
    SCOPED_TRACE(c.que);
    if (c.banderas != 0) {
      escribirEnOrden(c.ruta, c.datos, c.banderas);
    } else {
      const fs::path origen = entorno.raiz() / c.ruta.filename();
      ASSERT_EQ(pruebas::escribir(origen, c.datos), 0);
      ASSERT_EQ(pruebas::ejecutar({"cp", origen.string(), c.ruta.string()}).estado, 0);
    }
    EXPECT_TRUE(hastaQue([&] { return notaDe(c.datos) == md5De(c.datos); }))
        << anfitrion->salida();
  }
  ASSERT_EQ(anfitrion->detener(), 0) << anfitrion->salida();
  for (auto& c : casos) {
    SCOPED_TRACE(c.que);
    const auto ruta = preparadoCon(c.datos);
    ASSERT_TRUE(ruta);
    struct stat antes {};
    ASSERT_EQ(::stat(ruta->c_str(), &antes), 0);
    c.alterado = c.datos;
    for (auto& b : c.alterado) b = static_cast<char>(~b);
    const int fd = ::open(ruta->c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    escribirEn(fd, c.alterado, 0);
    const timespec tiempos[2] = {antes.st_atim, antes.st_mtim};
    ASSERT_EQ(::futimens(fd, tiempos), 0);
    ::close(fd);
    // Still the file the note names, as far as anyone reading it can tell.
    ASSERT_EQ(notaDe(c.alterado), md5De(c.datos));
  }

  arrancar(argumentosEscritura());
  for (const auto& c : casos) {
    SCOPED_TRACE(c.que);
    const std::string nombre = c.ruta.filename().string();
    if (c.documento) {
      EXPECT_TRUE(hastaQue([&] { return contenido(*c.documento) == c.alterado; }))
          << anfitrion->salida();
    } else {
      EXPECT_TRUE(llegaUnaVez(nombre, c.alterado)) << anfitrion->salida();
    }
    const auto anunciados = md5Anunciados(nombre, c.documento);
    ASSERT_GE(anunciados.size(), 2u);
    EXPECT_EQ(anunciados.front(), md5De(c.datos));
    EXPECT_EQ(anunciados.back(), md5De(c.alterado));
  }
}

// Written any other way than from start to end in one go, the file goes up
// with the digest of its bytes as they end, read from the file: the digest
// kept for what was first written (checked before the change) does not
// survive the change.
TEST_F(ResumenEscritura, EscritoDeOtraManeraSeAnunciaConElResumenDeLoQueQueda) {
  arrancar({"--limite", "5", "--repaso", "1", "--quietud", "600"});
  const std::string a = bytesDePrueba(4096, 3), b = bytesDePrueba(5000, 4);
  struct Caso {
    std::string que;
    std::function<std::string(const fs::path&, const std::string& primero)> cambio;
  };
  const std::vector<Caso> casos = {
      {"posterior y luego anterior",
       [&](const fs::path& r, const std::string&) {
         const int fd = ::open(r.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
         escribirEn(fd, b, 4096);
         escribirEn(fd, a, 0);
         ::close(fd);
         return a + b;
       }},
      {"acortado abierto",
       [&](const fs::path& r, const std::string&) {
         const int fd = ::open(r.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
         escribirEn(fd, a, 0);
         escribirEn(fd, b, 4096);
         EXPECT_EQ(::ftruncate(fd, 6000), 0);
         ::close(fd);
         return (a + b).substr(0, 6000);
       }},
      {"acortado por su nombre",
       [&](const fs::path& r, const std::string& primero) {
         EXPECT_EQ(::truncate(r.c_str(), 1000), 0);
         return primero.substr(0, 1000);
       }},
      {"añadido tras reabrir",
       [&](const fs::path& r, const std::string& primero) {
         const int fd = ::open(r.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         EXPECT_EQ(::write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
         ::close(fd);
         return primero + b;
       }},
      {"reescrito en su sitio",
       [&](const fs::path& r, const std::string& primero) {
         const int fd = ::open(r.c_str(), O_WRONLY | O_CLOEXEC);
         std::string otro = primero;
         for (auto& c : otro) c = static_cast<char>(c ^ 0x5a);
         escribirEn(fd, otro, 0);
         ::close(fd);
         return otro;
       }},
  };
  std::vector<std::string> finales;
  for (std::size_t i = 0; i < casos.size(); ++i) {
    SCOPED_TRACE(casos[i].que);
    const fs::path ruta = documentos() / ("cambiado " + std::to_string(i) + ".bin");
    const std::string primero = bytesDePrueba(200000 + i, static_cast<std::uint32_t>(10 + i));
    escribirEnOrden(ruta, primero, O_CREAT | O_WRONLY | O_TRUNC);
    EXPECT_TRUE(hastaQue([&] { return notaDe(primero) == md5De(primero); }))
        << anfitrion->salida();
    finales.push_back(casos[i].cambio(ruta, primero));
  }
  ASSERT_EQ(anfitrion->detener(), 0) << anfitrion->salida();
  for (std::size_t i = 0; i < casos.size(); ++i) {
    SCOPED_TRACE(casos[i].que);
    ASSERT_TRUE(preparadoCon(finales[i]));
    EXPECT_EQ(notaDe(finales[i]), std::nullopt);
  }

  arrancar(argumentosEscritura());
  for (std::size_t i = 0; i < casos.size(); ++i) {
    SCOPED_TRACE(casos[i].que);
    const std::string nombre = "cambiado " + std::to_string(i) + ".bin";
    EXPECT_TRUE(llegaUnaVez(nombre, finales[i])) << anfitrion->salida();
    EXPECT_THAT(md5Anunciados(nombre, std::nullopt),
                ::testing::Each(::testing::Eq(md5De(finales[i]))));
  }
}

// Written again while its upload is under way: the upload goes on with the
// bytes and digest it started with, and the new bytes follow with their own.
TEST_F(ResumenEscritura, EscritoMientrasSeSubeCadaEnvioLlevaElResumenDeSusBytes) {
  arrancar(argumentosEscritura());
  doble->retenerPatron("PUT", "/almacen/*");
  const fs::path ruta = documentos() / "mientras.bin";
  const std::string primero = bytesDePrueba(300000, 5);
  escribirEnOrden(ruta, primero, O_CREAT | O_WRONLY | O_TRUNC);
  ASSERT_TRUE(hastaQue([&] { return solicitudesA("PUT", "/almacen/*") == 1; }))
      << anfitrion->salida();
  EXPECT_EQ(notaDe(primero), md5De(primero));

  std::string segundo = primero;
  const std::string cambio = bytesDePrueba(7000, 6);
  segundo.replace(100000, cambio.size(), cambio);
  const int fd = ::open(ruta.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  escribirEn(fd, cambio, 100000);
  ::close(fd);
  doble->liberar();

  EXPECT_TRUE(hastaQue([&] {
    const auto docs = documentosLlamados("mientras.bin");
    return docs.size() == 1 && docs[0].contenido == segundo;
  })) << anfitrion->salida();
  const auto docs = documentosLlamados("mientras.bin");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_THAT(md5Anunciados("mientras.bin", std::nullopt),
              ::testing::ElementsAre(md5De(primero)));
  EXPECT_THAT(md5Anunciados("", docs[0].id), ::testing::Each(::testing::Eq(md5De(segundo))));
  EXPECT_FALSE(md5Anunciados("", docs[0].id).empty());
}

}  // namespace
}  // namespace quorvia
