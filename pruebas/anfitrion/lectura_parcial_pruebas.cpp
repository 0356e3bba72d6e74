// Reading a document while its first fetch is still under way: the service
// double sends the first mebibyte of four and holds the rest until the test
// lets it go (or cuts it off), so what a reader gets before that can only
// come from the part already downloaded.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "fijo_montaje.h"

namespace quorvia {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pruebas::documentoNuevo;
using pruebas::hastaQue;
using pruebas::leer;

constexpr std::size_t kTamano = 4 << 20;
constexpr std::size_t kEnviados = 1 << 20;  // what the double sends before it holds

// Bytes that differ from one offset to the next, so a piece read from the
// wrong place shows.
std::string contenidoDePrueba() {
  std::string s(kTamano, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131 + i / 4099) % 251);
  return s;
}

struct Lectura {
  int error = 0;
  std::string bytes;
};

// `n` bytes at `desde` of an open file, or the errno of the read.
Lectura leerEn(int fd, off_t desde, std::size_t n) {
  Lectura r;
  r.bytes.resize(n);
  std::size_t hechos = 0;
  while (hechos < n) {
    const ssize_t k = ::pread(fd, r.bytes.data() + hechos, n - hechos, desde + hechos);
    if (k < 0) {
      r.error = errno;
      break;
    }
    if (k == 0) break;
    hechos += static_cast<std::size_t>(k);
  }
  r.bytes.resize(hechos);
  return r;
}

// Opens, reads `n` bytes at `desde` and closes: one reader of its own.
Lectura abrirYLeer(const fs::path& ruta, off_t desde, std::size_t n) {
  const int fd = ::open(ruta.c_str(), O_RDONLY);
  if (fd < 0) return {errno, {}};
  auto r = leerEn(fd, desde, n);
  ::close(fd);
  return r;
}

bool listo(const std::future<Lectura>& f) { return f.wait_for(0s) == std::future_status::ready; }

class LecturaParcialPruebas : public pruebas::FijoMontaje {
 protected:
  LecturaParcialPruebas() {
    pruebas::sembrar(doble->firma());
    id = doble->firma().agregarDocumento(documentoNuevo("grande.bin", contenido, 120));
  }
  // A limit well beyond what the held reads take, so none of them ends by it.
  void arrancarConMargen() { arrancar({"--limite", "60", "--repaso", "1"}); }
  void pausarDescarga(pruebas::Id documento = 0, const std::string& nombre = "grande.bin") {
    doble->pausarCuerpo(
        "GET", "/api/drive/webdav/doc/" + std::to_string(documento ? documento : id) + "/" + nombre,
        kEnviados);
  }
  fs::path ruta(const std::string& nombre = "grande.bin") const { return documentos() / nombre; }

  const std::string contenido = contenidoDePrueba();
  pruebas::Id id = 0;
};

// `head -c 100` of a document not yet on the disk ends while the service
// still holds most of it; the whole document then arrives in one download.
TEST_F(LecturaParcialPruebas, LosPrimerosBytesSeLeenMientrasLlegaElResto) {
  arrancarConMargen();
  ASSERT_TRUE(fs::exists(ruta()));
  pausarDescarga();
  auto cabeza = std::async(std::launch::async,
                           [&] { return pruebas::ejecutar({"head", "-c", "100", ruta().string()}); });
  const bool antesDelResto =
      hastaQue([&] { return cabeza.wait_for(0s) == std::future_status::ready; });
  doble->liberar();
  EXPECT_TRUE(antesDelResto) << anfitrion->salida();
  const auto salida = cabeza.get();
  EXPECT_EQ(salida.estado, 0);
  EXPECT_EQ(salida.texto, contenido.substr(0, 100));
  EXPECT_EQ(leer(ruta()), contenido);
  EXPECT_EQ(descargas(id), 1);
}

// Readers of one document at different places each get their own bytes: at
// once those already downloaded, the others once they arrive; one download
// serves them all.
TEST_F(LecturaParcialPruebas, LectoresEnDistintosPuntosEsperanCadaUnoSusBytes) {
  arrancarConMargen();
  ASSERT_TRUE(fs::exists(ruta()));
  pausarDescarga();
  struct Pedido {
    off_t desde;
    std::size_t n;
  };
  // Far enough below the pause that the kernel's read-ahead stays short of it.
  const std::vector<Pedido> yaLlegados = {{0, 4096}, {300 << 10, 70000}, {600 << 10, 10}};
  const std::vector<Pedido> porLlegar = {{kEnviados, 4096}, {3 << 20, 200000}, {kTamano - 100, 100}};
  std::vector<std::future<Lectura>> primeros, otros;
  for (const auto& p : yaLlegados) {
    primeros.push_back(std::async(std::launch::async, [&, p] { return abrirYLeer(ruta(), p.desde, p.n); }));
  }
  for (const auto& p : porLlegar) {
    otros.push_back(std::async(std::launch::async, [&, p] { return abrirYLeer(ruta(), p.desde, p.n); }));
  }
  const bool antesDelResto = hastaQue([&] {
    return std::all_of(primeros.begin(), primeros.end(), [](const auto& f) { return listo(f); });
  });
  // Their bytes are still on the service: nothing could have answered them.
  const bool otrosEsperaban =
      std::none_of(otros.begin(), otros.end(), [](const auto& f) { return listo(f); });
  doble->liberar();
  EXPECT_TRUE(antesDelResto) << anfitrion->salida();
  EXPECT_TRUE(otrosEsperaban);
  for (std::size_t i = 0; i < yaLlegados.size(); ++i) {
    const auto r = primeros[i].get();
    EXPECT_EQ(r.error, 0) << std::strerror(r.error);
    EXPECT_TRUE(r.bytes == contenido.substr(yaLlegados[i].desde, yaLlegados[i].n)) << i;
  }
  for (std::size_t i = 0; i < porLlegar.size(); ++i) {
    const auto r = otros[i].get();
    EXPECT_EQ(r.error, 0) << std::strerror(r.error);
    EXPECT_TRUE(r.bytes == contenido.substr(porLlegar[i].desde, porLlegar[i].n)) << i;
  }
  EXPECT_EQ(descargas(id), 1);
}

// A download cut off half-way fails the read waiting for the rest with EIO,
// leaves nothing in the cache, and the next open fetches the whole document.
TEST_F(LecturaParcialPruebas, UnaTraidaCortadaFallaConEioYLaSiguienteTraeTodo) {
  arrancarConMargen();
  ASSERT_TRUE(fs::exists(ruta()));
  pausarDescarga();
  auto abierto = std::async(std::launch::async, [&] {
    const int fd = ::open(ruta().c_str(), O_RDONLY);
    return std::make_pair(fd, fd < 0 ? Lectura{errno, {}} : leerEn(fd, 0, 4096));
  });
  const bool antesDelCorte =
      hastaQue([&] { return abierto.wait_for(0s) == std::future_status::ready; });
  if (!antesDelCorte) doble->liberar();
  ASSERT_TRUE(antesDelCorte) << anfitrion->salida();
  const auto [fd, primera] = abierto.get();
  ASSERT_GE(fd, 0) << std::strerror(primera.error);
  EXPECT_TRUE(primera.bytes == contenido.substr(0, 4096));

  auto resto = std::async(std::launch::async, [&, fd = fd] { return leerEn(fd, 3 << 20, 4096); });
  doble->cortar();
  EXPECT_EQ(resto.get().error, EIO);
  ::close(fd);

  // Nothing of the failed download went into the cache.
  std::vector<fs::path> enCache;
  for (const auto& e :
       fs::recursive_directory_iterator(entorno.raiz() / "cache" / "quorvia" / "contenido")) {
    if (e.is_regular_file()) enCache.push_back(e.path());
  }
  EXPECT_TRUE(enCache.empty()) << enCache.front();

  doble->olvidarPausas();
  EXPECT_EQ(leer(ruta()), contenido);
  EXPECT_EQ(descargas(id), 2);
}

// What keeps a document's bytes (an append, the copy that an editor's
// rename aside makes) starts from the whole document, never from the part
// downloaded so far, though a reader is already reading that part.
TEST_F(LecturaParcialPruebas, LoQueCopiaElDocumentoLoCopiaEntero) {
  struct Caso {
    std::string nombre;
    std::function<int(const fs::path&)> hacer;  // 0 or the errno
    std::string desde;                           // where the drive then shows the result
    std::string esperado;
  };
  const std::vector<Caso> casos = {
      {"anadido.bin",
       [](const fs::path& r) { return pruebas::escribir(r, "+FIN", O_WRONLY | O_APPEND); },
       "anadido.bin", contenido + "+FIN"},
      {"apartado.bin",
       [](const fs::path& r) {
         return ::rename(r.c_str(), (r.string() + "~").c_str()) == 0 ? 0 : errno;
       },
       "apartado.bin~", contenido},
  };
  std::map<std::string, pruebas::Id> ids;
  for (const auto& c : casos) {
    ids[c.nombre] = doble->firma().agregarDocumento(documentoNuevo(c.nombre, contenido, 120));
  }
  arrancar({"--limite", "60", "--repaso", "1", "--quietud", "0.2"});
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    ASSERT_TRUE(fs::exists(ruta(c.nombre)));
    pausarDescarga(ids[c.nombre], c.nombre);
    auto primera = std::async(std::launch::async, [&] { return abrirYLeer(ruta(c.nombre), 0, 4096); });
    const bool leyendo = hastaQue([&] { return listo(primera); });
    auto hecho = std::async(std::launch::async, [&] { return c.hacer(ruta(c.nombre)); });
    doble->liberar();
    ASSERT_TRUE(leyendo) << anfitrion->salida();
    EXPECT_TRUE(primera.get().bytes == contenido.substr(0, 4096));
    ASSERT_EQ(hecho.get(), 0);
    const std::string visto = leer(ruta(c.desde)).value_or("<sin leer>");
    EXPECT_EQ(visto.size(), c.esperado.size());
    EXPECT_TRUE(visto == c.esperado);
    doble->olvidarPausas();
  }
}

}  // namespace
}  // namespace quorvia
