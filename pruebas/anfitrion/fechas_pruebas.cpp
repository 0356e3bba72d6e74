// The times of documents in the drive: the time a user (or `cp -p`, or
// `rsync -a`) gives a document stays after the upload and across restarts,
// until the service's contents change, so copying a folder again finds
// nothing to copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "fijo_montaje.h"

namespace quorvia {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pruebas::hastaQue;
using ::testing::HasSubstr;

timespec fechaDe(const fs::path& ruta) {
  struct stat st {};
  if (::stat(ruta.c_str(), &st) != 0) return {-1, -1};
  return st.st_mtim;
}
bool iguales(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
std::string texto(const timespec& t) {
  return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec);
}

class FechasPruebas : public pruebas::FijoMontaje {
 protected:
  FechasPruebas() { s = pruebas::sembrar(doble->firma()); }

  // No local change waits in the replica any more: every one was sent and
  // taken.
  bool nadaPendiente() const {
    const auto archivo =
        entorno.raiz() / "datos" / "quorvia" / "anfitrion" / (pruebas::kDominio.identifier + ".sqlite");
    sqlite3* db = nullptr;
    bool vacia = false;
    if (sqlite3_open_v2(archivo.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT count(*) FROM pendientes", -1, &s, nullptr) ==
              SQLITE_OK &&
          sqlite3_step(s) == SQLITE_ROW) {
        vacia = sqlite3_column_int(s, 0) == 0;
      }
      sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return vacia;
  }

  // Everything sent and taken; then the host starts afresh from its replica.
  void subidoYReiniciado() {
    ASSERT_TRUE(hastaQue([&] { return nadaPendiente(); })) << anfitrion->salida();
    ASSERT_EQ(anfitrion->detener(), 0) << anfitrion->salida();
    arrancar(argumentosEscritura());
  }

  pruebas::Sembrado s;
};

// `rsync -a` of a folder into the drive, once the files are up, a second
// time: nothing to transfer, no file whose time or size differs. And `cp -p`
// keeps the time of what it copies.
TEST_F(FechasPruebas, UnSegundoRsyncNoTransfiereNada) {
  arrancar(argumentosEscritura());
  const fs::path origen = entorno.raiz() / "Respaldo";
  fs::create_directories(origen / "Anexos");
  struct Archivo {
    fs::path ruta;
    std::string datos;
    timespec fecha;
  };
  const std::vector<Archivo> archivos = {
      {"acta.txt", "ACTA DE LA AUDIENCIA", {1588334400, 123456789}},
      {"vacío.txt", "", {1588334401, 0}},
      {"Anexos/plano.jpg", std::string(70000, 'F'), {1262304000, 999999999}},
  };
  for (const auto& a : archivos) {
    ASSERT_EQ(pruebas::escribir(origen / a.ruta, a.datos), 0);
    const timespec t[2] = {a.fecha, a.fecha};
    ASSERT_EQ(::utimensat(AT_FDCWD, (origen / a.ruta).c_str(), t, 0), 0);
  }
  // The modes the drive shows, so that only times and sizes could differ.
  fs::permissions(origen, fs::perms(0700));
  fs::permissions(origen / "Anexos", fs::perms(0700));

  const fs::path destino = misDocumentos() / "Respaldo";
  const auto primera = pruebas::ejecutar({"rsync", "-a", origen.string() + "/", destino.string()});
  ASSERT_EQ(primera.estado, 0) << primera.texto;
  ASSERT_EQ(pruebas::ejecutar({"cp", "-p", (origen / "acta.txt").string(),
                               (misDocumentos() / "acta copiada.txt").string()})
                .estado,
            0);
  for (const auto& a : archivos) {
    ASSERT_TRUE(hastaQue([&] {
      const auto docs = documentosLlamados(a.ruta.filename().string());
      return docs.size() == 1 && docs[0].contenido == a.datos;
    }))
        << a.ruta << "\n"
        << anfitrion->salida();
  }
  ASSERT_TRUE(hastaQue([&] { return documentosLlamados("acta copiada.txt").size() == 1; }))
      << anfitrion->salida();
  subidoYReiniciado();

  for (const auto& a : archivos) {
    EXPECT_TRUE(iguales(fechaDe(destino / a.ruta), a.fecha))
        << a.ruta << ": " << texto(fechaDe(destino / a.ruta));
  }
  EXPECT_TRUE(iguales(fechaDe(misDocumentos() / "acta copiada.txt"), archivos[0].fecha))
      << texto(fechaDe(misDocumentos() / "acta copiada.txt"));

  const auto segunda = pruebas::ejecutar({"rsync", "-a", "--itemize-changes", "--stats",
                                          origen.string() + "/", destino.string()});
  ASSERT_EQ(segunda.estado, 0) << segunda.texto;
  EXPECT_THAT(segunda.texto, HasSubstr("Number of regular files transferred: 0"));
  // Not a line for any file: its size and time are what rsync left.
  std::istringstream lineas(segunda.texto);
  for (std::string l; std::getline(lineas, l);) {
    EXPECT_FALSE(l.size() > 2 && l[1] == 'f' && l[11] == ' ') << l;
  }
}

// A time set on a document already on the service (`touch -d`) is shown,
// and stays after a restart and after the user renames the document (which
// gives it a new version on the service); once the service's contents
// change, their time is shown.
TEST_F(FechasPruebas, LaFechaPuestaAUnDocumentoSubidoSeConserva) {
  arrancar(argumentosEscritura());
  const fs::path nota = misDocumentos() / "nota.txt";
  ASSERT_EQ(pruebas::leer(nota), "NOTA");
  const timespec puesta{981173106, 789000000};  // 2001-02-03 04:05:06.789 UTC
  ASSERT_EQ(pruebas::ejecutar({"touch", "-d", "@981173106.789", nota.string()}).estado, 0);
  EXPECT_TRUE(iguales(fechaDe(nota), puesta)) << texto(fechaDe(nota));
  // (`touch` opens the file to write: the drive's change ends with nothing to send.)
  subidoYReiniciado();
  EXPECT_TRUE(iguales(fechaDe(nota), puesta)) << texto(fechaDe(nota));
  // Nothing was sent for it: a time is the drive's to keep.
  EXPECT_EQ(doble->firma().documento(s.nota)->version, 1);

  const fs::path renombrada = misDocumentos() / "nota leída.txt";
  ASSERT_EQ(::rename(nota.c_str(), renombrada.c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(doble->firma().documento(s.nota)->nombre, "nota leída.txt");
  EXPECT_TRUE(iguales(fechaDe(renombrada), puesta)) << texto(fechaDe(renombrada));

  doble->firma().cambiarContenido(s.nota, "NOTA DEL COLEGA");
  senalarCambios();
  EXPECT_TRUE(hastaQue([&] { return !iguales(fechaDe(renombrada), puesta); }))
      << texto(fechaDe(renombrada));
  EXPECT_GT(fechaDe(renombrada).tv_sec, puesta.tv_sec);
}

}  // namespace
}  // namespace quorvia
