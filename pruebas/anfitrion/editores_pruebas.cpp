// Editors' saves in the drive: vim and Emacs for real, and the save patterns
// of Emacs, Kate, gedit, LibreOffice and rsync by hand. Each ends with the
// same document of the service holding the new bytes, the drive showing what
// a local disk would, and no backup, autosave or temporary name ever asked of
// the service. A document an editor moved aside survives a restart.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fijo_montaje.h"

namespace quorvia {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pruebas::documentoNuevo;
using pruebas::entradas;
using pruebas::errnoDe;
using pruebas::escribir;
using pruebas::esta;
using pruebas::hastaQue;
using pruebas::Id;
using pruebas::leer;
using Archivos = std::map<std::string, std::string>;

// Name -> contents of every entry of a folder, read as a program would.
Archivos archivosDe(const fs::path& carpeta) {
  Archivos r;
  for (const auto& n : entradas(carpeta)) r[n] = leer(carpeta / n).value_or("<no se lee>");
  return r;
}

// The calls of a save, each expected to work (on the drive as on a disk).
void crear(const fs::path& ruta, const std::string& datos) {
  EXPECT_EQ(escribir(ruta, datos), 0) << ruta;
}
void mover(const fs::path& de, const fs::path& a) {
  EXPECT_EQ(errnoDe([&] { return ::rename(de.c_str(), a.c_str()); }), 0) << de << " -> " << a;
}
void borrar(const fs::path& ruta) {
  EXPECT_EQ(errnoDe([&] { return ::unlink(ruta.c_str()); }), 0) << ruta;
}

class EditoresPruebas : public pruebas::FijoMontaje {
 protected:
  EditoresPruebas() { doble->firma().agregarExpediente(120, "Pérez contra Gómez", "orvel"); }

  // Whether any request so far carried `nombre` (in its path, query or body).
  bool pedido(const std::string& nombre) const {
    for (const auto& s : doble->solicitudes()) {
      if (s.ruta.find(nombre) != std::string::npos || s.cuerpo.find(nombre) != std::string::npos)
        return true;
      for (const auto& [clave, valor] : s.consulta) {
        if (valor.find(nombre) != std::string::npos) return true;
      }
    }
    return false;
  }
  bool llegaA(Id id, const std::string& datos) const {
    return hastaQue([&] { return doble->firma().documento(id)->contenido == datos; }, 20s);
  }
  std::size_t vivosEn(std::optional<Id> carpetaId) const {
    return doble->firma().leer([&](const pruebas::DatosFirma& d) {
      std::size_t n = 0;
      for (const auto& [id, doc] : d.documentos) n += !doc.eliminado && doc.carpetaId == carpetaId;
      return n;
    });
  }
  // Every change written before this is settled once this new file is on the service.
  void esperarALaCola(const fs::path& carpeta) {
    const std::string nombre = "testigo " + std::to_string(++testigos_) + ".txt";
    ASSERT_EQ(escribir(carpeta / nombre, nombre), 0);
    ASSERT_TRUE(hastaQue([&] { return documentosLlamados(nombre).size() == 1; }, 20s))
        << anfitrion->salida();
  }

  int testigos_ = 0;
};

// vim with its defaults renames the document to "name~", writes a new file
// under the name and deletes the backup; with `set backup` it keeps it (and
// the next save replaces it). The same document takes the new bytes each
// time, the backup stays on the disk only, and vim ends without an error.
TEST_F(EditoresPruebas, VimGuardaSobreElMismoDocumento) {
  const std::map<std::string, Id> ids = {
      {"alegato.txt",
       doble->firma().agregarDocumento(documentoNuevo("alegato.txt", "VIEJO\n", 120))},
      {"recurso de apelación.txt",
       doble->firma().agregarDocumento(documentoNuevo("recurso de apelación.txt", "VIEJO\n", 120))},
  };
  struct Guardado {
    std::string nombre;
    bool respaldo;
  };
  const std::vector<Guardado> guardados = {{"alegato.txt", false},
                                           {"recurso de apelación.txt", true},
                                           {"recurso de apelación.txt", true}};
  arrancar(argumentosEscritura());
  Archivos esperado = {{"alegato.txt", "VIEJO\n"}, {"recurso de apelación.txt", "VIEJO\n"}};
  std::map<std::string, int> ediciones;
  for (std::size_t i = 0; i < guardados.size(); ++i) {
    const auto& g = guardados[i];
    SCOPED_TRACE(std::to_string(i) + ": " + g.nombre);
    const fs::path ruta = documentos() / g.nombre;
    const std::string nuevo = "NUEVO " + std::to_string(i);
    // Test homes live under /tmp, which vim leaves without backups by default.
    const auto vim =
        pruebas::ejecutar({"vim", "-u", "DEFAULTS", "-es", "-c", "set backupskip=", "-c",
                           g.respaldo ? "set backup" : "set nobackup", "-c", "%d", "-c",
                           "call setline(1, '" + nuevo + "')", "-c", "wq", ruta.string()});
    EXPECT_EQ(vim.estado, 0) << vim.texto << "\n" << anfitrion->salida();
    if (g.respaldo) esperado[g.nombre + "~"] = esperado[g.nombre];
    esperado[g.nombre] = nuevo + "\n";
    ++ediciones[g.nombre];
    EXPECT_EQ(archivosDe(documentos()), esperado);
    const Id id = ids.at(g.nombre);
    EXPECT_TRUE(llegaA(id, nuevo + "\n")) << doble->firma().documento(id)->contenido << "\n"
                                          << anfitrion->salida();
  }
  esperarALaCola(documentos());
  for (const auto& [nombre, id] : ids) {
    SCOPED_TRACE(nombre);
    EXPECT_EQ(anunciosDeEdicion(id), ediciones[nombre]);
    EXPECT_EQ(doble->firma().documento(id)->nombre, nombre);
    EXPECT_FALSE(pedido(nombre + "~"));
  }
  EXPECT_FALSE(pedido(".swp"));
  EXPECT_FALSE(pedido("4913"));
  EXPECT_EQ(vivosEn(std::nullopt), ids.size() + 1);
  esperado["testigo 1.txt"] = "testigo 1.txt";
  EXPECT_EQ(archivosDe(documentos()), esperado);
}

// Emacs' first save of a file makes its backup by renaming the file to
// "name~" and writes the new one; its lock link ".#name" is refused (EPERM,
// as on file systems without links) and Emacs goes on without it.
TEST_F(EditoresPruebas, EmacsGuardaSobreElMismoDocumentoYConservaSuRespaldo) {
  const Id id = doble->firma().agregarDocumentoPersonal("informe al cliente.txt", "VIEJO\n");
  arrancar(argumentosEscritura());
  const fs::path ruta = misDocumentos() / "informe al cliente.txt";
  // Backups are off under /tmp by default, where test homes live.
  const auto emacs = pruebas::ejecutar(
      {"emacs", "--batch", "-Q", "--eval",
       "(progn (setq backup-enable-predicate (lambda (_) t)) (find-file \"" + ruta.string() +
           "\") (erase-buffer) (insert \"NUEVO\\n\") (save-buffer))"});
  EXPECT_EQ(emacs.estado, 0) << emacs.texto << "\n" << anfitrion->salida();
  EXPECT_EQ(archivosDe(misDocumentos()), (Archivos{{"informe al cliente.txt", "NUEVO\n"},
                                                   {"informe al cliente.txt~", "VIEJO\n"}}));
  EXPECT_TRUE(llegaA(id, "NUEVO\n")) << anfitrion->salida();
  EXPECT_EQ(errnoDe([&] {
              return ::symlink("ana@equipo.1234:1", (misDocumentos() / ".#nota.txt").c_str());
            }),
            EPERM);
  esperarALaCola(misDocumentos());
  EXPECT_EQ(anunciosDeEdicion(id), 1);
  EXPECT_EQ(doble->firma().documento(id)->nombre, "informe al cliente.txt");
  EXPECT_FALSE(pedido("informe al cliente.txt~"));
  EXPECT_FALSE(pedido(".#"));
  EXPECT_EQ(vivosEn(std::nullopt), 2u);
}

// The save patterns of other editors, done by hand, each in a folder of its
// own holding one document: the same calls on a local disk say what the
// drive must show, and the service ends with that one document.
TEST_F(EditoresPruebas, LosGuardadosDeLosEditoresDejanUnSoloDocumento) {
  struct Caso {
    std::string editor;
    std::function<void(const fs::path&)> guardar;
    std::vector<std::string> temporales;  // names the service must never hear of
    std::string contenido;                // the document's at the end
    std::string nombre = "informe.txt";   // and its name
    // What the drive shows where it is not what a disk would.
    std::optional<Archivos> distintoDelDisco = std::nullopt;
    Id carpeta = 0, id = 0;
  };
  std::vector<Caso> casos = {
      {"Emacs",
       [](const fs::path& c) {
         crear(c / "#informe.txt#", "AUTOGUARDADO");
         mover(c / "informe.txt", c / "informe.txt~");
         crear(c / "informe.txt", "EMACS");
         borrar(c / "#informe.txt#");
       },
       {"informe.txt~", "#informe.txt#"},
       "EMACS"},
      {"Emacs, solo el autoguardado",
       [](const fs::path& c) { crear(c / "#informe.txt#", "AUTOGUARDADO"); },
       {"#informe.txt#"},
       "VIEJO"},
      {"Kate",
       [](const fs::path& c) {
         crear(c / "informe.txt.k3JdQa", "KATE");
         mover(c / "informe.txt.k3JdQa", c / "informe.txt");
       },
       {"informe.txt.k3JdQa"},
       "KATE"},
      {"gedit",
       [](const fs::path& c) {
         crear(c / ".goutputstream-7QX1Z2", "GEDIT");
         mover(c / ".goutputstream-7QX1Z2", c / "informe.txt");
       },
       {".goutputstream-7QX1Z2"},
       "GEDIT"},
      {"LibreOffice",
       [](const fs::path& c) {
         crear(c / ".~lock.informe.txt#", "ana,equipo,2026");
         crear(c / "lu2876xqjq.tmp", "LIBREOFFICE");
         mover(c / "lu2876xqjq.tmp", c / "informe.txt");
         borrar(c / ".~lock.informe.txt#");
       },
       {".~lock.informe.txt#", "lu2876xqjq.tmp"},
       "LIBREOFFICE"},
      {"rsync",
       [](const fs::path& c) {
         const fs::path t = c / ".informe.txt.Xa9bQ2";
         crear(t, "RSYNC");
         const timespec tiempos[2] = {{1700000000, 0}, {1700000000, 0}};
         EXPECT_EQ(errnoDe([&] { return ::utimensat(AT_FDCWD, t.c_str(), tiempos, 0); }), 0);
         mover(t, c / "informe.txt");
       },
       {".informe.txt.Xa9bQ2"},
       "RSYNC"},
      {"vim devuelve su respaldo",
       [](const fs::path& c) {
         mover(c / "informe.txt", c / "informe.txt~");
         mover(c / "informe.txt~", c / "informe.txt");
       },
       {"informe.txt~"},
       "VIEJO"},
      {"el respaldo editado y devuelto",
       [](const fs::path& c) {
         mover(c / "informe.txt", c / "informe.txt~");
         crear(c / "informe.txt~", "EDITADO APARTE");
         mover(c / "informe.txt~", c / "informe.txt");
       },
       {"informe.txt~"},
       "EDITADO APARTE"},
      {"el respaldo con otro nombre",
       [](const fs::path& c) {
         mover(c / "informe.txt", c / "informe.txt~");
         mover(c / "informe.txt~", c / "informe final.txt");
       },
       {"informe.txt~"},
       "VIEJO",
       "informe final.txt"},
      // The service keeps everything: the document shows again.
      {"el respaldo borrado",
       [](const fs::path& c) {
         mover(c / "informe.txt", c / "informe.txt~");
         borrar(c / "informe.txt~");
       },
       {"informe.txt~"},
       "VIEJO",
       "informe.txt",
       Archivos{{"informe.txt", "VIEJO"}}},
  };
  for (auto& c : casos) {
    c.carpeta = doble->firma().agregarCarpeta(c.editor, 120);
    c.id = doble->firma().agregarDocumento(documentoNuevo("informe.txt", "VIEJO", 120, c.carpeta));
  }
  arrancar(argumentosEscritura());

  std::vector<Archivos> esperados;
  for (const auto& c : casos) {
    SCOPED_TRACE(c.editor);
    const fs::path disco = entorno.raiz() / "disco" / c.editor;
    fs::create_directories(disco);
    ASSERT_EQ(escribir(disco / "informe.txt", "VIEJO"), 0);
    c.guardar(disco);
    esperados.push_back(c.distintoDelDisco.value_or(archivosDe(disco)));
    // The drive shows it at once, before anything reached the service.
    c.guardar(documentos() / c.editor);
    EXPECT_EQ(archivosDe(documentos() / c.editor), esperados.back());
  }
  for (const auto& c : casos) {
    SCOPED_TRACE(c.editor);
    EXPECT_TRUE(llegaA(c.id, c.contenido)) << doble->firma().documento(c.id)->contenido << "\n"
                                           << anfitrion->salida();
  }
  esperarALaCola(documentos());
  for (std::size_t i = 0; i < casos.size(); ++i) {
    const auto& c = casos[i];
    SCOPED_TRACE(c.editor);
    const auto doc = doble->firma().documento(c.id);
    EXPECT_EQ(doc->contenido, c.contenido);
    EXPECT_EQ(doc->nombre, c.nombre);
    EXPECT_EQ(anunciosDeEdicion(c.id), c.contenido == "VIEJO" ? 0 : 1);
    EXPECT_EQ(vivosEn(c.carpeta), 1u);
    for (const auto& t : c.temporales) EXPECT_FALSE(pedido(t)) << t;
    EXPECT_EQ(archivosDe(documentos() / c.editor), esperados[i]);
  }
}

// The host killed while documents are moved aside: after the restart they
// are still aside (the backup on the disk, the name free), and what the
// editor does next ends as it would have without the restart.
TEST_F(EditoresPruebas, UnDocumentoApartadoSobreviveAUnReinicio) {
  struct Caso {
    std::string nombre;
    std::function<void(const fs::path& ruta)> despues;
    std::string contenido;  // the document's at the end
    Id id = 0;
  };
  std::vector<Caso> casos = {
      {"guardado.txt",
       [](const fs::path& r) {
         crear(r, "GUARDADO TRAS EL REINICIO");
         borrar(r.string() + "~");
       },
       "GUARDADO TRAS EL REINICIO"},
      {"borrado.txt", [](const fs::path& r) { borrar(r.string() + "~"); }, "VIEJO borrado.txt"},
      {"devuelto.txt", [](const fs::path& r) { mover(r.string() + "~", r); }, "VIEJO devuelto.txt"},
  };
  for (auto& c : casos) {
    c.id = doble->firma().agregarDocumentoPersonal(c.nombre, "VIEJO " + c.nombre);
  }
  arrancar(argumentosEscritura());
  for (const auto& c : casos) mover(misDocumentos() / c.nombre, misDocumentos() / (c.nombre + "~"));
  matarAnfitrion();
  arrancar(argumentosEscritura());

  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    const fs::path ruta = misDocumentos() / c.nombre;
    EXPECT_FALSE(esta(ruta));
    EXPECT_EQ(leer(ruta.string() + "~"), "VIEJO " + c.nombre);
    c.despues(ruta);
    EXPECT_EQ(leer(ruta), c.contenido);
    EXPECT_FALSE(esta(ruta.string() + "~"));
  }
  EXPECT_TRUE(llegaA(casos[0].id, casos[0].contenido)) << anfitrion->salida();
  esperarALaCola(misDocumentos());
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    EXPECT_EQ(doble->firma().documento(c.id)->contenido, c.contenido);
    EXPECT_EQ(anunciosDeEdicion(c.id), &c == &casos[0] ? 1 : 0);
    EXPECT_FALSE(pedido(c.nombre + "~"));
  }
  EXPECT_EQ(vivosEn(std::nullopt), casos.size() + 1);
}

// A colleague renames the document while an editor has it aside: the drive
// shows it under its new name at once, and the editor's save under the old
// name becomes a new document beside it. Nothing is hidden, nothing lost.
TEST_F(EditoresPruebas, UnDocumentoApartadoQueUnColegaRenombraSigueALaVista) {
  const Id id = doble->firma().agregarDocumentoPersonal("acta.txt", "VIEJO");
  arrancar(argumentosEscritura());
  const fs::path ruta = misDocumentos() / "acta.txt";
  ASSERT_EQ(leer(ruta), "VIEJO");
  mover(ruta, ruta.string() + "~");
  doble->firma().renombrarDocumento(id, "acta del colega.txt");
  senalarCambios();
  ASSERT_TRUE(hastaQue([&] { return esta(misDocumentos() / "acta del colega.txt"); }))
      << anfitrion->salida();

  crear(ruta, "NUEVO");
  borrar(ruta.string() + "~");
  esperarALaCola(misDocumentos());
  EXPECT_EQ(doble->firma().documento(id)->contenido, "VIEJO");
  const auto nuevos = documentosLlamados("acta.txt");
  ASSERT_EQ(nuevos.size(), 1u);
  EXPECT_EQ(nuevos[0].contenido, "NUEVO");
  EXPECT_EQ(archivosDe(misDocumentos()),
            (Archivos{{"acta del colega.txt", "VIEJO"},
                      {"acta.txt", "NUEVO"},
                      {"testigo 1.txt", "testigo 1.txt"}}));
  EXPECT_FALSE(pedido("acta.txt~"));
}

// vim (with a backup) saves a longer text, and a colleague moves the
// document before the save reaches the service: the drive shows the whole
// save where the document is now, and what the user adds there arrives.
TEST_F(EditoresPruebas, UnGuardadoSinSubirQueUnColegaMueveSeVeEnteroDondeQueda) {
  const Id id = doble->firma().agregarDocumentoPersonal("acta.txt", "VIEJO");
  const Id archivo = doble->firma().agregarCarpetaPersonal("Archivo");
  arrancar(argumentosEscritura());
  const fs::path ruta = misDocumentos() / "acta.txt";
  ASSERT_EQ(leer(ruta), "VIEJO");
  doble->retenerPatron("PUT", "/almacen/*");
  mover(ruta, ruta.string() + "~");
  ASSERT_EQ(escribir(ruta, "GUARDADO MAS LARGO", O_WRONLY | O_CREAT), 0);
  ASSERT_TRUE(hastaQue([&] { return solicitudesA("PUT", "/almacen/*") == 1; }))
      << anfitrion->salida();

  doble->firma().moverDocumento(id, archivo);
  senalarCambios();
  const fs::path movido = misDocumentos() / "Archivo" / "acta.txt";
  ASSERT_TRUE(hastaQue([&] { return esta(movido); })) << anfitrion->salida();
  EXPECT_EQ(leer(movido), "GUARDADO MAS LARGO");
  struct stat st {};
  ASSERT_EQ(::stat(movido.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 18);
  EXPECT_EQ(escribir(movido, "+AÑADIDO", O_WRONLY | O_APPEND), 0);
  EXPECT_EQ(leer(movido), "GUARDADO MAS LARGO+AÑADIDO");
  doble->liberar();
  EXPECT_TRUE(hastaQue(
      [&] { return doble->firma().documento(id)->contenido == "GUARDADO MAS LARGO+AÑADIDO"; },
      20s))
      << doble->firma().documento(id)->contenido << "\n"
      << anfitrion->salida();
  EXPECT_EQ(leer(movido), "GUARDADO MAS LARGO+AÑADIDO");
}

}  // namespace
}  // namespace quorvia
