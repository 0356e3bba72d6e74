// Writing to the mounted drive: new files, edits, folders, renames and moves
// reach the service double through the extension; editor temporaries stay on
// the disk; deletions of what the service knows are refused; and under the
// service's faults (down, 429 storms, a refused digest, dropped connections,
// the host killed mid-upload, a conflicting edit, a refused name) every byte
// the user wrote ends on the service exactly once or in the recovery folder.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "fijo_montaje.h"

namespace quorvia {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pruebas::DocumentoFirma;
using pruebas::bytesDePrueba;
using pruebas::documentoNuevo;
using pruebas::entradas;
using pruebas::errnoDe;
using pruebas::escribir;
using pruebas::esta;
using pruebas::hastaQue;
using pruebas::Id;
using pruebas::leer;
using pruebas::Respuesta;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;


ino_t inodo(const fs::path& ruta) {
  struct stat st {};
  return ::stat(ruta.c_str(), &st) == 0 ? st.st_ino : 0;
}

class EscrituraPruebas : public pruebas::FijoMontaje {
 protected:
  EscrituraPruebas() { s = pruebas::sembrar(doble->firma()); }

  // Waits until exactly one live document has this name and these bytes (and,
  // when given, sits in that folder: a new document is made at the top of its
  // place and moved into its folder afterwards).
  bool llegaUnaVez(const std::string& nombre, const std::string& datos,
                   std::chrono::milliseconds limite = 20s,
                   std::optional<std::optional<Id>> enCarpeta = std::nullopt) {
    return hastaQue(
        [&] {
          const auto docs = documentosLlamados(nombre);
          return docs.size() == 1 && docs[0].contenido == datos &&
                 (!enCarpeta || docs[0].carpetaId == *enCarpeta);
        },
        limite);
  }

  // Announcements of new documents with this name so far.
  int anunciosDe(const std::string& nombre) const {
    int n = 0;
    for (const auto& sol : doble->solicitudes()) {
      if (sol.metodo == "POST" && sol.ruta == "/api/drive/sync/subir/iniciar" &&
          sol.cuerpo.find("\"nombre\":\"" + nombre + "\"") != std::string::npos) {
        ++n;
      }
    }
    return n;
  }

  // No live document of the firm holds these bytes.
  bool enNingunDocumento(const std::string& datos) const {
    return doble->firma().leer([&](const pruebas::DatosFirma& d) {
      for (const auto& [id, doc] : d.documentos) {
        if (!doc.eliminado && doc.contenido == datos) return false;
      }
      return true;
    });
  }

  std::size_t numeroDeDocumentos() const {
    return doble->firma().leer([](const pruebas::DatosFirma& d) { return d.documentos.size(); });
  }

  pruebas::Sembrado s;
};

// A new file, written and closed, becomes one document with exactly its
// bytes, where it was made, and keeps its inode when it does.
TEST_F(EscrituraPruebas, UnArchivoNuevoLlegaComoUnDocumentoConSusBytes) {
  arrancar(argumentosEscritura());
  const fs::path origen = entorno.raiz() / "testigo.bin";
  const std::string binario = bytesDePrueba(200000, 7);
  ASSERT_EQ(escribir(origen, binario), 0);

  enum class Como { escribir, cp, touch };
  struct Caso {
    fs::path carpeta;
    std::string nombre;
    std::string datos;
    std::optional<Id> radicado;
    std::optional<Id> carpetaId;
    Como como;
  };
  const std::vector<Caso> casos = {
      {documentos(), "alegato.txt", "ALEGATO", 120, {}, Como::escribir},
      {documentos() / "Pruebas", "testigo.bin", binario, 120, s.pruebas, Como::cp},
      {documentos() / "Pruebas" / "Peritajes", "vacío.txt", "", 120, s.peritajes, Como::touch},
      {misDocumentos(), "borrador.odt", "BORRADOR", {}, {}, Como::escribir},
      {misDocumentos() / "Mías", "carta a la señora.txt", "CARTA", {}, s.mias, Como::cp},
  };
  std::vector<ino_t> inodos;
  for (const auto& c : casos) {
    const fs::path ruta = c.carpeta / c.nombre;
    if (c.como == Como::escribir) {
      ASSERT_EQ(escribir(ruta, c.datos), 0) << ruta;
    } else if (c.como == Como::touch) {
      ASSERT_EQ(pruebas::ejecutar({"touch", ruta.string()}).estado, 0) << ruta;
    } else {
      const fs::path local = entorno.raiz() / ("copia-" + c.nombre);
      ASSERT_EQ(escribir(local, c.datos), 0);
      ASSERT_EQ(pruebas::ejecutar({"cp", local.string(), ruta.string()}).estado, 0) << ruta;
    }
    // The drive shows the new file at once, with what was written.
    EXPECT_EQ(leer(ruta), c.datos) << ruta;
    inodos.push_back(inodo(ruta));
  }

  for (std::size_t i = 0; i < casos.size(); ++i) {
    const auto& c = casos[i];
    SCOPED_TRACE(c.nombre);
    ASSERT_TRUE(llegaUnaVez(c.nombre, c.datos, 20s, c.carpetaId)) << anfitrion->salida();
    const DocumentoFirma doc = documentosLlamados(c.nombre).front();
    EXPECT_EQ(doc.radicado, c.radicado);
    EXPECT_EQ(doc.carpetaId, c.carpetaId);
    if (c.radicado) {
      EXPECT_EQ(doc.seccion, "documentos");
    }
    EXPECT_FALSE(doc.compartidaId);
    EXPECT_EQ(anunciosDe(c.nombre), 1);
    // The same file, now the service's document.
    const fs::path ruta = c.carpeta / c.nombre;
    EXPECT_EQ(inodo(ruta), inodos[i]);
    EXPECT_EQ(leer(ruta), c.datos);
    const auto nombres = entradas(c.carpeta);
    EXPECT_EQ(std::count(nombres.begin(), nombres.end(), c.nombre), 1);
  }
}

// Edits of service documents: the new contents go up as one edit of the same
// document, however the program wrote them.
TEST_F(EscrituraPruebas, UnaEdicionSubeElContenidoNuevoDelMismoDocumento) {
  arrancar(argumentosEscritura());
  const std::size_t antes = numeroDeDocumentos();
  struct Caso {
    std::string como;
    Id id;
    std::string esperado;
  };
  std::vector<Caso> casos;

  // Rewritten from scratch.
  ASSERT_EQ(escribir(documentos() / "demanda.pdf", "DEMANDA CORREGIDA"), 0);
  casos.push_back({"O_TRUNC", s.demanda, "DEMANDA CORREGIDA"});

  // One byte changed in place: the rest must be fetched first.
  {
    const int fd = ::open((documentos() / "Pruebas" / "foto.jpg").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::pwrite(fd, "G", 1, 0), 1);
    ASSERT_EQ(::close(fd), 0);
    casos.push_back({"pwrite", s.foto, "GOTO"});
  }

  // Cut short.
  ASSERT_EQ(::truncate((documentos() / "Pruebas" / "Peritajes" / "peritaje.pdf").c_str(), 4), 0)
      << std::strerror(errno);
  casos.push_back({"truncate", s.peritaje, "PERI"});

  // Appended to.
  ASSERT_EQ(escribir(misDocumentos() / "nota.txt", " Y MÁS", O_WRONLY | O_APPEND), 0);
  casos.push_back({"O_APPEND", s.nota, "NOTA Y MÁS"});

  // An editor's save: a temporary copy renamed over the original.
  {
    const fs::path temporal = documentos() / ".goutputstream-K3J2Q1";
    ASSERT_EQ(escribir(temporal, "PRIMERO CORREGIDO"), 0);
    ASSERT_EQ(
        errnoDe([&] { return ::rename(temporal.c_str(), (documentos() / "escrito.pdf").c_str()); }),
        0);
    EXPECT_FALSE(esta(temporal));
    casos.push_back({"guardado de editor", s.escrito1, "PRIMERO CORREGIDO"});
  }

  // The second of two documents with one name, under the name the drive gave it.
  ASSERT_EQ(escribir(documentos() / "escrito (2).pdf", "SEGUNDO CORREGIDO"), 0);
  casos.push_back({"nombre repetido", s.escrito2, "SEGUNDO CORREGIDO"});

  // Two programs with the file open: one upload, after the last close, with both writes.
  {
    const fs::path acta = documentos() / "acta 1-2.txt";
    const int a = ::open(acta.c_str(), O_RDWR);
    const int b = ::open(acta.c_str(), O_RDWR);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_EQ(::pwrite(a, "AC", 2, 0), 2);
    ASSERT_EQ(::close(a), 0);
    ASSERT_EQ(::pwrite(b, "TA", 2, 2), 2);
    ASSERT_EQ(::close(b), 0);
    casos.push_back({"dos aperturas", s.barra, "ACTAA"});
  }

  for (const auto& c : casos) {
    SCOPED_TRACE(c.como);
    EXPECT_TRUE(
        hastaQue([&] { return doble->firma().documento(c.id)->contenido == c.esperado; }, 20s))
        << doble->firma().documento(c.id)->contenido << "\n"
        << anfitrion->salida();
    // One edit, one new version.
    EXPECT_EQ(doble->firma().documento(c.id)->version, 2);
    EXPECT_EQ(anunciosDeEdicion(c.id), 1);
  }
  EXPECT_EQ(numeroDeDocumentos(), antes);
  EXPECT_TRUE(documentosLlamados(".goutputstream-K3J2Q1").empty());
  EXPECT_EQ(leer(documentos() / "escrito.pdf"), "PRIMERO CORREGIDO")
      << std::strerror(errno) << " " << ::testing::PrintToString(entradas(documentos()));
  EXPECT_EQ(leer(documentos() / "escrito (2).pdf"), "SEGUNDO CORREGIDO") << std::strerror(errno);
  EXPECT_THAT(entradas(documentos()), Not(Contains(".goutputstream-K3J2Q1")));
}

// The user saves again while the previous save is still on its way: the
// second save is written at once, like any save to a disk, and the service
// ends with it.
TEST_F(EscrituraPruebas, GuardarMientrasSubeElGuardadoAnteriorNoEspera) {
  arrancar(argumentosEscritura());
  doble->retenerPatron("PUT", "/almacen/*");
  ASSERT_EQ(escribir(documentos() / "demanda.pdf", "PRIMER GUARDADO"), 0);
  ASSERT_TRUE(hastaQue([&] { return solicitudesA("PUT", "/almacen/*") == 1; }))
      << anfitrion->salida();

  EXPECT_EQ(escribir(documentos() / "demanda.pdf", "SEGUNDO GUARDADO"), 0);
  EXPECT_EQ(leer(documentos() / "demanda.pdf"), "SEGUNDO GUARDADO");
  doble->liberar();
  EXPECT_TRUE(hastaQue(
      [&] { return doble->firma().documento(s.demanda)->contenido == "SEGUNDO GUARDADO"; }, 20s))
      << doble->firma().documento(s.demanda)->contenido << "\n"
      << anfitrion->salida();
  for (const auto& n : entradas(documentos())) EXPECT_THAT(n, Not(HasSubstr("conflicto")));
}

// mkdir creates the folder on the service before it returns; what is then
// written inside it lands in it.
TEST_F(EscrituraPruebas, MkdirCreaLaCarpetaEnElServicio) {
  arrancar(argumentosEscritura());
  struct Caso {
    fs::path padre;
    std::string nombre;
    std::optional<Id> radicado;
    std::optional<Id> parentId;
    bool conPrograma;
  };
  const std::vector<Caso> casos = {
      {documentos(), "Testimonios", 120, {}, false},
      {documentos() / "Pruebas", "Fotos del lugar", 120, s.pruebas, true},
      {misDocumentos(), "Recibos", {}, {}, false},
      {misDocumentos() / "Mías", "2026", {}, s.mias, true},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    const fs::path ruta = c.padre / c.nombre;
    if (c.conPrograma) {
      ASSERT_EQ(pruebas::ejecutar({"mkdir", ruta.string()}).estado, 0);
    } else {
      ASSERT_EQ(errnoDe([&] { return ::mkdir(ruta.c_str(), 0700); }), 0);
    }
    const auto carpetas = carpetasLlamadas(c.nombre);
    ASSERT_EQ(carpetas.size(), 1u);
    EXPECT_EQ(carpetas[0].radicado, c.radicado);
    EXPECT_EQ(carpetas[0].parentId, c.parentId);
    EXPECT_TRUE(fs::is_directory(ruta));
    EXPECT_THAT(entradas(c.padre), Contains(c.nombre));
    // A name already there is the kernel's EEXIST.
    EXPECT_EQ(errnoDe([&] { return ::mkdir(ruta.c_str(), 0700); }), EEXIST);
  }

  const auto testimonios = carpetasLlamadas("Testimonios").at(0).id;
  ASSERT_EQ(escribir(documentos() / "Testimonios" / "testigo 1.txt", "TESTIGO"), 0);
  ASSERT_TRUE(llegaUnaVez("testigo 1.txt", "TESTIGO", 20s, testimonios)) << anfitrion->salida();
  EXPECT_EQ(documentosLlamados("testigo 1.txt")[0].carpetaId, testimonios);
}

// Renames within a folder and moves across folders, of documents and of
// folders, reach the service before the call returns; refused ones change
// nothing anywhere.
TEST_F(EscrituraPruebas, RenombrarYMoverLleganAlServicio) {
  arrancar(argumentosEscritura());
  auto mover = [](const fs::path& de, const fs::path& a) {
    return errnoDe([&] { return ::rename(de.c_str(), a.c_str()); });
  };
  auto mv = [](const fs::path& de, const fs::path& a) {
    return pruebas::ejecutar({"mv", "-T", de.string(), a.string()}).estado;
  };
  const fs::path pruebasDir = documentos() / "Pruebas";

  // Document renamed within its folder.
  ASSERT_EQ(mover(documentos() / "demanda.pdf", documentos() / "demanda firmada.pdf"), 0);
  EXPECT_EQ(doble->firma().documento(s.demanda)->nombre, "demanda firmada.pdf");
  EXPECT_EQ(doble->firma().documento(s.demanda)->carpetaId, std::nullopt);

  // Document moved into another folder, by a program.
  ASSERT_EQ(mv(pruebasDir / "foto.jpg", pruebasDir / "Peritajes" / "foto.jpg"), 0);
  EXPECT_EQ(doble->firma().documento(s.foto)->carpetaId, s.peritajes);
  EXPECT_EQ(doble->firma().documento(s.foto)->nombre, "foto.jpg");

  // Moved and renamed at once.
  ASSERT_EQ(mover(pruebasDir / "Peritajes" / "peritaje.pdf", documentos() / "pericial.pdf"), 0);
  EXPECT_EQ(doble->firma().documento(s.peritaje)->carpetaId, std::nullopt);
  EXPECT_EQ(doble->firma().documento(s.peritaje)->nombre, "pericial.pdf");

  // Folder renamed, then moved up with what it holds.
  ASSERT_EQ(mover(pruebasDir / "Peritajes", pruebasDir / "Dictámenes"), 0);
  EXPECT_EQ(doble->firma().carpeta(s.peritajes)->nombre, "Dictámenes");
  ASSERT_EQ(mv(pruebasDir / "Dictámenes", documentos() / "Dictámenes"), 0);
  EXPECT_EQ(doble->firma().carpeta(s.peritajes)->parentId, std::nullopt);
  EXPECT_EQ(doble->firma().documento(s.foto)->carpetaId, s.peritajes);

  // The user's own document into their own folder.
  ASSERT_EQ(mover(misDocumentos() / "nota.txt", misDocumentos() / "Mías" / "nota.txt"), 0);
  EXPECT_EQ(doble->firma().documento(s.nota)->carpetaId, s.mias);

  // The drive shows the same, and every document still reads its contents.
  EXPECT_EQ(leer(documentos() / "demanda firmada.pdf"), "DEMANDA");
  EXPECT_EQ(leer(documentos() / "pericial.pdf"), "PERITAJE");
  EXPECT_EQ(leer(documentos() / "Dictámenes" / "foto.jpg"), "FOTO");
  EXPECT_EQ(leer(misDocumentos() / "Mías" / "nota.txt"), "NOTA");
  EXPECT_THAT(entradas(pruebasDir), ::testing::IsEmpty());
  EXPECT_FALSE(esta(documentos() / "demanda.pdf"));

  // Refused: nothing changes on the service nor in the drive.
  struct Rechazo {
    std::string que;
    fs::path de, a;
    unsigned banderas;
    std::vector<int> errnos;  // what the call may fail with
  };
  const std::vector<Rechazo> rechazos = {
      {"sobre otro documento del servicio",
       documentos() / "demanda firmada.pdf",
       documentos() / "escrito.pdf",
       0,
       {EPERM}},
      {"RENAME_NOREPLACE sobre uno que existe",
       documentos() / "pericial.pdf",
       documentos() / "escrito.pdf",
       RENAME_NOREPLACE,
       {EEXIST}},
      {"RENAME_EXCHANGE",
       documentos() / "pericial.pdf",
       documentos() / "escrito.pdf",
       RENAME_EXCHANGE,
       {EINVAL}},
      {"a los documentos propios",
       documentos() / "pericial.pdf",
       misDocumentos() / "pericial.pdf",
       0,
       {EPERM}},
      {"un documento de solo lectura",
       expediente() / "2. Actuaciones Judiciales" / "auto.pdf",
       expediente() / "2. Actuaciones Judiciales" / "auto firmado.pdf",
       0,
       {EPERM, EACCES}},
      {"un documento compartido",
       compartida() / "acta.pdf",
       compartida() / "acta nueva.pdf",
       0,
       {EPERM, EACCES}},
  };
  for (const auto& r : rechazos) {
    SCOPED_TRACE(r.que);
    const auto estadoAntes = doble->firma().leer([](const pruebas::DatosFirma& d) {
      std::vector<std::tuple<Id, std::string, std::optional<Id>, std::string>> v;
      for (const auto& [id, doc] : d.documentos)
        v.emplace_back(id, doc.nombre, doc.carpetaId, doc.contenido);
      return v;
    });
    errno = 0;
    const int rc = ::renameat2(AT_FDCWD, r.de.c_str(), AT_FDCWD, r.a.c_str(), r.banderas);
    EXPECT_EQ(rc, -1);
    EXPECT_THAT(r.errnos, Contains(errno)) << std::strerror(errno);
    EXPECT_TRUE(esta(r.de));
    const auto estadoDespues = doble->firma().leer([](const pruebas::DatosFirma& d) {
      std::vector<std::tuple<Id, std::string, std::optional<Id>, std::string>> v;
      for (const auto& [id, doc] : d.documentos)
        v.emplace_back(id, doc.nombre, doc.carpetaId, doc.contenido);
      return v;
    });
    EXPECT_EQ(estadoDespues, estadoAntes);
  }
  EXPECT_EQ(leer(documentos() / "escrito.pdf"), "PRIMERO");
  EXPECT_EQ(leer(documentos() / "pericial.pdf"), "PERITAJE");
}

// A change pass that read the service before the user's rename and ends
// after it carries the old name: it must not leave the drive showing it.
TEST_F(EscrituraPruebas, UnaPasadaLeidaAntesDeUnRenombreNoLoDeshace) {
  arrancar(argumentosEscritura());
  const fs::path antes = documentos() / "demanda.pdf";
  const fs::path despues = documentos() / "demanda firmada.pdf";
  ASSERT_TRUE(esta(antes));
  ASSERT_TRUE(doble->esperarEnVuelo(0));
  // A colleague's edit puts the document in the next pass, under its old
  // name; a new document of theirs shows when that pass has reached the drive.
  doble->firma().cambiarContenido(s.demanda, "DEMANDA DEL COLEGA");
  doble->firma().agregarDocumentoPersonal("testigo.txt", "TESTIGO");
  doble->pausarCuerpo("GET", "/api/drive/sync/cambios", 0);
  doble->olvidarSolicitudes();
  senalarCambios();
  // The pass has its answer, held on the way.
  ASSERT_TRUE(hastaQue([&] {
    for (const auto& sol : doble->solicitudes()) {
      if (sol.ruta == "/api/drive/sync/cambios") return true;
    }
    return false;
  }));
  ASSERT_TRUE(doble->esperarEnVuelo(0));

  ASSERT_EQ(errnoDe([&] { return ::rename(antes.c_str(), despues.c_str()); }), 0);
  EXPECT_EQ(doble->firma().documento(s.demanda)->nombre, "demanda firmada.pdf");
  doble->olvidarPausas();
  doble->liberar();
  ASSERT_TRUE(hastaQue([&] { return esta(misDocumentos() / "testigo.txt"); }));

  EXPECT_TRUE(hastaQue([&] { return esta(despues) && !esta(antes); }, 10s))
      << ::testing::PrintToString(entradas(documentos())) << "\n"
      << anfitrion->salida();
  EXPECT_EQ(leer(despues), "DEMANDA DEL COLEGA");
}

// Editor temporaries and lock files stay on the disk: never announced,
// renamed and deleted freely. A file deleted before its last close is never
// uploaded; a temporary renamed to a plain name becomes a new document.
TEST_F(EscrituraPruebas, LosTemporalesNoSalenDelDisco) {
  arrancar(argumentosEscritura());
  const std::vector<std::string> temporales = {".~lock.informe.odt#",
                                               "~$informe.docx",
                                               ".informe.txt.swp",
                                               ".informe.txt.swx",
                                               ".informe.txt.kate-swp",
                                               ".goutputstream-ABC123",
                                               "4913",
                                               "informe.txt~"};
  for (const auto& n : temporales) {
    ASSERT_EQ(escribir(documentos() / n, "TEMPORAL " + n), 0) << n;
    EXPECT_EQ(leer(documentos() / n), "TEMPORAL " + n);
  }
  ASSERT_EQ(escribir(misDocumentos() / "~$carta.docx", "TEMPORAL PROPIO"), 0);

  // Deleted while still open: it never reaches its last close as a file.
  {
    const fs::path efimero = documentos() / "efímero.txt";
    const int fd = ::open(efimero.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, "EFIMERO", 7), 7);
    EXPECT_EQ(errnoDe([&] { return ::unlink(efimero.c_str()); }), 0);
    ASSERT_EQ(::close(fd), 0);
    EXPECT_FALSE(esta(efimero));
  }

  // Everything written before this file was closed before it: once it is on
  // the service, an upload of any of them would have been announced already.
  ASSERT_EQ(escribir(documentos() / "después.txt", "DESPUES"), 0);
  ASSERT_TRUE(llegaUnaVez("después.txt", "DESPUES")) << anfitrion->salida();
  for (const auto& n : temporales) {
    EXPECT_EQ(anunciosDe(n), 0) << n;
    EXPECT_TRUE(documentosLlamados(n).empty()) << n;
  }
  EXPECT_EQ(anunciosDe("~$carta.docx"), 0);
  EXPECT_EQ(anunciosDe("efímero.txt"), 0);
  EXPECT_TRUE(enNingunDocumento("EFIMERO"));

  // Renamed among temporaries: still local.
  ASSERT_EQ(errnoDe([&] {
              return ::rename((documentos() / ".goutputstream-ABC123").c_str(),
                              (documentos() / ".goutputstream-XYZ789").c_str());
            }),
            0);
  EXPECT_EQ(leer(documentos() / ".goutputstream-XYZ789"), "TEMPORAL .goutputstream-ABC123");
  // Renamed to a plain name: a new file, uploaded.
  ASSERT_EQ(errnoDe([&] {
              return ::rename((documentos() / "informe.txt~").c_str(),
                              (documentos() / "informe recuperado.txt").c_str());
            }),
            0);
  ASSERT_TRUE(llegaUnaVez("informe recuperado.txt", "TEMPORAL informe.txt~"))
      << anfitrion->salida();

  // Deleted like any local file.
  for (const auto& n :
       {".~lock.informe.odt#", "~$informe.docx", ".informe.txt.swp", ".informe.txt.swx",
        ".informe.txt.kate-swp", ".goutputstream-XYZ789", "4913"}) {
    EXPECT_EQ(errnoDe([&] { return ::unlink((documentos() / n).c_str()); }), 0) << n;
    EXPECT_FALSE(esta(documentos() / n)) << n;
  }
  EXPECT_EQ(pruebas::ejecutar({"rm", (misDocumentos() / "~$carta.docx").string()}).estado, 0);
  EXPECT_EQ(entradas(misDocumentos()), (std::vector<std::string>{"Mías", "nota.txt"}));
  EXPECT_EQ(entradas(documentos()),
            (std::vector<std::string>{"(dos puntos)", "Pruebas", "acta 1-2.txt", "demanda.pdf",
                                      "después.txt", "escrito (2).pdf", "escrito.pdf",
                                      "informe recuperado.txt"}));
}

// Nothing on the service can be deleted from the drive: EPERM, and the item
// stays, here and there.
TEST_F(EscrituraPruebas, BorrarLoQueElServicioConoceDaEperm) {
  const Id vacia = doble->firma().agregarCarpeta("Vacía", 120);
  arrancar(argumentosEscritura());
  struct Caso {
    fs::path ruta;
    bool carpeta;
  };
  const std::vector<Caso> casos = {
      {documentos() / "demanda.pdf", false},
      {misDocumentos() / "nota.txt", false},
      {documentos() / "Vacía", true},
      {misDocumentos() / "Mías", true},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.ruta);
    EXPECT_EQ(
        errnoDe([&] { return c.carpeta ? ::rmdir(c.ruta.c_str()) : ::unlink(c.ruta.c_str()); }),
        EPERM);
    EXPECT_TRUE(esta(c.ruta));
  }
  // `rm -rf` of a folder with documents: everything refused, everything stays.
  EXPECT_NE(pruebas::ejecutar({"rm", "-rf", (documentos() / "Pruebas").string()}).estado, 0);
  EXPECT_EQ(leer(documentos() / "Pruebas" / "foto.jpg"), "FOTO");
  EXPECT_EQ(leer(documentos() / "Pruebas" / "Peritajes" / "peritaje.pdf"), "PERITAJE");
  EXPECT_EQ(leer(documentos() / "demanda.pdf"), "DEMANDA");
  EXPECT_EQ(leer(misDocumentos() / "nota.txt"), "NOTA");

  for (const Id id : {s.demanda, s.nota, s.foto, s.peritaje}) {
    EXPECT_FALSE(doble->firma().documento(id)->eliminado) << id;
  }
  for (const Id id : {vacia, s.mias, s.pruebas, s.peritajes}) {
    EXPECT_FALSE(doble->firma().carpeta(id)->eliminado) << id;
  }
}

// Where nothing may be created or written, the call fails with EACCES and
// nothing appears; a name that is not UTF-8 fails with EILSEQ.
TEST_F(EscrituraPruebas, DondeNoSePuedeEscribirDaEacces) {
  arrancar(argumentosEscritura());
  const std::vector<fs::path> lugares = {
      carpeta,
      carpeta / "2. Procesos judiciales",
      expediente(),
      expediente() / "2. Actuaciones Judiciales",
      carpeta / "3. Carpetas compartidas",
      compartida(),
      compartida() / "Informes",
  };
  for (const auto& lugar : lugares) {
    SCOPED_TRACE(lugar);
    const auto antes = entradas(lugar);
    ASSERT_FALSE(antes.empty());
    EXPECT_EQ(escribir(lugar / "nuevo.txt", "NUEVO"), EACCES);
    EXPECT_EQ(errnoDe([&] { return ::mkdir((lugar / "nueva").c_str(), 0700); }), EACCES);
    const fs::path local = entorno.raiz() / "local.txt";
    ASSERT_EQ(escribir(local, "LOCAL"), 0);
    EXPECT_NE(pruebas::ejecutar({"cp", local.string(), (lugar / "local.txt").string()}).estado, 0);
    EXPECT_EQ(entradas(lugar), antes);
  }
  for (const auto& documento : {expediente() / "2. Actuaciones Judiciales" / "auto.pdf",
                                compartida() / "acta.pdf", compartida() / "Informes" / "i.pdf"}) {
    SCOPED_TRACE(documento);
    errno = 0;
    EXPECT_EQ(::open(documento.c_str(), O_WRONLY), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(::truncate(documento.c_str(), 0), -1);
    EXPECT_EQ(errno, EACCES);
  }
  EXPECT_EQ(leer(expediente() / "2. Actuaciones Judiciales" / "auto.pdf"), "AUTO");
  EXPECT_EQ(escribir(documentos() / "mal\xff.txt", "MAL"), EILSEQ);
  EXPECT_EQ(errnoDe([&] { return ::mkdir((documentos() / "mal\xfe").c_str(), 0700); }), EILSEQ);
}

// Passing faults of the service during a save: the local file keeps the
// user's bytes meanwhile, and once the service answers again each new
// document arrives once and each edit is applied once.
TEST_F(EscrituraPruebas, UnaFallaPasajeraNoPierdeNiRepiteNada) {
  const Respuesta r503 = pruebas::conEstado(503);
  Respuesta r429 = pruebas::conEstado(429);
  r429.cabeceras = {{"Retry-After", "0"}};
  const Respuesta md5 = pruebas::md5Rechazado();
  struct Ruta {
    std::string metodo, patron;
  };
  const Ruta almacen{"PUT", "/almacen/*"};
  const Ruta anuncio{"POST", "/api/drive/sync/subir/iniciar"};
  const Ruta anuncioEdicion{"POST", "/api/drive/sync/subir/edicion/*/iniciar"};
  const Ruta confirmar{"POST", "/api/drive/sync/subir/*/confirmar"};
  struct Caso {
    std::string nombre;
    std::vector<Ruta> rutas;
    pruebas::Falla falla;
    // >0: the fault stays until the route has seen this many requests, then
    // the service recovers; 0: the fault runs out by itself (`veces`).
    int ventana;
  };
  pruebas::Falla caido{.respuesta = r503};
  pruebas::Falla tormenta{.respuesta = r429, .veces = 5};
  pruebas::Falla digest{.respuesta = md5, .veces = 1};
  pruebas::Falla corte{.respuesta = {}, .cortarConexion = true, .veces = 4};
  const std::vector<Caso> casos = {
      {"el almacén caído (503)", {almacen}, caido, 3},
      {"el servicio caído al anunciar (503)", {anuncio, anuncioEdicion}, caido, 3},
      {"una tormenta de 429", {anuncio, anuncioEdicion}, tormenta, 0},
      {"el almacén rechaza el MD5", {almacen}, digest, 0},
      {"conexiones cortadas al confirmar", {confirmar}, corte, 0},
  };
  std::vector<Id> editados;
  for (std::size_t i = 0; i < casos.size(); ++i) {
    editados.push_back(doble->firma().agregarDocumento(documentoNuevo(
        "edición " + std::to_string(i) + ".txt", "ORIGINAL " + std::to_string(i), 120)));
  }
  arrancar(argumentosEscritura());

  for (std::size_t i = 0; i < casos.size(); ++i) {
    const auto& c = casos[i];
    SCOPED_TRACE(c.nombre);
    const std::string nuevo = "nuevo " + std::to_string(i) + ".txt";
    const std::string datosNuevo = "NUEVO " + c.nombre + bytesDePrueba(20000, i);
    const std::string edicion = "edición " + std::to_string(i) + ".txt";
    const std::string datosEdicion = "EDITADO " + c.nombre;
    auto pedidas = [&] {
      int n = 0;
      for (const auto& r : c.rutas) n += solicitudesA(r.metodo, r.patron);
      return n;
    };
    const int previas = pedidas();
    for (const auto& r : c.rutas) doble->programarPatron(r.metodo, r.patron, c.falla);

    ASSERT_EQ(escribir(documentos() / nuevo, datosNuevo), 0);
    ASSERT_EQ(escribir(documentos() / edicion, datosEdicion), 0);
    if (c.ventana > 0) {
      ASSERT_TRUE(hastaQue([&] { return pedidas() - previas >= c.ventana; }, 20s))
          << anfitrion->salida();
      // Down meanwhile: nothing arrived, and the drive still has the user's bytes.
      EXPECT_TRUE(documentosLlamados(nuevo).empty());
      EXPECT_EQ(doble->firma().documento(editados[i])->contenido, "ORIGINAL " + std::to_string(i));
      EXPECT_EQ(leer(documentos() / nuevo), datosNuevo);
      EXPECT_EQ(leer(documentos() / edicion), datosEdicion);
      doble->olvidarProgramas();
    }
    EXPECT_TRUE(llegaUnaVez(nuevo, datosNuevo, 30s)) << anfitrion->salida();
    EXPECT_TRUE(hastaQue(
        [&] { return doble->firma().documento(editados[i])->contenido == datosEdicion; }, 30s))
        << anfitrion->salida();
    EXPECT_EQ(doble->firma().documento(editados[i])->version, 2);
    EXPECT_EQ(leer(documentos() / nuevo), datosNuevo);
    // The fault did bite: every faulty answer was given, then one good one
    // for the new document and one for the edit.
    const int faltas = c.ventana > 0 ? c.ventana : c.falla.veces * static_cast<int>(c.rutas.size());
    EXPECT_GE(pedidas() - previas, faltas + 2);
    doble->olvidarProgramas();
  }
  EXPECT_THAT(recuperados(), ::testing::IsEmpty());
}

// The host killed (SIGKILL) while an upload is on its way: after the restart
// it finishes it, and each new document arrives once, each edit once, with
// the right bytes, whether the kill came before the storage had the bytes or
// after the service had confirmed them.
TEST_F(EscrituraPruebas, UnAnfitrionMuertoAMitadDeSubidaLaTerminaAlVolver) {
  struct Caso {
    std::string nombre;
    std::string metodo, patron;
  };
  const std::vector<Caso> casos = {
      {"antes de que el almacén tenga los bytes", "PUT", "/almacen/*"},
      {"con la confirmación en camino", "POST", "/api/drive/sync/subir/*/confirmar"},
  };
  std::vector<Id> editados;
  for (std::size_t i = 0; i < casos.size(); ++i) {
    editados.push_back(doble->firma().agregarDocumentoPersonal(
        "expediente " + std::to_string(i) + ".txt", "ORIGINAL"));
  }
  for (std::size_t i = 0; i < casos.size(); ++i) {
    const auto& c = casos[i];
    SCOPED_TRACE(c.nombre);
    arrancar(argumentosEscritura());
    const std::string nuevo = "grande " + std::to_string(i) + ".bin";
    const std::string datos = bytesDePrueba(300000, 100 + i);
    const std::string edicion = "expediente " + std::to_string(i) + ".txt";
    const std::string datosEdicion = "EDITADO ANTES DE MORIR " + std::to_string(i);
    const int previas = solicitudesA(c.metodo, c.patron);
    doble->retenerPatron(c.metodo, c.patron);

    ASSERT_EQ(escribir(documentos() / nuevo, datos), 0);
    ASSERT_EQ(escribir(misDocumentos() / edicion, datosEdicion), 0);
    // Uploads may go one at a time: one of the two held is enough.
    ASSERT_TRUE(hastaQue([&] { return solicitudesA(c.metodo, c.patron) > previas; }, 20s))
        << anfitrion->salida();
    matarAnfitrion();
    // The held requests go on to the service now, with nobody to hear them.
    doble->liberar();
    ASSERT_TRUE(doble->esperarEnVuelo(0));

    arrancar(argumentosEscritura());
    EXPECT_TRUE(llegaUnaVez(nuevo, datos, 30s)) << anfitrion->salida();
    EXPECT_TRUE(hastaQue(
        [&] { return doble->firma().documento(editados[i])->contenido == datosEdicion; }, 30s))
        << anfitrion->salida();
    EXPECT_TRUE(hastaQue([&] { return leer(documentos() / nuevo) == datos; }));
    EXPECT_EQ(leer(misDocumentos() / edicion), datosEdicion);
    // Once: one document, one new version, and no copy taken for a conflict.
    EXPECT_EQ(documentosLlamados(nuevo).size(), 1u);
    EXPECT_EQ(doble->firma().documento(editados[i])->version, 2);
    for (const auto& n : entradas(misDocumentos())) EXPECT_THAT(n, Not(HasSubstr("conflicto")));
    EXPECT_EQ(anfitrion->detener(), 0) << anfitrion->salida();
  }
  EXPECT_THAT(recuperados(), ::testing::IsEmpty());
}

// A host stopped between steps can leave staging files that no pending
// change names: those with bytes are the user's, and show up in the recovery
// folder at the next start; empty ones go, and so do those the cache holds
// under another name (an upload that ended as the host stopped). A pending
// change's own file is still sent.
TEST_F(EscrituraPruebas, LasCopiasDeTrabajoHuerfanasVanALaCarpetaDeRecuperacion) {
  arrancar({"--limite", "5", "--repaso", "1", "--quietud", "600"});
  ASSERT_EQ(escribir(documentos() / "pendiente.txt", "PENDIENTE"), 0);
  ASSERT_EQ(anfitrion->detener(), 0) << anfitrion->salida();
  const fs::path preparados = carpetaPreparados();
  ASSERT_TRUE(fs::is_directory(preparados));
  ASSERT_EQ(escribir(preparados / "huerfana-con-bytes", "BYTES SIN DUEÑO"), 0);
  ASSERT_EQ(escribir(preparados / "huerfana-vacia", ""), 0);
  ASSERT_EQ(escribir(preparados / "huerfana-en-cache", "YA EN LA CACHÉ"), 0);
  const fs::path enCache = entorno.raiz() / "cache" / "quorvia" / "contenido" / "otro-nombre";
  fs::create_directories(enCache.parent_path());
  fs::create_hard_link(preparados / "huerfana-en-cache", enCache);

  arrancar(argumentosEscritura());
  EXPECT_TRUE(llegaUnaVez("pendiente.txt", "PENDIENTE", 30s)) << anfitrion->salida();
  const auto r = recuperados();
  ASSERT_EQ(r.size(), 1u) << ::testing::PrintToString(r);
  EXPECT_THAT(r.begin()->first, ::testing::EndsWith(" sin nombre"));
  EXPECT_EQ(r.begin()->second, "BYTES SIN DUEÑO");
  EXPECT_FALSE(esta(preparados / "huerfana-vacia"));
  EXPECT_FALSE(esta(preparados / "huerfana-en-cache"));
  EXPECT_EQ(leer(enCache), "YA EN LA CACHÉ");
  EXPECT_THAT(anfitrion->salida(), HasSubstr("Guardado en la carpeta de recuperación: "));
}

// A new document reaches the service, but the host never hears so (the
// answer after the upload is lost) and the user renames or rewrites the file
// before the retry: the retry must not make a second document of one file.
TEST_F(EscrituraPruebas, UnArchivoNuevoCambiadoAntesDelReintentoSigueSiendoUnDocumento) {
  arrancar(argumentosEscritura());
  struct Caso {
    std::string que;
    std::string nombre;
    std::string primero;
    std::function<int(const fs::path&)> cambio;
    std::string nombreFinal;
    std::string datosFinales;
    int error = 0;  // of the change
  };
  const std::vector<Caso> casos = {
      {"sin cambios", "borrador 0.txt", "BORRADOR 0", [](const fs::path&) { return 0; },
       "borrador 0.txt", "BORRADOR 0"},
      {"renombrado", "borrador 1.txt", "BORRADOR 1",
       [&](const fs::path& r) {
         return errnoDe(
             [&] { return ::rename(r.c_str(), (misDocumentos() / "definitivo 1.txt").c_str()); });
       },
       "definitivo 1.txt", "BORRADOR 1"},
      {"reescrito", "borrador 2.txt", "BORRADOR 2",
       [](const fs::path& r) { return escribir(r, "BORRADOR 2 CORREGIDO"); }, "borrador 2.txt",
       "BORRADOR 2 CORREGIDO"},
      // An editor's backup name must not follow the document to the service.
      {"renombrado a su respaldo", "borrador 3.txt", "BORRADOR 3",
       [](const fs::path& r) {
         return errnoDe([&] { return ::rename(r.c_str(), (r.string() + "~").c_str()); });
       },
       "borrador 3.txt", "BORRADOR 3", EBUSY},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.que);
    // Every read of a document after an upload is lost until the service recovers.
    pruebas::Falla corte{.respuesta = {}, .cortarConexion = true};
    doble->programarPatron("GET", "/api/drive/sync/doc/*", corte);
    const fs::path ruta = misDocumentos() / c.nombre;
    const std::string& primero = c.primero;
    ASSERT_EQ(escribir(ruta, primero), 0);
    // The service has it; the host has not heard.
    ASSERT_TRUE(hastaQue([&] { return documentosLlamados(c.nombre).size() == 1; }, 20s))
        << anfitrion->salida();
    const int antes = solicitudesA("GET", "/api/drive/sync/doc/*");
    ASSERT_TRUE(hastaQue([&] { return solicitudesA("GET", "/api/drive/sync/doc/*") > antes; }));
    // The attempt has ended for the host too: the pass below comes between
    // two attempts, not during one.
    ASSERT_TRUE(hastaQue([&] {
      return anfitrion->salida().find("no se pudo subir " + c.nombre) != std::string::npos;
    })) << anfitrion->salida();
    // A change pass brings the new document in before the retry: the user's
    // file and the service's document both stand in the folder for now.
    senalarCambios();
    const std::string raiz = fs::path(c.nombre).stem().string();
    ASSERT_TRUE(hastaQue([&] {
      int n = 0;
      for (const auto& e : fs::directory_iterator(misDocumentos())) {
        if (e.path().filename().string().starts_with(raiz)) ++n;
      }
      return n == 2;
    })) << anfitrion->salida();
    // The user's path still names the user's file.
    EXPECT_EQ(leer(ruta), primero);

    EXPECT_EQ(c.cambio(ruta), c.error);
    doble->olvidarProgramas();
    senalarErrorResuelto();

    EXPECT_TRUE(hastaQue(
        [&] {
          const auto docs = documentosLlamados(c.nombreFinal);
          return docs.size() == 1 && docs[0].contenido == c.datosFinales;
        },
        20s))
        << anfitrion->salida();
    EXPECT_TRUE(hastaQue([&] { return leer(misDocumentos() / c.nombreFinal) == c.datosFinales; }));
    // One file, one document.
    const auto mios = doble->firma().leer([&](const pruebas::DatosFirma& d) {
      std::vector<std::string> v;
      for (const auto& [id, doc] : d.documentos) {
        if (!doc.eliminado && (doc.contenido == primero || doc.contenido == c.datosFinales)) {
          v.push_back(doc.nombre + " = " + doc.contenido);
        }
      }
      return v;
    });
    EXPECT_EQ(mios.size(), 1u) << ::testing::PrintToString(mios);
  }
}

// The same lost answer, and a colleague edits the new document before the
// host's retry learns it exists: the drive must then show the colleague's
// version, not keep the user's first bytes as if they were the service's.
TEST_F(EscrituraPruebas, UnaEdicionDelColegaAntesDelReintentoSeVeEnElDisco) {
  arrancar(argumentosEscritura());
  struct Caso {
    std::string que;
    std::string metodo, patron;  // the answer lost
    fs::path carpeta;
    std::string nombre;
  };
  const std::vector<Caso> casos = {
      {"la lectura tras subirlo", "GET", "/api/drive/sync/doc/*", misDocumentos(),
       "informe anual.txt"},
      {"el traslado a su carpeta", "PUT", "/api/drive/sync/doc/*/mover", misDocumentos() / "Mías",
       "informe mensual.txt"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.que);
    pruebas::Falla corte{.respuesta = {}, .cortarConexion = true};
    doble->programarPatron(c.metodo, c.patron, corte);
    ASSERT_EQ(escribir(c.carpeta / c.nombre, "INFORME MIO"), 0);
    ASSERT_TRUE(hastaQue([&] { return documentosLlamados(c.nombre).size() == 1; }, 20s))
        << anfitrion->salida();
    const Id id = documentosLlamados(c.nombre)[0].id;
    const int antes = solicitudesA(c.metodo, c.patron);
    ASSERT_TRUE(hastaQue([&] { return solicitudesA(c.metodo, c.patron) > antes; }));

    doble->firma().cambiarContenido(id, "INFORME DEL COLEGA");
    doble->olvidarProgramas();
    senalarErrorResuelto();
    senalarCambios();
    EXPECT_TRUE(hastaQue([&] { return leer(c.carpeta / c.nombre) == "INFORME DEL COLEGA"; }, 20s))
        << leer(c.carpeta / c.nombre).value_or("(no se lee)") << "\n"
        << anfitrion->salida();
    EXPECT_EQ(documentosLlamados(c.nombre).size(), 1u);
    EXPECT_EQ(doble->firma().documento(id)->contenido, "INFORME DEL COLEGA");
  }
}

// "YYYY-MM-DD HH-MM" of a local time.
std::string minuto(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char texto[32];
  std::strftime(texto, sizeof texto, "%Y-%m-%d %H-%M", &tm);
  return texto;
}

// The user edits a document whose contents change on the service meanwhile:
// the service's version keeps the name, the user's becomes a new document
// beside it named for the conflict and the time of the edit.
TEST_F(EscrituraPruebas, UnConflictoConservaLasDosVersiones) {
  const Id informe = doble->firma().agregarDocumento(
      documentoNuevo("informe.docx", "INFORME DEL SERVICIO V1", 120));
  arrancar(argumentosEscritura());
  const std::time_t inicio = std::time(nullptr);
  const std::string mio = "INFORME DE LA USUARIA";
  const int fd =
      editarMientrasUnColegaGuarda(informe, "informe.docx", mio, "INFORME DEL SERVICIO V2", s.foto);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(::close(fd), 0);
  const std::time_t fin = std::time(nullptr);

  const std::regex patron(R"(informe \(conflicto local (\d{4}-\d\d-\d\d \d\d-\d\d)\)\.docx)");
  std::optional<DocumentoFirma> copia;
  ASSERT_TRUE(hastaQue(
      [&] {
        for (const auto& d : doble->firma().leer([](const pruebas::DatosFirma& d) {
               std::vector<DocumentoFirma> v;
               for (const auto& [id, doc] : d.documentos) v.push_back(doc);
               return v;
             })) {
          if (std::regex_match(d.nombre, patron) && !d.eliminado) copia = d;
        }
        return copia.has_value();
      },
      20s))
      << anfitrion->salida();
  EXPECT_EQ(copia->contenido, mio);
  EXPECT_EQ(copia->radicado, 120);
  EXPECT_EQ(copia->carpetaId, std::nullopt);
  std::smatch hora;
  ASSERT_TRUE(std::regex_match(copia->nombre, hora, patron));
  EXPECT_GE(hora[1].str(), minuto(inicio));
  EXPECT_LE(hora[1].str(), minuto(fin));

  // The service's version was not overwritten.
  const auto original = doble->firma().documento(informe);
  EXPECT_EQ(original->nombre, "informe.docx");
  EXPECT_EQ(original->contenido, "INFORME DEL SERVICIO V2");
  EXPECT_EQ(original->version, 2);
  EXPECT_EQ(anunciosDeEdicion(informe), 0);

  // And the drive shows both.
  EXPECT_TRUE(hastaQue([&] {
    return leer(documentos() / "informe.docx") == "INFORME DEL SERVICIO V2" &&
           leer(documentos() / copia->nombre) == mio;
  })) << anfitrion->salida();
  EXPECT_EQ(documentosLlamados(copia->nombre).size(), 1u);
}

// A colleague renames or moves the document while the user edits it: only
// its place changed, not its contents, so the edit goes to the same
// document, under its new name, and nothing is taken for a conflict.
TEST_F(EscrituraPruebas, RenombrarOMoverEnElServicioDuranteUnaEdicionNoEsUnConflicto) {
  arrancar(argumentosEscritura());
  struct Caso {
    std::string que;
    Id id;
    fs::path antes;
    std::function<void()> cambio;
    fs::path despues;
    bool leidoAntes;  // its contents on the disk before the edit, or never fetched
  };
  const std::vector<Caso> casos = {
      {"renombrado, nunca leído", s.demanda, documentos() / "demanda.pdf",
       [&] { doble->firma().renombrarDocumento(s.demanda, "demanda (versión del colega).pdf"); },
       documentos() / "demanda (versión del colega).pdf", false},
      {"movido, ya leído", s.foto, documentos() / "Pruebas" / "foto.jpg",
       [&] { doble->firma().moverDocumento(s.foto, s.peritajes); },
       documentos() / "Pruebas" / "Peritajes" / "foto.jpg", true},
      {"renombrado, ya leído", s.nota, misDocumentos() / "nota.txt",
       [&] { doble->firma().renombrarDocumento(s.nota, "nota del colega.txt"); },
       misDocumentos() / "nota del colega.txt", true},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.que);
    if (c.leidoAntes) {
      ASSERT_TRUE(leer(c.antes));
    }
    const std::string mio = "EDITADO MIENTRAS ERA " + c.que;
    const int fd = ::open(c.antes.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, mio.data(), mio.size()), static_cast<ssize_t>(mio.size()));
    c.cambio();
    senalarCambios();
    // The change pass has run once the drive shows the document in its new place.
    ASSERT_TRUE(hastaQue([&] { return esta(c.despues); })) << anfitrion->salida();
    ASSERT_EQ(::close(fd), 0);

    EXPECT_TRUE(hastaQue([&] { return doble->firma().documento(c.id)->contenido == mio; }, 20s))
        << doble->firma().documento(c.id)->contenido << "\n"
        << anfitrion->salida();
    EXPECT_EQ(doble->firma().documento(c.id)->version, 2);
    EXPECT_EQ(leer(c.despues), mio);
  }
  const auto todos = doble->firma().leer([](const pruebas::DatosFirma& d) {
    std::vector<std::string> v;
    for (const auto& [id, doc] : d.documentos) v.push_back(doc.nombre);
    return v;
  });
  for (const auto& n : todos) EXPECT_THAT(n, Not(HasSubstr("conflicto")));
}

// The edit waits for the storage to answer again, and meanwhile a colleague
// renames the document: still only its name changed, so once the storage
// answers the edit goes to the document itself.
TEST_F(EscrituraPruebas, UnaEdicionQueEsperaAlServicioNoEsUnConflictoPorUnRenombre) {
  arrancar(argumentosEscritura());
  const Respuesta r503 = pruebas::conEstado(503);
  const Respuesta md5 = pruebas::md5Rechazado();
  struct Caso {
    std::string que;
    Respuesta respuesta;
    Id id;
    fs::path ruta;
    std::string nuevoNombre;
  };
  const std::vector<Caso> casos = {
      {"el almacén caído (503)", r503, s.demanda, documentos() / "demanda.pdf",
       "demanda del colega.pdf"},
      {"el almacén rechaza el MD5", md5, s.peritaje,
       documentos() / "Pruebas" / "Peritajes" / "peritaje.pdf", "peritaje del colega.pdf"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.que);
    const std::string mio = "EDITADO CON " + c.que;
    doble->programarPatron("PUT", "/almacen/*", pruebas::Falla{.respuesta = c.respuesta});
    const int previas = solicitudesA("PUT", "/almacen/*");
    ASSERT_EQ(escribir(c.ruta, mio), 0);
    ASSERT_TRUE(hastaQue([&] { return solicitudesA("PUT", "/almacen/*") >= previas + 2; }, 20s))
        << anfitrion->salida();
    doble->firma().renombrarDocumento(c.id, c.nuevoNombre);
    senalarCambios();
    ASSERT_TRUE(hastaQue([&] { return esta(c.ruta.parent_path() / c.nuevoNombre); }))
        << anfitrion->salida();
    doble->olvidarProgramas();
    senalarErrorResuelto();

    EXPECT_TRUE(hastaQue([&] { return doble->firma().documento(c.id)->contenido == mio; }, 20s))
        << doble->firma().documento(c.id)->contenido << "\n"
        << ::testing::PrintToString(entradas(c.ruta.parent_path())) << "\n"
        << anfitrion->salida();
    EXPECT_EQ(leer(c.ruta.parent_path() / c.nuevoNombre), mio);
    for (const auto& n : entradas(c.ruta.parent_path())) {
      EXPECT_THAT(n, Not(HasSubstr("conflicto")));
    }
  }
}

// What the extension refuses is undone in the drive, and the user's bytes
// are kept in the recovery folder and named in the journal.
TEST_F(EscrituraPruebas, LoRechazadoSeGuardaEnLaCarpetaDeRecuperacion) {
  arrancar(argumentosEscritura());
  struct Caso {
    std::string que;
    fs::path carpeta;
    std::string nombre;
    std::string datos;
  };
  const std::vector<Caso> casos = {
      {"un nombre con un carácter de control", documentos(), "informe\x07.txt",
       "BYTES DE UN NOMBRE RECHAZADO"},
      {"la edición de un documento borrado en el servicio", documentos(), "demanda.pdf",
       "DEMANDA QUE YA NO EXISTE"},
  };

  // The new file is refused at its upload.
  ASSERT_EQ(escribir(casos[0].carpeta / casos[0].nombre, casos[0].datos), 0);
  EXPECT_EQ(leer(casos[0].carpeta / casos[0].nombre), casos[0].datos);
  // The edited document goes away on the service while the user has it open.
  {
    const int fd = ::open((casos[1].carpeta / casos[1].nombre).c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, casos[1].datos.data(), casos[1].datos.size()),
              static_cast<ssize_t>(casos[1].datos.size()));
    doble->firma().eliminarDocumento(s.demanda);
    ASSERT_EQ(::close(fd), 0);
  }

  const std::regex fecha(R"(\d{4}-\d\d-\d\d \d\d-\d\d-\d\d )");
  for (const auto& c : casos) {
    SCOPED_TRACE(c.que);
    std::optional<std::string> guardado;
    EXPECT_TRUE(hastaQue(
        [&] {
          for (const auto& [nombre, datos] : recuperados()) {
            if (nombre.size() > c.nombre.size() && nombre.ends_with(" " + c.nombre) &&
                std::regex_match(nombre.substr(0, nombre.size() - c.nombre.size()), fecha)) {
              guardado = nombre;
              return datos == c.datos;
            }
          }
          return false;
        },
        20s))
        << anfitrion->salida();
    ASSERT_TRUE(guardado);
    // The journal says so once the change that named the file is gone.
    const std::string linea =
        "Guardado en la carpeta de recuperación: " + (carpetaRecuperacion() / *guardado).string();
    EXPECT_TRUE(hastaQue([&] { return anfitrion->salida().find(linea) != std::string::npos; }))
        << anfitrion->salida();
    EXPECT_TRUE(enNingunDocumento(c.datos));
    // The drive no longer passes the refused bytes off as saved there.
    EXPECT_NE(leer(c.carpeta / c.nombre), c.datos);
  }
  // The refused new file is gone at once; the deleted document goes with
  // the change pass that tells of its deletion.
  EXPECT_FALSE(esta(casos[0].carpeta / casos[0].nombre));
  senalarCambios();
  EXPECT_TRUE(hastaQue([&] { return !esta(casos[1].carpeta / casos[1].nombre); }))
      << anfitrion->salida();
  EXPECT_THAT(entradas(documentos()), Not(Contains("informe\x07.txt")));
}

}  // namespace
}  // namespace quorvia
