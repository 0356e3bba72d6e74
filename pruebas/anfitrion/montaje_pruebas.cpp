// The drive mounted for real by `quorvia-anfitrion` (a child process) against
// the service double, driven with plain file-system calls and child `ls` and
// `cat`, as a user's programs would.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fijo_montaje.h"

namespace quorvia {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pruebas::documentoNuevo;
using pruebas::entradas;
using pruebas::hastaQue;
using pruebas::kDominio;
using pruebas::leer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class MontajePruebas : public pruebas::FijoMontaje {
 protected:
  MontajePruebas() { s = pruebas::sembrar(doble->firma()); }
  pruebas::Sembrado s;
};

mode_t permisos(const fs::path& ruta) {
  struct stat st {};
  if (::stat(ruta.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

// Every kind of container, with the mode bits its capabilities give.
TEST_F(MontajePruebas, RecorreCadaClaseDeContenedor) {
  arrancar();
  EXPECT_THAT(entradas(carpeta), ElementsAre("1. Mis documentos", "2. Procesos judiciales",
                                             "3. Carpetas compartidas", "4. Reclamaciones"));
  EXPECT_THAT(entradas(carpeta / "1. Mis documentos"), ElementsAre("Mías", "nota.txt"));
  EXPECT_THAT(entradas(carpeta / "2. Procesos judiciales"), ElementsAre("120 Pérez contra Gómez"));
  EXPECT_THAT(entradas(expediente()), ElementsAre("1. Documentos", "2. Actuaciones Judiciales",
                                                  "3. Actuaciones Prejudiciales"));
  EXPECT_THAT(entradas(documentos() / "Pruebas"), ElementsAre("Peritajes", "foto.jpg"));
  EXPECT_THAT(entradas(documentos() / "Pruebas" / "Peritajes"), ElementsAre("peritaje.pdf"));
  EXPECT_THAT(entradas(expediente() / "2. Actuaciones Judiciales"), ElementsAre("auto.pdf"));
  EXPECT_THAT(entradas(carpeta / "4. Reclamaciones"), ElementsAre("150000 Reclamo de Ruiz"));
  EXPECT_THAT(entradas(carpeta / "3. Carpetas compartidas"), ElementsAre("De Luis"));
  EXPECT_THAT(entradas(carpeta / "3. Carpetas compartidas" / "De Luis"),
              ElementsAre("Informes", "acta.pdf"));
  EXPECT_EQ(leer(carpeta / "3. Carpetas compartidas" / "De Luis" / "Informes" / "i.pdf"),
            "INFORME");

  // Writable containers and documents get the owner's write bit, read-only
  // ones do not; nothing is ever open to group or others.
  struct Caso {
    fs::path ruta;
    mode_t modo;
  };
  const std::vector<Caso> casos = {
      {carpeta, S_IFDIR | 0500},
      {carpeta / "2. Procesos judiciales", S_IFDIR | 0500},
      {documentos(), S_IFDIR | 0700},
      {carpeta / "1. Mis documentos", S_IFDIR | 0700},
      {documentos() / "demanda.pdf", S_IFREG | 0600},
      {expediente() / "2. Actuaciones Judiciales", S_IFDIR | 0500},
      {expediente() / "2. Actuaciones Judiciales" / "auto.pdf", S_IFREG | 0400},
  };
  for (const auto& c : casos) EXPECT_EQ(permisos(c.ruta), c.modo) << c.ruta;

  struct stat st {};
  ASSERT_EQ(::stat((documentos() / "demanda.pdf").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 7);
  EXPECT_EQ(st.st_uid, ::getuid());
  const auto inodo = st.st_ino;
  ASSERT_EQ(::stat((documentos() / "demanda.pdf").c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inodo);

  // A user's programs see the same.
  const auto ls = pruebas::ejecutar({"ls", "-l", expediente().string()});
  EXPECT_EQ(ls.estado, 0);
  EXPECT_THAT(ls.texto, HasSubstr("1. Documentos"));
  const auto cat =
      pruebas::ejecutar({"cat", (carpeta / "1. Mis documentos" / "nota.txt").string()});
  EXPECT_EQ(cat.estado, 0);
  EXPECT_EQ(cat.texto, "NOTA");

  // A writable document opens for writing; a read-only one is refused.
  const int escritura = ::open((documentos() / "demanda.pdf").c_str(), O_WRONLY);
  EXPECT_GE(escritura, 0) << std::strerror(errno);
  if (escritura >= 0) ::close(escritura);
  errno = 0;
  EXPECT_LT(::open((expediente() / "2. Actuaciones Judiciales" / "auto.pdf").c_str(), O_WRONLY), 0);
  EXPECT_EQ(errno, EACCES);
}

// Names the service allows and a file system does not: every item is shown,
// under a stable safe name, with its own contents.
TEST_F(MontajePruebas, NombresRepetidosOImposiblesSeMuestranTodos) {
  arrancar();
  const auto nombres = entradas(documentos());
  EXPECT_THAT(nombres, ElementsAre("(dos puntos)", "Pruebas", "acta 1-2.txt", "demanda.pdf",
                                   "escrito (2).pdf", "escrito.pdf"));
  EXPECT_EQ(leer(documentos() / "escrito.pdf"), "PRIMERO");
  EXPECT_EQ(leer(documentos() / "escrito (2).pdf"), "SEGUNDO");
  EXPECT_EQ(leer(documentos() / "acta 1-2.txt"), "BARRA");
  struct stat st {};
  EXPECT_EQ(::stat((documentos() / "(dos puntos)").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 6);
  // Its download asks for the document named "..", not for the folder above.
  EXPECT_EQ(leer(documentos() / "(dos puntos)"), "PUNTOS");
  // Nothing escapes the folder.
  EXPECT_THAT(entradas(expediente()), ElementsAre("1. Documentos", "2. Actuaciones Judiciales",
                                                  "3. Actuaciones Prejudiciales"));
  // Stable on the next listing.
  EXPECT_EQ(entradas(documentos()), nombres) << anfitrion->salida();
}

// Concurrent opens share one fetch; later opens read the cache; a new
// version on the service is fetched again at the next open.
TEST_F(MontajePruebas, UnDocumentoSeTraeUnaVezYLuegoSeLeeDeLaCache) {
  arrancar();
  const fs::path demanda = documentos() / "demanda.pdf";
  ASSERT_TRUE(fs::exists(demanda));
  std::vector<std::thread> hilos;
  std::atomic<int> correctos{0};
  for (int i = 0; i < 4; ++i) {
    hilos.emplace_back([&] {
      if (leer(demanda) == "DEMANDA") ++correctos;
    });
  }
  for (auto& h : hilos) h.join();
  EXPECT_EQ(correctos.load(), 4);
  EXPECT_EQ(descargas(s.demanda), 1);
  EXPECT_EQ(pruebas::ejecutar({"cat", demanda.string()}).texto, "DEMANDA");
  EXPECT_EQ(descargas(s.demanda), 1);

  doble->firma().cambiarContenido(s.demanda, "DEMANDA CORREGIDA");
  senalarCambios();
  EXPECT_TRUE(hastaQue([&] { return leer(demanda) == "DEMANDA CORREGIDA"; }))
      << anfitrion->salida();
  EXPECT_EQ(descargas(s.demanda), 2);
}

// A change on the service reaches a folder a program holds open, after the
// signal the watcher sends.
TEST_F(MontajePruebas, UnCambioLlegaAUnaCarpetaAbiertaTrasLaSenal) {
  arrancar();
  const fs::path pruebasDir = documentos() / "Pruebas";
  DIR* d = ::opendir(pruebasDir.c_str());
  ASSERT_NE(d, nullptr);
  auto leerAbierta = [&] {
    ::rewinddir(d);
    std::vector<std::string> n;
    while (const dirent* e = ::readdir(d)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") n.push_back(e->d_name);
    }
    std::sort(n.begin(), n.end());
    return n;
  };
  EXPECT_THAT(leerAbierta(), ElementsAre("Peritajes", "foto.jpg"));
  struct stat st {};
  ASSERT_EQ(::stat((pruebasDir / "foto.jpg").c_str(), &st), 0);

  doble->firma().renombrarDocumento(s.foto, "foto del lugar.jpg");
  doble->firma().agregarDocumento(
      documentoNuevo("testimonio.pdf", "T", 120, doble->firma().documento(s.foto)->carpetaId));
  senalarCambios();
  EXPECT_TRUE(hastaQue([&] {
    return leerAbierta() ==
           std::vector<std::string>{"Peritajes", "foto del lugar.jpg", "testimonio.pdf"};
  })) << anfitrion->salida();
  ::closedir(d);
  EXPECT_NE(::stat((pruebasDir / "foto.jpg").c_str(), &st), 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(leer(pruebasDir / "foto del lugar.jpg"), "FOTO") << std::strerror(errno);
}

// The kernel keeps a folder's listing for as long as the folder's time
// stays, even past the notice of a change when it filed the listing late
// (read from the replica just before the change). So each change to what a
// folder lists gives it a new time; a folder no change reached keeps its own,
// and its listing stays with the kernel.
TEST_F(MontajePruebas, CadaCambioDeLoQueListaUnaCarpetaLeDaOtraFecha) {
  arrancar();
  auto fecha = [](const fs::path& ruta) {
    struct stat st {};
    EXPECT_EQ(::stat(ruta.c_str(), &st), 0) << ruta << ": " << std::strerror(errno);
    return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  };
  const fs::path pruebasDir = documentos() / "Pruebas";
  const fs::path peritajes = pruebasDir / "Peritajes";
  // Both listed: the kernel may keep both listings.
  ASSERT_THAT(entradas(pruebasDir), ElementsAre("Peritajes", "foto.jpg"));
  ASSERT_THAT(entradas(peritajes), ElementsAre("peritaje.pdf"));
  // Read after a pass: the notice of the first listing may still be on its way.
  std::optional<std::string> dePeritajes;

  struct Caso {
    std::string que;
    std::function<void()> cambio;
    std::vector<std::string> despues;
  };
  const std::vector<Caso> casos = {
      {"un documento nuevo",
       [&] {
         doble->firma().agregarDocumento(documentoNuevo("testimonio.pdf", "T", 120, s.pruebas));
       },
       {"Peritajes", "foto.jpg", "testimonio.pdf"}},
      {"un documento renombrado",
       [&] { doble->firma().renombrarDocumento(s.foto, "foto del lugar.jpg"); },
       {"Peritajes", "foto del lugar.jpg", "testimonio.pdf"}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.que);
    const std::string antes = fecha(pruebasDir);
    c.cambio();
    senalarCambios();
    EXPECT_TRUE(hastaQue([&] {
      return entradas(pruebasDir) == c.despues && fecha(pruebasDir) != antes;
    })) << ::testing::PrintToString(entradas(pruebasDir))
        << "\n"
        << anfitrion->salida();
    if (dePeritajes) {
      EXPECT_EQ(fecha(peritajes), *dePeritajes);
    }
    dePeritajes = fecha(peritajes);
  }
  // An edit gives no name to the folder: its time, and the listing the
  // kernel may keep, stay as they are.
  const std::string antes = fecha(pruebasDir);
  doble->firma().cambiarContenido(s.foto, "FOTO RETOCADA");
  senalarCambios();
  EXPECT_TRUE(hastaQue([&] { return leer(pruebasDir / "foto del lugar.jpg") == "FOTO RETOCADA"; }))
      << anfitrion->salida();
  EXPECT_EQ(fecha(pruebasDir), antes);
  EXPECT_EQ(fecha(peritajes), *dePeritajes);
}

// Without any signal the periodic change pass still brings the change (the
// pass interval shortened to one second for the test).
TEST_F(MontajePruebas, SinSenalLaPasadaPeriodicaTraeElCambio) {
  arrancar({"--limite", "5", "--repaso", "1", "--intervalo", "1"});
  ASSERT_THAT(entradas(documentos() / "Pruebas"), ElementsAre("Peritajes", "foto.jpg"));
  doble->firma().renombrarDocumento(s.foto, "foto nueva.jpg");
  EXPECT_TRUE(hastaQue([&] {
    return entradas(documentos() / "Pruebas") ==
           std::vector<std::string>{"Peritajes", "foto nueva.jpg"};
  })) << anfitrion->salida();
}

// What a colleague changes inside a shared folder reaches no change pass: the
// drive lists the folder again when it opens it with a listing older than
// the host's limit (none, for the test).
TEST_F(MontajePruebas, UnaCarpetaCompartidaSeListaDeNuevoAlAbrirla) {
  arrancar({"--limite", "5", "--repaso", "1", "--vigencia-listado", "0"});
  ASSERT_THAT(entradas(compartida()), ElementsAre("Informes", "acta.pdf"));
  ASSERT_THAT(entradas(compartida() / "Informes"), ElementsAre("i.pdf"));
  auto& f = doble->firma();
  f.agregarDocumentoCompartido(s.compartida, "", "minuta.pdf", "MINUTA");
  f.eliminarDocumento(s.acta);
  f.renombrarDocumento(s.informe, "informe final.pdf");
  EXPECT_TRUE(hastaQue([&] {
    return entradas(compartida()) == std::vector<std::string>{"Informes", "minuta.pdf"};
  })) << anfitrion->salida();
  EXPECT_TRUE(hastaQue([&] {
    return entradas(compartida() / "Informes") == std::vector<std::string>{"informe final.pdf"};
  })) << anfitrion->salida();
  EXPECT_EQ(leer(compartida() / "minuta.pdf"), "MINUTA");
}

// After a restart the tree comes from the replica with the service gone;
// cached documents still read, others fail with the mapped errno in time.
TEST_F(MontajePruebas, TrasReiniciarSinServicioSirveLaReplica) {
  arrancar();
  const auto antes = pruebas::ejecutar({"ls", "-lR", carpeta.string()});
  ASSERT_EQ(antes.estado, 0);
  ASSERT_EQ(leer(documentos() / "demanda.pdf"), "DEMANDA");
  EXPECT_EQ(anfitrion->detener(), 0) << anfitrion->salida();
  EXPECT_FALSE(pruebas::esMontaje(carpeta));

  doble.reset();  // the service is down
  arrancar({"--limite", "3", "--repaso", "1"});
  const auto despues = pruebas::ejecutar({"ls", "-lR", carpeta.string()});
  EXPECT_EQ(despues.estado, 0);
  EXPECT_EQ(despues.texto, antes.texto);
  EXPECT_EQ(leer(documentos() / "demanda.pdf"), "DEMANDA");

  const auto inicio = std::chrono::steady_clock::now();
  errno = 0;
  EXPECT_FALSE(leer(documentos() / "escrito.pdf"));
  EXPECT_EQ(errno, EIO);
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 10s);
}

// A service that does not answer: the open fails with ETIMEDOUT at the time
// limit instead of hanging the program.
TEST_F(MontajePruebas, UnaDescargaQueNoLlegaTerminaEnElTiempoLimite) {
  arrancar({"--limite", "2", "--repaso", "1"});
  ASSERT_TRUE(fs::exists(documentos() / "demanda.pdf"));
  doble->retener("GET", "/api/drive/webdav/doc/" + std::to_string(s.demanda) + "/demanda.pdf");
  const auto inicio = std::chrono::steady_clock::now();
  errno = 0;
  EXPECT_FALSE(leer(documentos() / "demanda.pdf"));
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 8s);
  doble->liberar();
}

// A shared folder of `documentos` documents served ten to a page; its place in the drive.
fs::path compartidaPaginada(pruebas::Firma& f, const fs::path& carpeta, int documentos) {
  auto ajustes = f.ajustes();
  ajustes.paginaCompartida = 10;
  f.fijarAjustes(ajustes);
  const auto id = f.agregarCompartida("Voluminosa", "luis@acme.test");
  for (int i = 0; i < documentos; ++i) {
    f.agregarDocumentoCompartido(id, "", "doc-" + std::to_string(100 + i) + ".pdf", "X");
  }
  return carpeta / "3. Carpetas compartidas" / "Voluminosa";
}

// The first listing of a large folder may take longer than the time limit as
// a whole: while each page comes within it, `ls` waits and lists everything;
// a page that stops coming still fails the call with ETIMEDOUT, before that
// page is answered.
TEST_F(MontajePruebas, ElPrimerListadoEsperaMientrasLleganLasPaginas) {
  const auto voluminosa = compartidaPaginada(doble->firma(), carpeta, 50);
  arrancar({"--limite", "3", "--repaso", "1"});
  ASSERT_TRUE(pruebas::esta(voluminosa));
  // Five pages of one second each, every one well within the limit.
  doble->programarPatron("GET", "/api/drive/sync/compartidas/*",
                         pruebas::Falla{.respuesta = {}, .demora = 1s, .seguir = true});
  const auto ls = pruebas::ejecutar({"ls", "-1", voluminosa.string()});
  EXPECT_EQ(ls.estado, 0) << anfitrion->salida();
  std::string esperado;
  for (int i = 0; i < 50; ++i) esperado += "doc-" + std::to_string(100 + i) + ".pdf\n";
  EXPECT_EQ(ls.texto, esperado);
}

TEST_F(MontajePruebas, UnaPaginaQueNoLlegaHaceFallarElPrimerListado) {
  const auto voluminosa = compartidaPaginada(doble->firma(), carpeta, 20);
  arrancar({"--limite", "2", "--repaso", "1"});
  ASSERT_TRUE(pruebas::esta(voluminosa));
  // The first page comes at once; the second is held until the call failed.
  auto pedida = std::make_shared<std::atomic<bool>>(false);
  auto soltar = std::make_shared<std::atomic<bool>>(false);
  doble->agregarManejador([pedida, soltar](const pruebas::SolicitudGrabada& s) {
    const bool segunda = std::any_of(s.consulta.begin(), s.consulta.end(),
                                     [](const auto& par) { return par.first == "offset"; });
    if (s.ruta.starts_with("/api/drive/sync/compartidas/") && segunda) {
      pedida->store(true);
      hastaQue([&] { return soltar->load(); }, 60s);
    }
    return std::optional<pruebas::Respuesta>();
  });
  errno = 0;
  EXPECT_EQ(::opendir(voluminosa.c_str()), nullptr);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_TRUE(pedida->load());
  soltar->store(true);
  EXPECT_TRUE(hastaQue([&] { return entradas(voluminosa).size() == 20; })) << anfitrion->salida();
}

// The registry is followed: a removed domain is unmounted (also while a
// folder of it is open), an added one mounted, without restarting the host.
TEST_F(MontajePruebas, UnDominioRetiradoSeDesmontaYUnoNuevoSeMonta) {
  arrancar();
  const int abierta = ::open(documentos().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(abierta, 0);
  plataforma::GestorArchivos::remove(kDominio);
  EXPECT_TRUE(hastaQue([&] { return !pruebas::esMontaje(carpeta); })) << anfitrion->salida();
  ::close(abierta);
  EXPECT_TRUE(anfitrion->vivo());

  plataforma::GestorArchivos::add(kDominio);
  EXPECT_TRUE(hastaQue([&] { return pruebas::esMontaje(carpeta); })) << anfitrion->salida();
  EXPECT_EQ(leer(carpeta / "1. Mis documentos" / "nota.txt"), "NOTA");
  EXPECT_EQ(anfitrion->detener(), 0) << anfitrion->salida();
  EXPECT_FALSE(pruebas::esMontaje(carpeta));
}

}  // namespace
}  // namespace quorvia
