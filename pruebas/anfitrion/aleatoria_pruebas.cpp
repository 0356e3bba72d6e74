// A randomized run against the mounted drive, reproducible from its seed: a
// few hundred mixed operations, by the user in the drive (create, rewrite,
// append, rename, move, delete attempts, mkdir, the saves of vim, Emacs,
// gedit, Kate, LibreOffice and rsync, times set, temporaries, files renamed
// while still open for writing, refused names kept twice in one second)
// and by colleagues on the service (edits, renames, moves, new documents),
// with the service's faults injected now and then and the host killed with
// SIGKILL at any moment, up to three times.
// Then the faults are lifted, the host is told to look again, and once it is
// quiet the drive and the service must agree, and every byte the user wrote
// and did not replace must be on the service or in the recovery folder.
//
// The model is deliberately small: every content written is unique, so a
// content names itself. Before the user replaces or deletes a file, the test
// reads what the drive shows there; if that was something the user wrote, it
// leaves the set of contents owed. An editor's backup given a plain name is
// a copy the user made: its bytes may stand once more. Nothing else is
// predicted.
//
// Seeds: QUORVIA_SEMILLAS="1-50" (or "3,7,10-12") runs those; by default 1 and 2.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "anfitrion/NombresSeguros.h"
#include "fijo_montaje.h"
#include "semillas.h"
#include "guardados_editor.h"

namespace quorvia {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pruebas::DatosFirma;
using pruebas::documentoNuevo;
using pruebas::errnoDe;
using pruebas::escribir;
using pruebas::esTemporalDeEditor;
using pruebas::Id;
using pruebas::leer;

constexpr int kOperaciones = 300;

struct Entrada {
  fs::path ruta;
  bool carpeta = false;
};

// Everything below `raiz` as the drive shows it, read with readdir and lstat.
void recorrer(const fs::path& raiz, std::vector<Entrada>& salida) {
  for (const auto& nombre : pruebas::entradas(raiz)) {
    const fs::path ruta = raiz / nombre;
    struct stat st {};
    if (::lstat(ruta.c_str(), &st) != 0) continue;
    const bool carpeta = S_ISDIR(st.st_mode);
    salida.push_back({ruta, carpeta});
    if (carpeta) recorrer(ruta, salida);
  }
}

class AleatoriaPruebas : public pruebas::FijoMontaje,
                         public ::testing::WithParamInterface<std::uint64_t> {
 protected:
  AleatoriaPruebas() : azar_(GetParam()) {
    auto& f = doble->firma();
    f.agregarExpediente(120, "Pérez contra Gómez", "orvel");
    const Id alegatos = f.agregarCarpeta("Alegatos", 120);
    const Id bienes = f.agregarCarpeta("Bienes", 120);
    const Id cartas = f.agregarCarpeta("Cartas", 120, alegatos);
    const Id mias = f.agregarCarpetaPersonal("Mías");
    f.agregarDocumento(documentoNuevo("d1.txt", "SEMILLA d1", 120));
    f.agregarDocumento(documentoNuevo("d2.txt", "SEMILLA d2", 120, alegatos));
    f.agregarDocumento(documentoNuevo("d3.txt", "SEMILLA d3", 120, cartas));
    f.agregarDocumento(documentoNuevo("d4.txt", "SEMILLA d4", 120, bienes));
    f.agregarDocumentoPersonal("n1.txt", "SEMILLA n1");
    f.agregarDocumentoPersonal("n2.txt", "SEMILLA n2", mias);
  }

  std::uint64_t azar(std::uint64_t n) { return azar_() % n; }
  bool suerte(int porCiento) { return azar(100) < static_cast<std::uint64_t>(porCiento); }
  template <typename T>
  T uno(const std::vector<T>& v) {
    return v[azar(v.size())];
  }

  // Unique, so that a content names itself; padded now and then past the
  // announcement's 8 KiB head.
  std::string contenido(const std::string& quien) {
    std::string c = quien + " " + std::to_string(GetParam()) + ":" + std::to_string(op_);
    if (suerte(10)) c += std::string(9000 + azar(30000), static_cast<char>('a' + azar(26)));
    return c;
  }
  std::string unico(const std::string& prefijo) const { return prefijo + std::to_string(op_); }

  std::vector<Entrada> todo() const {
    std::vector<Entrada> v;
    recorrer(documentos(), v);
    recorrer(misDocumentos(), v);
    return v;
  }
  std::vector<fs::path> carpetas() const {
    std::vector<fs::path> v = {documentos(), misDocumentos()};
    for (const auto& e : todo()) {
      if (e.carpeta) v.push_back(e.ruta);
    }
    return v;
  }
  // The user's files (not temporaries), or only the temporaries.
  std::vector<fs::path> archivos(bool temporales) const {
    std::vector<fs::path> v;
    for (const auto& e : todo()) {
      if (!e.carpeta && esTemporalDeEditor(e.ruta.filename().string()) == temporales) {
        v.push_back(e.ruta);
      }
    }
    return v;
  }
  fs::path areaDe(const fs::path& ruta) const {
    const auto texto = ruta.string();
    return texto.starts_with(documentos().string()) ? documentos() : misDocumentos();
  }

  void anotar(const std::string& que) { historia_ << op_ << ": " << que << "\n"; }
  // The user replaced or deleted what the drive showed there.
  void olvidar(const std::optional<std::string>& antes) {
    if (antes) debidos_.erase(*antes);
  }

  // --- What the user does ---
  void crear() {
    const fs::path carpeta = uno(carpetas());
    // Now and then a name the extension refuses: it must end in the recovery
    // folder, sometimes twice in the same second under the same name.
    const bool rechazado = suerte(3);
    const std::string nombre = rechazado ? unico("r") + "\x01.txt" : unico("u") + ".txt";
    std::vector<fs::path> donde = {carpeta};
    if (rechazado && suerte(50)) donde.push_back(uno(carpetas()));
    for (const auto& c : donde) {
      const std::string datos = contenido("CREADO");
      const int e = escribir(c / nombre, datos);
      anotar("crear " + (c / nombre).string() + " -> " + std::strerror(e));
      if (e == 0 || leer(c / nombre) == datos) debidos_.insert(datos);
    }
  }
  // A program keeps its file open while it is renamed (a download that
  // takes its final name, a save renamed over the original) and writes on:
  // every byte belongs to the file under its new name.
  void escribirMientrasSeRenombra() {
    const fs::path carpeta = uno(carpetas());
    const fs::path ruta = carpeta / (unico("a") + ".txt");
    const auto lista = archivos(false);
    const bool encima = !lista.empty() && suerte(50);
    const fs::path nueva = encima ? uno(lista) : carpeta / (unico("v") + ".txt");
    const auto antes = encima ? leer(nueva) : std::nullopt;
    const std::string datos = contenido("ABIERTO");
    const std::size_t mitad = datos.size() / 2;
    const int fd = ::open(ruta.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      anotar("abrir " + ruta.string() + ": " + std::strerror(errno));
      return;
    }
    bool escrito = ::write(fd, datos.data(), mitad) == static_cast<ssize_t>(mitad);
    const int rc = ::rename(ruta.c_str(), nueva.c_str());
    const int error = rc == 0 ? 0 : errno;
    escrito = escrito && ::write(fd, datos.data() + mitad, datos.size() - mitad) ==
                             static_cast<ssize_t>(datos.size() - mitad);
    escrito = ::close(fd) == 0 && escrito;
    anotar("escribir " + ruta.string() + " abierto mientras pasa a " + nueva.string() + ": " +
           std::strerror(error) + (escrito ? "" : " (escritura fallida)"));
    if (!escrito) return;
    if (rc == 0) olvidar(antes);
    debidos_.insert(datos);
  }
  void reescribir() {
    const auto lista = archivos(false);
    if (lista.empty()) return;
    const fs::path ruta = uno(lista);
    const auto antes = leer(ruta);
    if (!antes) return;
    const bool anadir = suerte(30);
    const std::string extra = contenido("ESCRITO");
    const std::string datos = anadir ? *antes + "+" + extra : extra;
    const int e = anadir ? escribir(ruta, "+" + extra, O_WRONLY | O_APPEND) : escribir(ruta, datos);
    anotar(std::string(anadir ? "añadir a " : "reescribir ") + ruta.string() + " -> " +
           std::strerror(e) + " [leído: " + corto(*antes) + "]");
    if (e == 0) {
      olvidar(antes);
      debidos_.insert(datos);
    }
  }
  void renombrar() {
    const auto lista = todo();
    if (lista.empty()) return;
    const Entrada& e = uno(lista);
    if (!e.carpeta && esTemporalDeEditor(e.ruta.filename().string())) return;
    const fs::path nueva = e.ruta.parent_path() / (e.carpeta ? unico("D") : unico("u") + ".txt");
    errno = 0;
    const int rc = ::rename(e.ruta.c_str(), nueva.c_str());
    anotar("renombrar " + e.ruta.string() + " -> " + nueva.string() + ": " +
           std::strerror(rc == 0 ? 0 : errno));
  }
  void mover() {
    const auto lista = todo();
    if (lista.empty()) return;
    const Entrada& e = uno(lista);
    if (!e.carpeta && esTemporalDeEditor(e.ruta.filename().string())) return;
    // Mostly within its own area; now and then into the other (refused).
    auto destinos = carpetas();
    if (!suerte(10)) {
      const fs::path area = areaDe(e.ruta);
      std::erase_if(destinos, [&](const fs::path& d) { return areaDe(d) != area; });
    }
    const fs::path destino = uno(destinos);
    fs::path nueva = destino / e.ruta.filename();
    struct stat st {};
    if (::lstat(nueva.c_str(), &st) == 0) {
      nueva = destino / (e.carpeta ? unico("D") : unico("u") + ".txt");
    }
    errno = 0;
    const int rc = ::rename(e.ruta.c_str(), nueva.c_str());
    anotar("mover " + e.ruta.string() + " -> " + nueva.string() + ": " +
           std::strerror(rc == 0 ? 0 : errno));
  }
  void borrar() {
    const auto lista = todo();
    if (lista.empty()) return;
    const Entrada& e = uno(lista);
    std::optional<std::string> antes;
    if (!e.carpeta) antes = leer(e.ruta);
    errno = 0;
    const int rc = e.carpeta ? ::rmdir(e.ruta.c_str()) : ::unlink(e.ruta.c_str());
    const int error = rc == 0 ? 0 : errno;
    anotar("borrar " + e.ruta.string() + ": " + std::strerror(error));
    if (rc == 0) olvidar(antes);
  }
  void crearCarpeta() {
    const fs::path ruta = uno(carpetas()) / unico("D");
    errno = 0;
    const int rc = ::mkdir(ruta.c_str(), 0700);
    anotar("mkdir " + ruta.string() + ": " + std::strerror(rc == 0 ? 0 : errno));
  }
  // An editor saves a user's file its own way (each as the program makes
  // its calls); none leaves the service with a second document.
  void guardarComoEditor() {
    const auto lista = archivos(false);
    if (lista.empty()) return;
    const fs::path ruta = uno(lista);
    const auto antes = leer(ruta);
    if (!antes) return;
    const std::string datos = contenido("GUARDADO");
    const int forma = static_cast<int>(azar(pruebas::kFormasDeGuardar));
    const auto g = pruebas::guardarComoEditor(forma, ruta, datos, std::to_string(op_),
                                              [&] { return contenido("AUTOGUARDADO"); });
    anotar("guardar (" + g.como + ") " + ruta.string() + ": " + std::strerror(g.error));
    if (g.error != 0 || g.queda == pruebas::GuardadoEditor::Queda::antes) return;
    olvidar(antes);
    if (g.queda == pruebas::GuardadoEditor::Queda::nuevo) debidos_.insert(datos);
  }
  // A program sets a file's times (cp -p, rsync, touch): a disk takes them.
  void fijarTiempos() {
    const auto lista = todo();
    if (lista.empty()) return;
    const Entrada& e = uno(lista);
    const timespec tiempos[2] = {{0, UTIME_OMIT}, {1600000000 + op_, 0}};
    const int rc = errnoDe([&] { return ::utimensat(AT_FDCWD, e.ruta.c_str(), tiempos, 0); });
    anotar("utimens " + e.ruta.string() + ": " + std::strerror(rc));
    // Gone only when a colleague's move or deletion reached the drive after
    // the file was listed; the end of the test finds anything else missing.
    EXPECT_TRUE(rc == 0 || rc == ENOENT) << e.ruta << ": " << std::strerror(rc);
  }
  void temporal() {
    const auto existentes = archivos(true);
    if (!existentes.empty() && suerte(40)) {
      const fs::path ruta = uno(existentes);
      if (suerte(50)) {
        EXPECT_EQ(::unlink(ruta.c_str()), 0) << ruta << ": " << std::strerror(errno);
        anotar("borrar temporal " + ruta.string());
      } else {
        // Renamed to a plain name, it is the user's file from now on.
        const auto datos = leer(ruta);
        const fs::path nueva = ruta.parent_path() / (unico("u") + ".txt");
        errno = 0;
        const int rc = ::rename(ruta.c_str(), nueva.c_str());
        anotar("temporal a nombre " + nueva.string() + ": " + std::strerror(rc == 0 ? 0 : errno));
        if (rc == 0 && datos) {
          debidos_.insert(*datos);
          ++copias_[*datos];
        }
      }
      return;
    }
    const std::vector<std::string> formas = {"~$" + unico("t") + ".docx", unico("t") + ".txt~",
                                             "." + unico("t") + ".txt.swp",
                                             ".~lock." + unico("t") + ".odt#"};
    const fs::path ruta = uno(carpetas()) / uno(formas);
    const int e = escribir(ruta, contenido("TEMPORAL"));
    anotar("temporal " + ruta.string() + ": " + std::strerror(e));
  }

  // --- What colleagues do on the service ---
  struct Vivos {
    std::vector<Id> documentos;
    std::vector<std::optional<Id>> carpetasExpediente, carpetasPropias;
  };
  Vivos vivos() const {
    return doble->firma().leer([](const DatosFirma& d) {
      Vivos v;
      v.carpetasExpediente.push_back(std::nullopt);
      v.carpetasPropias.push_back(std::nullopt);
      for (const auto& [id, doc] : d.documentos) {
        if (!doc.eliminado && !doc.compartidaId &&
            (!doc.radicado || doc.seccion == std::optional<std::string>("documentos"))) {
          v.documentos.push_back(id);
        }
      }
      for (const auto& [id, c] : d.carpetas) {
        if (c.eliminado) continue;
        (c.radicado ? v.carpetasExpediente : v.carpetasPropias).push_back(id);
      }
      return v;
    });
  }
  void enElServicio() {
    auto& f = doble->firma();
    const Vivos v = vivos();
    if (v.documentos.empty()) return;
    const Id id = uno(v.documentos);
    const auto doc = *f.documento(id);
    const auto& lugares = doc.radicado ? v.carpetasExpediente : v.carpetasPropias;
    switch (azar(4)) {
      case 0:
        // One colleague's edit per document at most, so a conflict copy's
        // name (to the minute) is never taken twice.
        if (editadosEnServicio_.insert(id).second) {
          f.cambiarContenido(id, contenido("SERVICIO"));
          anotar("servicio: editar " + doc.nombre);
        }
        break;
      case 1:
        f.renombrarDocumento(id, unico("s") + ".txt");
        anotar("servicio: renombrar " + doc.nombre + " -> " + unico("s") + ".txt");
        break;
      case 2:
        f.moverDocumento(id, uno(lugares));
        anotar("servicio: mover " + doc.nombre);
        break;
      default: {
        const bool propio = suerte(30);
        const auto carpeta = uno(propio ? v.carpetasPropias : v.carpetasExpediente);
        if (propio) {
          f.agregarDocumentoPersonal(unico("s") + ".txt", contenido("NUEVO EN SERVICIO"), carpeta);
        } else {
          f.agregarDocumento(
              documentoNuevo(unico("s") + ".txt", contenido("NUEVO EN SERVICIO"), 120, carpeta));
        }
        anotar("servicio: nuevo " + unico("s") + ".txt");
      }
    }
    if (suerte(50)) senalarCambios();
  }

  // --- Faults, for the next few requests of one route ---
  void falla() {
    struct Ruta {
      const char* metodo;
      const char* patron;
    };
    static const std::vector<Ruta> rutas = {
        {"PUT", "/almacen/*"},
        {"POST", "/api/drive/sync/subir/iniciar"},
        {"POST", "/api/drive/sync/subir/edicion/*/iniciar"},
        {"POST", "/api/drive/sync/subir/*/confirmar"},
        {"GET", "/api/drive/sync/doc/*"},
        {"PATCH", "/api/drive/sync/doc/*/renombrar"},
        {"PUT", "/api/drive/sync/doc/*/mover"},
        {"POST", "/api/drive/sync/carpeta"},
        {"PATCH", "/api/drive/sync/carpeta/*/renombrar"},
        {"POST", "/api/drive/sync/carpeta/*/mover"},
    };
    const Ruta& r = uno(rutas);
    pruebas::Falla f;
    std::string que;
    switch (azar(5)) {
      case 0:
        f.respuesta.estado = 503;
        f.veces = static_cast<int>(1 + azar(4));
        que = "503";
        break;
      case 1:
        f.respuesta.estado = 429;
        f.respuesta.cabeceras = {{"Retry-After", "0"}};
        f.veces = static_cast<int>(1 + azar(5));
        que = "429";
        break;
      case 2:
        if (std::string(r.patron) == "/almacen/*") {
          f.respuesta = pruebas::md5Rechazado();
          f.veces = 1;
          que = "MD5 rechazado";
          break;
        }
        [[fallthrough]];
      case 3:
        f.cortarConexion = true;
        f.veces = 2;
        que = "conexión cortada";
        break;
      default:
        f.demora = std::chrono::milliseconds(100 + azar(300));
        f.seguir = true;
        f.veces = 1;
        que = "demora";
    }
    if (suerte(15)) f.veces = -1;  // down until the faults are lifted
    doble->programarPatron(r.metodo, r.patron, f);
    anotar("falla " + que + " x" + std::to_string(f.veces) + " en " + r.metodo + " " + r.patron);
  }

  void reiniciar() {
    anotar("anfitrión muerto con SIGKILL y arrancado de nuevo");
    matarAnfitrion();
    arrancar(argumentosEscritura());
  }

  // --- The end: what the drive and the service show ---
  // Relative path -> contents ("<carpeta>" for folders), editor temporaries left out.
  std::map<std::string, std::string> vistaDelDisco() const {
    std::map<std::string, std::string> vista;
    for (const auto& [raiz, prefijo] : {std::pair{documentos(), std::string("E")},
                                        std::pair{misDocumentos(), std::string("M")}}) {
      std::vector<Entrada> v;
      recorrer(raiz, v);
      for (const auto& e : v) {
        if (!e.carpeta && esTemporalDeEditor(e.ruta.filename().string())) continue;
        // The walk built each path from `raiz`: no look at the disk, where an
        // entry may go meanwhile.
        const std::string clave = prefijo + "/" + e.ruta.lexically_relative(raiz).string();
        vista[clave] = e.carpeta ? "<carpeta>" : leer(e.ruta).value_or("<no se pudo leer>");
      }
    }
    return vista;
  }
  // The same from the firm, with the names the drive gives repeated ones.
  std::map<std::string, std::string> vistaDelServicio() const {
    return doble->firma().leer([](const DatosFirma& d) {
      struct Hijo {
        anfitrion::Hermano hermano;
        std::optional<Id> carpeta;  // a folder's id
        std::string contenido;
      };
      // (area, parent folder) -> children
      std::map<std::pair<char, std::optional<Id>>, std::vector<Hijo>> hijos;
      for (const auto& [id, c] : d.carpetas) {
        if (c.eliminado || (c.radicado && *c.radicado != 120)) continue;
        hijos[{c.radicado ? 'E' : 'M', c.parentId}].push_back(
            {{"carp-" + std::to_string(c.radicado.value_or(0)) + "-" + std::to_string(id),
              c.nombre},
             id,
             ""});
      }
      for (const auto& [id, doc] : d.documentos) {
        if (doc.eliminado || doc.compartidaId) continue;
        if (doc.radicado && (*doc.radicado != 120 || doc.seccion != "documentos")) continue;
        hijos[{doc.radicado ? 'E' : 'M', doc.carpetaId}].push_back(
            {{"doc-" + std::to_string(id), doc.nombre}, std::nullopt, doc.contenido});
      }
      std::map<std::string, std::string> vista;
      auto bajar = [&](auto&& self, char area, std::optional<Id> carpeta,
                       const std::string& ruta) -> void {
        const auto it = hijos.find({area, carpeta});
        if (it == hijos.end()) return;
        std::vector<anfitrion::Hermano> hermanos;
        for (const auto& h : it->second) hermanos.push_back(h.hermano);
        const auto nombres = anfitrion::nombresVisibles(hermanos);
        for (std::size_t i = 0; i < nombres.size(); ++i) {
          const auto& h = it->second[i];
          const std::string clave = ruta + "/" + nombres[i];
          if (h.carpeta) {
            vista[clave] = "<carpeta>";
            self(self, area, h.carpeta, clave);
          } else {
            vista[clave] = h.contenido;
          }
        }
      };
      bajar(bajar, 'E', std::nullopt, "E");
      bajar(bajar, 'M', std::nullopt, "M");
      return vista;
    });
  }

  static std::string corto(const std::string& texto) {
    return texto.size() <= 60 ? texto
                              : texto.substr(0, 60) + "…(" + std::to_string(texto.size()) + ")";
  }
  static std::string diferencias(const std::map<std::string, std::string>& disco,
                                 const std::map<std::string, std::string>& servicio) {
    std::ostringstream o;
    for (const auto& [k, v] : disco) {
      const auto it = servicio.find(k);
      if (it == servicio.end()) {
        o << "  solo en el disco: " << k << " = " << corto(v) << "\n";
      } else if (it->second != v) {
        o << "  distinto: " << k << ": disco " << corto(v) << " / servicio " << corto(it->second)
          << "\n";
      }
    }
    for (const auto& [k, v] : servicio) {
      if (!disco.contains(k)) o << "  solo en el servicio: " << k << " = " << corto(v) << "\n";
    }
    return o.str();
  }

  // The requests that rename and move, in the order the service received them.
  std::string cambiosPedidos() const {
    std::ostringstream o;
    for (const auto& sol : doble->solicitudes()) {
      if (sol.ruta.find("/renombrar") != std::string::npos ||
          sol.ruta.find("/mover") != std::string::npos || sol.ruta == "/api/drive/sync/carpeta") {
        o << "  " << sol.metodo << " " << sol.ruta << " " << corto(sol.cuerpo) << "\n";
      }
    }
    return o.str();
  }

  // The announced uploads of these bytes: their keys tell a retry from a second upload.
  std::string subidasDe(const std::string& datos) const {
    const std::string md5 = pruebas::md5Base64De(datos);
    return doble->firma().leer([&](const DatosFirma& d) {
      std::ostringstream o;
      for (const auto& [id, sub] : d.subidas) {
        if (sub.md5Base64 != md5) continue;
        o << "  subida " << id << " clave " << sub.clave << " nombre " << sub.nombre
          << (sub.cancelada ? " cancelada" : "")
          << (sub.documento ? " -> documento " + std::to_string(*sub.documento) : "") << "\n";
      }
      return o.str();
    });
  }

  int op_ = 0;
  std::mt19937_64 azar_;
  std::set<std::string> debidos_;  // contents the user wrote and did not replace
  // Contents of temporaries (an editor's backups among them) the user gave a
  // plain name, and how often: such bytes may also be on the service already.
  std::map<std::string, std::size_t> copias_;
  std::set<Id> editadosEnServicio_;
  std::ostringstream historia_;
};

TEST_P(AleatoriaPruebas, ElDiscoYElServicioAcabanDeAcuerdoSinPerderNada) {
  const std::uint64_t semilla = GetParam();
  SCOPED_TRACE("semilla " + std::to_string(semilla) +
               " (repetir con QUORVIA_SEMILLAS=" + std::to_string(semilla) + ")");
  arrancar(argumentosEscritura());
  int reinicios = 0;  // killed at any moment, not only while it uploads
  for (op_ = 1; op_ <= kOperaciones; ++op_) {
    const auto tirada = azar(100);
    if (tirada < 13) {
      crear();
    } else if (tirada < 15) {
      escribirMientrasSeRenombra();
    } else if (tirada < 29) {
      reescribir();
    } else if (tirada < 36) {
      renombrar();
    } else if (tirada < 43) {
      mover();
    } else if (tirada < 48) {
      borrar();
    } else if (tirada < 52) {
      crearCarpeta();
    } else if (tirada < 63) {
      guardarComoEditor();
    } else if (tirada < 66) {
      fijarTiempos();
    } else if (tirada < 71) {
      temporal();
    } else if (tirada < 88) {
      enElServicio();
    } else if (tirada < 95) {
      falla();
    } else if (tirada < 99) {
      senalarCambios();
    } else if (reinicios < 3) {
      ++reinicios;
      reiniciar();
      ASSERT_FALSE(HasFatalFailure()) << historia_.str();
    }
  }

  // The service answers again; the host is told to look, and then waits on nothing.
  doble->olvidarProgramas();
  anotar("fallas levantadas");
  std::map<std::string, std::string> disco, servicio;
  bool deAcuerdo = false;
  const auto hasta = std::chrono::steady_clock::now() + 60s;
  while (!deAcuerdo && std::chrono::steady_clock::now() < hasta) {
    senalarErrorResuelto();
    senalarCambios();
    deAcuerdo = pruebas::hastaQue(
        [&] {
          servicio = vistaDelServicio();
          disco = vistaDelDisco();
          return disco == servicio;
        },
        3s);
  }
  EXPECT_TRUE(deAcuerdo) << "el disco y el servicio no coinciden:\n"
                         << diferencias(disco, servicio) << "historia:\n"
                         << historia_.str() << "renombres y movimientos pedidos:\n"
                         << cambiosPedidos() << "registro del anfitrión:\n"
                         << anfitrion->salida();

  // Every content the user owes is on the service (an upload that was
  // confirmed, or a document's current contents) or in the recovery folder.
  const auto recuperados = this->recuperados();
  const auto [confirmados, actuales, nombresSubidos] = doble->firma().leer([](const DatosFirma& d) {
    std::set<std::string> md5, contenidos, nombres;
    for (const auto& [id, s] : d.subidas) {
      if (s.documento) {
        md5.insert(s.md5Base64);
        nombres.insert(s.nombre);
      }
    }
    for (const auto& [id, doc] : d.documentos) {
      if (!doc.eliminado) contenidos.insert(doc.contenido);
    }
    return std::tuple{md5, contenidos, nombres};
  });
  std::set<std::string> guardados;
  for (const auto& [nombre, datos] : recuperados) guardados.insert(datos);
  int perdidos = 0;
  for (const auto& datos : debidos_) {
    if (confirmados.contains(pruebas::md5Base64De(datos)) || actuales.contains(datos) ||
        guardados.contains(datos)) {
      continue;
    }
    ++perdidos;
    ADD_FAILURE() << "ni en el servicio ni en la carpeta de recuperación: " << corto(datos);
  }

  // Nothing arrived twice: contents are unique, so two documents holding
  // the same bytes are one upload made twice (unless the user copied them).
  std::map<std::string, std::vector<std::string>> donde;
  for (const auto& [ruta, datos] : servicio) {
    if (datos != "<carpeta>") donde[datos].push_back(ruta);
  }
  for (const auto& [datos, rutas] : donde) {
    const auto copias = copias_.find(datos);
    EXPECT_LE(rutas.size(), 1u + (copias == copias_.end() ? 0 : copias->second))
        << "repetido: " << corto(datos) << " en " << ::testing::PrintToString(rutas) << "\n"
        << subidasDe(datos);
  }

  // No temporary was ever uploaded.
  for (const auto& n : nombresSubidos) {
    EXPECT_FALSE(esTemporalDeEditor(n)) << "temporal subido: " << n;
  }

  if (HasFailure()) {
    ADD_FAILURE() << perdidos << " contenidos sin llegar; historia:\n"
                  << historia_.str() << "registro del anfitrión:\n"
                  << anfitrion->salida();
  }
  std::cout << "semilla " << semilla << ": " << kOperaciones << " operaciones, " << debidos_.size()
            << " contenidos debidos, " << servicio.size() << " elementos al final, "
            << recuperados.size() << " en la carpeta de recuperación";
  for (const auto& [nombre, datos] : recuperados) std::cout << " [" << nombre << "]";
  std::cout << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Semillas, AleatoriaPruebas, ::testing::ValuesIn(pruebas::semillas()),
                         [](const ::testing::TestParamInfo<std::uint64_t>& info) {
                           return "semilla_" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace quorvia
