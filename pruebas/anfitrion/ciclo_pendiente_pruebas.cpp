// The life of a pending change at its edges: a file kept open while it is
// renamed over a document, a save over a new file on its way up, its
// deletion meanwhile, the same bytes refused again and again, and a staging
// copy removed behind the host's back. Each case ends with the user's bytes
// on the service exactly once or in the recovery folder, never half of them.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "fijo_montaje.h"

namespace quorvia {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using pruebas::escribir;
using pruebas::hastaQue;
using pruebas::leer;
using ::testing::HasSubstr;

bool esta(const fs::path& ruta) {
  struct stat st {};
  return ::lstat(ruta.c_str(), &st) == 0;
}

bool escribirTodo(int fd, const std::string& datos) {
  return ::write(fd, datos.data(), datos.size()) == static_cast<ssize_t>(datos.size());
}

class CicloPendientePruebas : public pruebas::FijoMontaje {
 protected:
  CicloPendientePruebas() { s = pruebas::sembrar(doble->firma()); }

  int anunciosDeEdicion(pruebas::Id id) const {
    return solicitudesA("POST", "/api/drive/sync/subir/edicion/" + std::to_string(id) + "/iniciar");
  }

  // The host's own status, as `quorvia-anfitrion estado --json` prints it.
  static std::optional<json::object> estado() {
    const auto salida = pruebas::ejecutar(
        {(pruebas::directorioConstruccion() / "bin" / "quorvia-anfitrion").string(), "estado",
         "--json"});
    if (salida.estado != 0) return std::nullopt;
    const auto valor = json::parse(salida.texto);
    const auto& dominios = valor.as_object().at("dominios").as_array();
    if (dominios.empty()) return std::nullopt;
    return dominios[0].as_object();
  }

  // The staging copies the host keeps for the domain, wherever they live.
  std::vector<fs::path> copiasDeTrabajo() const {
    std::vector<fs::path> copias;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(entorno.raiz(), error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (error) break;
      const auto& ruta = it->path();
      if (ruta.parent_path().filename() == pruebas::kDominio.identifier &&
          ruta.parent_path().parent_path().filename() == "preparados" && it->is_regular_file()) {
        copias.push_back(ruta);
      }
    }
    return copias;
  }

  pruebas::Sembrado s;
};

// A program writes half of a temporary copy, renames it over the document
// while it still has it open, writes the rest and closes: the document gets
// every byte, sent once, after the close; never the half.
TEST_F(CicloPendientePruebas, UnArchivoAbiertoRenombradoSobreUnDocumentoSubeTodoAlCerrarse) {
  arrancar(argumentosEscritura());
  const std::string primera(6199, 'A');
  const std::string segunda(15376 - 6199, 'B');
  const fs::path borrador = documentos() / ".borrador.tmp";
  const int fd = ::open(borrador.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_TRUE(escribirTodo(fd, primera));
  ASSERT_EQ(::rename(borrador.c_str(), (documentos() / "demanda.pdf").c_str()), 0)
      << std::strerror(errno);
  // Open all along: nothing goes up, however long the quiet period has been over.
  EXPECT_FALSE(hastaQue([&] { return anunciosDeEdicion(s.demanda) > 0; }, 1500ms))
      << anfitrion->salida();
  ASSERT_TRUE(escribirTodo(fd, segunda));
  ASSERT_EQ(::close(fd), 0);

  EXPECT_TRUE(hastaQue(
      [&] { return doble->firma().documento(s.demanda)->contenido == primera + segunda; }, 20s))
      << doble->firma().documento(s.demanda)->contenido.size() << " bytes\n"
      << anfitrion->salida();
  EXPECT_EQ(leer(documentos() / "demanda.pdf"), primera + segunda);
  EXPECT_EQ(anunciosDeEdicion(s.demanda), 1);
  EXPECT_TRUE(documentosLlamados(".borrador.tmp").empty());
}

// A new file is on its way up when the user saves over it (a copy renamed
// over it) or deletes it: the drive waits for the upload to end, and then
// it is a document of the service. The save becomes its new contents; the
// deletion is refused as for any document. Never two documents, never a
// file that comes back after it was deleted.
TEST_F(CicloPendientePruebas, GuardarSobreOBorrarUnArchivoNuevoQueSubeEsperaAQueSuba) {
  arrancar(argumentosEscritura());
  doble->retenerPatron("PUT", "/almacen/*");
  ASSERT_EQ(escribir(documentos() / "alegato.txt", "PRIMERA VERSION"), 0);
  ASSERT_EQ(escribir(misDocumentos() / "borrar.txt", "NO SE BORRA"), 0);
  ASSERT_TRUE(hastaQue([&] { return solicitudesA("PUT", "/almacen/*") == 2; }))
      << anfitrion->salida();

  ASSERT_EQ(escribir(documentos() / ".alegato.txt.nuevo", "SEGUNDA VERSION"), 0);
  int guardado = -1;
  int borrado = -1;
  std::thread guardar([&] {
    guardado = ::rename((documentos() / ".alegato.txt.nuevo").c_str(),
                        (documentos() / "alegato.txt").c_str()) == 0
                   ? 0
                   : errno;
  });
  std::thread borrar(
      [&] { borrado = ::unlink((misDocumentos() / "borrar.txt").c_str()) == 0 ? 0 : errno; });
  // Both wait for the uploads under way (in two folders: the kernel lets
  // one change of a folder's entries happen at a time).
  EXPECT_FALSE(hastaQue([&] { return guardado >= 0 || borrado >= 0; }, 300ms));
  doble->liberar();
  guardar.join();
  borrar.join();
  EXPECT_EQ(guardado, 0);
  EXPECT_EQ(borrado, EPERM);

  EXPECT_TRUE(hastaQue(
      [&] {
        const auto docs = documentosLlamados("alegato.txt");
        return docs.size() == 1 && docs[0].contenido == "SEGUNDA VERSION";
      },
      20s))
      << anfitrion->salida();
  EXPECT_EQ(leer(documentos() / "alegato.txt"), "SEGUNDA VERSION");
  EXPECT_EQ(documentosLlamados("borrar.txt").size(), 1U);
  EXPECT_EQ(leer(misDocumentos() / "borrar.txt"), "NO SE BORRA");
  EXPECT_TRUE(documentosLlamados(".alegato.txt.nuevo").empty());
}

// The service refuses the same bytes (read-only, too large, invalid) again
// and again: after the third refusal the file counts as refused, is undone
// in the drive and kept in the recovery folder, and the status names it by
// its path in the drive. A checksum the storage refused is not such a
// refusal: that transfer is tried again (other tests).
TEST_F(CicloPendientePruebas, ElMismoRechazoTresVecesEsUnRechazo) {
  arrancar(argumentosEscritura());
  pruebas::Respuesta r422 = pruebas::conEstado(422);
  doble->programar("POST", "/api/drive/sync/subir/iniciar", pruebas::Falla{.respuesta = r422});
  ASSERT_EQ(escribir(documentos() / "enorme.txt", "NO CABE"), 0);

  EXPECT_TRUE(hastaQue(
      [&] {
        for (const auto& [nombre, datos] : recuperados()) {
          if (nombre.ends_with(" enorme.txt")) return datos == "NO CABE";
        }
        return false;
      },
      20s))
      << anfitrion->salida();
  EXPECT_EQ(solicitudesA("POST", "/api/drive/sync/subir/iniciar"), 3);
  EXPECT_FALSE(esta(documentos() / "enorme.txt"));
  // The host writes its status down within a second of a change.
  std::string ruta;
  EXPECT_TRUE(hastaQue([&] {
    const auto dominio = estado();
    if (!dominio) return false;
    for (const auto& subida : dominio->at("subidas").as_array()) {
      const auto& o = subida.as_object();
      if (o.at("estado") == "rechazado") ruta = o.at("ruta").as_string();
    }
    return !ruta.empty();
  }));
  EXPECT_EQ(ruta, "2. Procesos judiciales/120 Pérez contra Gómez/1. Documentos/enorme.txt");
}

// A staging copy removed behind the host's back (a cleaning tool, a user in
// the wrong folder) leaves nothing to send: the change goes, the journal
// says so, the drive shows the service's version again and nothing is
// retried for ever.
TEST_F(CicloPendientePruebas, UnaCopiaDeTrabajoQueDesaparecioDejaLaVersionDelServicio) {
  arrancar(argumentosEscritura());
  doble->programarPatron("PUT", "/almacen/*", pruebas::Falla{.respuesta = pruebas::conEstado(503)});
  ASSERT_EQ(escribir(documentos() / "demanda.pdf", "EDICION PERDIDA"), 0);
  ASSERT_TRUE(hastaQue([&] { return solicitudesA("PUT", "/almacen/*") >= 1; }))
      << anfitrion->salida();
  const auto copias = copiasDeTrabajo();
  ASSERT_FALSE(copias.empty());
  for (const auto& c : copias) fs::remove(c);
  doble->olvidarProgramas();
  senalarErrorResuelto();

  EXPECT_TRUE(hastaQue([&] { return leer(documentos() / "demanda.pdf") == "DEMANDA"; }))
      << leer(documentos() / "demanda.pdf").value_or("(nada)") << "\n"
      << anfitrion->salida();
  EXPECT_THAT(anfitrion->salida(), HasSubstr("ya no está; se deja la versión del servicio"));
  EXPECT_EQ(doble->firma().documento(s.demanda)->contenido, "DEMANDA");
  // Nothing is left to retry (the status is written within a second).
  EXPECT_TRUE(hastaQue([&] {
    const auto dominio = estado();
    return dominio && dominio->at("subidas").as_array().empty();
  })) << json::serialize(estado().value_or(json::object{}));
  // And the document can be edited again.
  ASSERT_EQ(escribir(documentos() / "demanda.pdf", "OTRA EDICION"), 0);
  EXPECT_TRUE(hastaQue(
      [&] { return doble->firma().documento(s.demanda)->contenido == "OTRA EDICION"; }, 20s))
      << anfitrion->salida();
}

}  // namespace
}  // namespace quorvia
