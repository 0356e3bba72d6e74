// The fixture of the tests that mount the drive for real: a private user
// connected to the service double, the domain registered, the host started as
// a child process and always stopped (SIGTERM, clean unmount, clean exit) when
// the test ends. Each test file seeds the firm it needs.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Compartido/Sesion.h"
#include "anfitrion_hijo.h"
#include "apoyo/entorno_temporal.h"
#include "firma.h"
#include "plataforma/dominios.h"
#include "plataforma/error_plataforma.h"
#include "plataforma/item_proveedor.h"
#include "plataforma/preferencias.h"
#include "rutas.h"
#include "servicio_doble.h"

namespace quorvia::pruebas {

inline const plataforma::DominioArchivos kDominio{"quorvia", "Quorvia Drive", true};

// An answer of the service with only a status (503, 429, ...).
inline Respuesta conEstado(int estado) {
  Respuesta r;
  r.estado = estado;
  return r;
}

// The storage refusing an upload's Content-MD5, as the real one words it.
inline Respuesta md5Rechazado() {
  Respuesta r = conEstado(403);
  r.tipo = "application/xml";
  r.cuerpo =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>BadDigest</Code><Message>The "
      "Content-MD5 you specified did not match what we received.</Message></Error>";
  return r;
}

// Polls `condicion` until it holds or the deadline passes (a bounded wait on
// another process, not a way of moving time).
template <typename F>
bool hastaQue(F&& condicion, std::chrono::milliseconds limite = std::chrono::seconds(30)) {
  const auto hasta = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < hasta) {
    if (condicion()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return condicion();
}

// Whether anything is at `ruta` (not followed when it is a link).
inline bool esta(const std::filesystem::path& ruta) {
  struct stat st {};
  return ::lstat(ruta.c_str(), &st) == 0;
}

// errno of a call that returns -1 on failure; 0 when it worked.
template <typename F>
int errnoDe(F&& llamada) {
  errno = 0;
  return llamada() == 0 ? 0 : errno;
}

// The firm most mount tests read: every kind of container, names a file
// system cannot hold, repeated names.
struct Sembrado {
  Id demanda = 0, foto = 0, peritaje = 0, nota = 0, acta = 0, informe = 0;
  Id escrito1 = 0, escrito2 = 0, barra = 0, puntos = 0, autoJudicial = 0;
  Id pruebas = 0, peritajes = 0, mias = 0, compartida = 0;
};

inline Sembrado sembrar(Firma& f) {
  Sembrado s;
  f.agregarExpediente(120, "Pérez contra Gómez", "orvel");
  f.agregarExpediente(150000, "Reclamo de Ruiz", "reclamacion");
  s.pruebas = f.agregarCarpeta("Pruebas", 120);
  s.peritajes = f.agregarCarpeta("Peritajes", 120, s.pruebas);
  s.demanda = f.agregarDocumento(documentoNuevo("demanda.pdf", "DEMANDA", 120));
  s.foto = f.agregarDocumento(documentoNuevo("foto.jpg", "FOTO", 120, s.pruebas));
  s.peritaje = f.agregarDocumento(documentoNuevo("peritaje.pdf", "PERITAJE", 120, s.peritajes));
  s.autoJudicial =
      f.agregarDocumento(documentoNuevo("auto.pdf", "AUTO", 120, {}, "actuaciones-judiciales"));
  f.agregarDocumento(documentoNuevo("carta.pdf", "CARTA", 150000));
  s.escrito1 = f.agregarDocumento(documentoNuevo("escrito.pdf", "PRIMERO", 120));
  s.escrito2 = f.agregarDocumento(documentoNuevo("escrito.pdf", "SEGUNDO", 120));
  s.barra = f.agregarDocumento(documentoNuevo("acta 1/2.txt", "BARRA", 120));
  s.puntos = f.agregarDocumento(documentoNuevo("..", "PUNTOS", 120));
  s.mias = f.agregarCarpetaPersonal("Mías");
  s.nota = f.agregarDocumentoPersonal("nota.txt", "NOTA");
  s.compartida = f.agregarCompartida("De Luis", "luis@acme.test");
  s.acta = f.agregarDocumentoCompartido(s.compartida, "", "acta.pdf", "ACTA");
  s.informe = f.agregarDocumentoCompartido(s.compartida, "Informes", "i.pdf", "INFORME");
  return s;
}

// Bytes that are not text: zeros, high bytes, more than the 8 KiB the
// announcement carries at its head.
inline std::string bytesDePrueba(std::size_t n, std::uint32_t semilla) {
  std::string datos(n, '\0');
  std::uint32_t x = semilla;
  for (auto& c : datos) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return datos;
}

class FijoMontaje : public ::testing::Test {
 protected:
  // The host's own status of the domain, as `quorvia-anfitrion estado --json`
  // prints it; none while no host runs or no domain is mounted.
  static std::optional<boost::json::object> estadoDelDominio() {
    const auto salida = ejecutar(
        {(directorioConstruccion() / "bin" / "quorvia-anfitrion").string(), "estado", "--json"});
    if (salida.estado != 0) return std::nullopt;
    const auto valor = boost::json::parse(salida.texto);
    const auto& dominios = valor.as_object().at("dominios").as_array();
    if (dominios.empty()) return std::nullopt;
    return dominios[0].as_object();
  }

  FijoMontaje() {
    entorno.poner("XDG_CACHE_HOME", (entorno.raiz() / "cache").string());
    entorno.poner("QUORVIA_CA_ADICIONAL", doble->archivoCA().string());
    entorno.poner(
        "QUORVIA_EXTENSION",
        (directorioConstruccion() / "lib" / "quorvia" / "OrvelDriveExtension.so").string());
    auto grupo = plataforma::Preferencias::grupo();
    grupo.poner("subdominio", "acme");
    grupo.poner("correo", "ana@acme.test");
    grupo.poner("dominioBase", doble->dominioBase());
    EXPECT_EQ(Sesion::guardarClave("secreto"), 0);
    plataforma::GestorArchivos::add(kDominio);
    carpeta = plataforma::GestorArchivos::para(kDominio)->getUserVisibleURL(
        std::string(plataforma::kIdContenedorRaiz));
  }
  ~FijoMontaje() override {
    // Every test ends the host as the user's session does: SIGTERM, a clean
    // unmount and a clean exit (the sanitizers' leak check included).
    if (anfitrion && anfitrion->arrancado()) {
      EXPECT_EQ(anfitrion->detener(), 0) << anfitrion->salida();
      EXPECT_FALSE(esMontaje(carpeta));
    }
    anfitrion.reset();
    desmontar(carpeta);
    Sesion::borrarClave();
  }

  void arrancar(std::vector<std::string> argumentos = {"--limite", "5", "--repaso", "1"}) {
    anfitrion = std::make_unique<AnfitrionHijo>();
    ASSERT_TRUE(anfitrion->arrancar(carpeta, std::move(argumentos))) << anfitrion->salida();
  }

  // What the write tests run: uploads 0.2 s after the last close.
  static std::vector<std::string> argumentosEscritura() {
    return {"--limite", "5", "--repaso", "1", "--quietud", "0.2"};
  }

  // The host killed as a crash or a power cut would: no unmount, no clean
  // exit. Its dead mount is taken down, as the user's session would on the
  // next start.
  void matarAnfitrion() {
    anfitrion->matar();
    desmontar(carpeta);
  }

  // A change pass, as the watcher asks for one.
  void senalarCambios() const {
    plataforma::GestorArchivos::para(kDominio)->signalEnumerator(
        std::string(plataforma::kIdConjuntoTrabajo));
  }
  // What the extension sends once a wait for the service is over.
  void senalarErrorResuelto() const {
    plataforma::GestorArchivos::para(kDominio)->signalErrorResolved(plataforma::ErrorPlataforma(
        plataforma::kDominioFileProvider, plataforma::codigo_file_provider::servidorInalcanzable,
        "QUORVIA no respondió; se reintentará"));
  }

  // The user writes `mio` over `nombre` in documentos() while a colleague
  // saves `ajeno` over it on the service; back once the host has seen the
  // colleague's version (a rename of `barrera` in the same change pass), with
  // the user's file still open: its descriptor.
  int editarMientrasUnColegaGuarda(Id documento, const std::string& nombre, const std::string& mio,
                                   const std::string& ajeno, Id barrera) {
    const int fd = ::open((documentos() / nombre).c_str(), O_WRONLY | O_TRUNC);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::write(fd, mio.data(), mio.size()), static_cast<ssize_t>(mio.size()));
    doble->firma().cambiarContenido(documento, ajeno);
    doble->firma().renombrarDocumento(barrera, "foto (barrera).jpg");
    senalarCambios();
    EXPECT_TRUE(hastaQue([&] { return esta(documentos() / "Pruebas" / "foto (barrera).jpg"); }))
        << anfitrion->salida();
    return fd;
  }

  // Downloads of one document from the service so far.
  int descargas(Id id) const {
    const std::string prefijo = "/api/drive/webdav/doc/" + std::to_string(id) + "/";
    const auto todas = doble->solicitudes();
    return static_cast<int>(std::count_if(todas.begin(), todas.end(), [&](const auto& s) {
      return s.metodo == "GET" && s.ruta.starts_with(prefijo);
    }));
  }
  // Requests so far to METHOD + a path that `patron` matches ("*" is one segment).
  int solicitudesA(const std::string& metodo, const std::string& patron) const {
    const auto todas = doble->solicitudes();
    return static_cast<int>(std::count_if(todas.begin(), todas.end(), [&](const auto& s) {
      return s.metodo == metodo && rutas::casar(s.ruta, patron).has_value();
    }));
  }

  // Announcements of new contents of one document so far.
  int anunciosDeEdicion(Id id) const {
    return solicitudesA("POST", "/api/drive/sync/subir/edicion/" + std::to_string(id) + "/iniciar");
  }

  // The live documents of the firm with this name.
  std::vector<DocumentoFirma> documentosLlamados(const std::string& nombre) const {
    return doble->firma().leer([&](const DatosFirma& d) {
      std::vector<DocumentoFirma> r;
      for (const auto& [id, doc] : d.documentos) {
        if (!doc.eliminado && doc.nombre == nombre) r.push_back(doc);
      }
      return r;
    });
  }
  // The live folders of the firm with this name.
  std::vector<CarpetaFirma> carpetasLlamadas(const std::string& nombre) const {
    return doble->firma().leer([&](const DatosFirma& d) {
      std::vector<CarpetaFirma> r;
      for (const auto& [id, c] : d.carpetas) {
        if (!c.eliminado && c.nombre == nombre) r.push_back(c);
      }
      return r;
    });
  }

  // The recovery folder of the domain, and what it holds: name -> contents.
  std::filesystem::path carpetaRecuperacion() const {
    return entorno.raiz() / "datos" / "quorvia" / "anfitrion" / "Recuperados" / kDominio.identifier;
  }
  // Where the host keeps the staging copies of the domain.
  std::filesystem::path carpetaPreparados() const {
    return entorno.raiz() / "datos" / "quorvia" / "anfitrion" / "preparados" / kDominio.identifier;
  }
  std::map<std::string, std::string> recuperados() const {
    std::map<std::string, std::string> r;
    std::error_code error;
    for (const auto& e : std::filesystem::directory_iterator(carpetaRecuperacion(), error)) {
      if (e.is_regular_file()) r[e.path().filename().string()] = leer(e.path()).value_or("");
    }
    return r;
  }

  std::filesystem::path expediente() const {
    return carpeta / "2. Procesos judiciales" / "120 Pérez contra Gómez";
  }
  std::filesystem::path documentos() const { return expediente() / "1. Documentos"; }
  std::filesystem::path misDocumentos() const { return carpeta / "1. Mis documentos"; }
  std::filesystem::path compartida() const {
    return carpeta / "3. Carpetas compartidas" / "De Luis";
  }

  EntornoTemporal entorno;
  std::unique_ptr<ServicioDoble> doble = std::make_unique<ServicioDoble>();
  std::filesystem::path carpeta;
  std::unique_ptr<AnfitrionHijo> anfitrion;
};

}  // namespace quorvia::pruebas
