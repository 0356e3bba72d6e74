/*
 * Exercises the registry of file-provider domains and the managers built from it, inside a
 * temporary environment. The fixture points the user locations into a temporary root and places a
 * small regular file at the extension path. GestorArchivos::add, remove and getDomains read and
 * rewrite the JSON registry at u.registro. para builds a manager only for a registered domain. The
 * manager's getUserVisibleURL reads that registry, and its signal calls write one JSON line to a
 * host over the Unix socket at u.enchufe. Failures arrive as ErrorPlataforma and are checked by
 * domain and code through errorDe.
 */
#include "plataforma/dominios.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "apoyo/entorno_temporal.h"
#include "plataforma/archivos.h"
#include "plataforma/ubicaciones.h"

namespace quorvia::plataforma {
namespace {

namespace fs = std::filesystem;
namespace fp = codigo_file_provider;

// This domain is enabled, and its display name also becomes its folder name under the home
// directory.
const DominioArchivos kDominio{"quorvia", "Quorvia Drive", true};

class Dominios : public ::testing::Test {
 protected:
  // Runs after entorno is built, so delUsuario already sees the temporary environment. The
  // extension must exist as a regular file, because add refuses to register a domain otherwise.
  Dominios() {
    u = UbicacionesGestor::delUsuario();
    u.extension = entorno.raiz() / "lib" / "OrvelDriveExtension.so";
    fs::create_directories(u.extension->parent_path());
    escribirAtomico(*u.extension, "ELF");
  }

  boost::json::value registro() const { return boost::json::parse(*leerArchivo(u.registro)); }

  // The error an operation throws (fails the test when it throws none).
  template <typename Operacion>
  static ErrorPlataforma errorDe(Operacion&& operacion) {
    try {
      operacion();
    } catch (const ErrorPlataforma& e) {
      return e;
    }
    // Reached only when the operation threw nothing. The test is marked failed, and an empty error
    // is returned so the caller's checks still run.
    ADD_FAILURE() << "no lanzó ningún error";
    return ErrorPlataforma("", 0, "");
  }

  pruebas::EntornoTemporal entorno;
  UbicacionesGestor u;
};

TEST_F(Dominios, UbicacionesDelUsuario) {
  entorno.poner("QUORVIA_EXTENSION", "/opt/q/OrvelDriveExtension.so");
  auto v = UbicacionesGestor::delUsuario();
  // Under the environment set up by EntornoTemporal, the socket and the home directory resolve
  // inside the temporary root.
  EXPECT_EQ(v.registro, Ubicaciones::datos() / "quorvia" / "dominios.json");
  EXPECT_EQ(v.extension, fs::path("/opt/q/OrvelDriveExtension.so"));
  EXPECT_EQ(v.enchufe, entorno.raiz() / "ejecucion" / "quorvia-drive.sock");
  EXPECT_EQ(v.casa, entorno.raiz() / "casa");

  // Without the override: ../lib/quorvia/ from the running program.
  entorno.poner("QUORVIA_EXTENSION", "");
  // An empty QUORVIA_EXTENSION counts as unset. The path then comes from /proc/self/exe and is
  // normalised, which removes the parent step.
  v = UbicacionesGestor::delUsuario();
  const auto programa = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(v.extension,
            (programa.parent_path().parent_path() / "lib" / "quorvia" / "OrvelDriveExtension.so")
                .lexically_normal());

  // No runtime directory: no host can be reached.
  entorno.poner("XDG_RUNTIME_DIR", "relativo");
  // A relative runtime directory counts as none, so enchufe stays empty.
  EXPECT_FALSE(UbicacionesGestor::delUsuario().enchufe.has_value());
}

TEST_F(Dominios, AgregarListarYQuitar) {
  EXPECT_TRUE(GestorArchivos::getDomains(u).empty());
  EXPECT_FALSE(GestorArchivos::para(kDominio, u).has_value());

  GestorArchivos::add(kDominio, u);
  EXPECT_EQ(GestorArchivos::getDomains(u), std::vector<DominioArchivos>{kDominio});
  // The folder defaults to the home directory joined with the display name.
  EXPECT_EQ(registro(),
            boost::json::parse(R"({"dominios":[{"identifier":"quorvia",)"
                               R"("displayName":"Quorvia Drive","carpeta":")" +
                               (entorno.raiz() / "casa" / "Quorvia Drive").string() + R"("}]})"));
  const auto gestor = GestorArchivos::para(kDominio, u);
  ASSERT_TRUE(gestor.has_value());
  EXPECT_EQ(gestor->getUserVisibleURL(kIdContenedorRaiz),
            entorno.raiz() / "casa" / "Quorvia Drive");
  // Only the root container identifier resolves. Any other identifier gives a file-provider
  // elementoInexistente error.
  const auto otro = errorDe([&] { gestor->getUserVisibleURL("doc-12"); });
  EXPECT_EQ(otro.dominio(), kDominioFileProvider);
  EXPECT_EQ(otro.codigo(), fp::elementoInexistente);

  // Adding again keeps one entry; another domain sits beside it.
  GestorArchivos::add(kDominio, u);
  GestorArchivos::add({"otro", "Otro/Drive", true}, u);
  EXPECT_EQ(GestorArchivos::getDomains(u),
            (std::vector<DominioArchivos>{kDominio, {"otro", "Otro/Drive", true}}));
  // The slash in the display name becomes a dash in the folder name, so the folder stays a single
  // directory.
  EXPECT_EQ(
      GestorArchivos::para({"otro", "Otro/Drive", true}, u)->getUserVisibleURL(kIdContenedorRaiz),
      entorno.raiz() / "casa" / "Otro-Drive");

  // remove drops only kDominio. The manager built earlier reads the registry at call time, which
  // is why it fails after this.
  GestorArchivos::remove(kDominio, u);
  EXPECT_FALSE(GestorArchivos::para(kDominio, u).has_value());
  EXPECT_EQ(GestorArchivos::getDomains(u).size(), 1u);
  // A manager kept from before no longer finds its folder.
  EXPECT_EQ(errorDe([&] { gestor->getUserVisibleURL(kIdContenedorRaiz); }).codigo(),
            fp::elementoInexistente);
  // Removing what is not there is not an error.
  GestorArchivos::remove(kDominio, u);
}

TEST_F(Dominios, SinExtensionNoSeAgrega) {
  fs::remove(*u.extension);
  auto e = errorDe([&] { GestorArchivos::add(kDominio, u); });
  EXPECT_EQ(e.dominio(), kDominioFileProvider);
  EXPECT_EQ(e.codigo(), fp::extensionNoEncontrada);
  // A refused add leaves no registry file, not even an empty one.
  EXPECT_FALSE(fs::exists(u.registro));

  // A directory in its place is not the plug-in either; nor is an unknown place.
  fs::create_directory(*u.extension);
  // A directory at the path and an unset path both fail the same way.
  EXPECT_EQ(errorDe([&] { GestorArchivos::add(kDominio, u); }).codigo(), fp::extensionNoEncontrada);
  u.extension.reset();
  EXPECT_EQ(errorDe([&] { GestorArchivos::add(kDominio, u); }).codigo(), fp::extensionNoEncontrada);
  EXPECT_FALSE(fs::exists(u.registro));
}

TEST_F(Dominios, ElUsuarioDecideSiEstaHabilitadoYLoQueEscribioSeConserva) {
  fs::create_directories(u.registro.parent_path());
  // This registry was written outside the manager: it has a disabled list naming the domain and a
  // key the manager does not use.
  escribirAtomico(u.registro, R"({"deshabilitados":["quorvia"],"herramienta":{"version":2}})");

  // Refused before it was ever added: added anyway, and reported as disabled.
  const auto e = errorDe([&] { GestorArchivos::add(kDominio, u); });
  EXPECT_EQ(e.dominio(), kDominioFileProvider);
  EXPECT_EQ(e.codigo(), fp::dominioDeshabilitado);
  // The entry is stored with its enabled flag false, and para still returns a manager for it.
  EXPECT_EQ(GestorArchivos::getDomains(u),
            (std::vector<DominioArchivos>{{"quorvia", "Quorvia Drive", false}}));
  EXPECT_TRUE(GestorArchivos::para(kDominio, u).has_value());

  // The person enables it and moves the folder; a later add keeps both choices.
  auto r = registro().as_object();
  r["deshabilitados"] = boost::json::array();
  r["dominios"].as_array()[0].as_object()["carpeta"] = "/srv/drive";
  // Written as a person would edit it. The next add must merge with these values rather than
  // overwrite them.
  escribirAtomico(u.registro, boost::json::serialize(r));
  GestorArchivos::add(kDominio, u);
  EXPECT_EQ(GestorArchivos::getDomains(u), std::vector<DominioArchivos>{kDominio});
  EXPECT_EQ(GestorArchivos::para(kDominio, u)->getUserVisibleURL(kIdContenedorRaiz), "/srv/drive");
  GestorArchivos::remove(kDominio, u);
  // remove rewrites the registry but keeps keys it does not own, and keeps the user's disabled
  // list.
  EXPECT_EQ(registro().at("herramienta"), boost::json::parse(R"({"version":2})"));
  EXPECT_EQ(registro().at("deshabilitados"), boost::json::array());
}

TEST_F(Dominios, RegistroIlegibleNoSeReemplaza) {
  fs::create_directories(u.registro.parent_path());
  // Each content breaks the expected shape in one way: it is not JSON, its root is not an object,
  // dominios is not an array, an entry lacks its fields, or deshabilitados is not an array.
  for (const char* contenido : {"no es json", "[]", R"({"dominios":{}})",
                                R"({"dominios":[{"x":1}]})", R"({"deshabilitados":"quorvia"})"}) {
    SCOPED_TRACE(contenido);
    escribirAtomico(u.registro, contenido);
    const auto e = errorDe([&] { GestorArchivos::add(kDominio, u); });
    EXPECT_EQ(e.dominio(), kDominioCocoa);
    EXPECT_EQ(e.codigo(), codigo_cocoa::datosCorruptos);
    EXPECT_EQ(errorDe([&] { GestorArchivos::remove(kDominio, u); }).codigo(),
              codigo_cocoa::datosCorruptos);
    EXPECT_EQ(errorDe([&] { GestorArchivos::getDomains(u); }).codigo(),
              codigo_cocoa::datosCorruptos);
    // para reports an unreadable registry as no manager instead of throwing, unlike the other
    // three calls.
    EXPECT_FALSE(GestorArchivos::para(kDominio, u).has_value());
    // The bytes stay exactly as written.
    EXPECT_EQ(leerArchivo(u.registro), contenido);
  }
}

TEST_F(Dominios, EscritoresALaVezNoSePierdenDominios) {
  std::vector<std::thread> hilos;
  for (int i = 0; i < 8; ++i) {
    hilos.emplace_back([&, i] {
      const DominioArchivos d{"d" + std::to_string(i), "D" + std::to_string(i), true};
      for (int vuelta = 0; vuelta < 5; ++vuelta) {
        GestorArchivos::add(d, u);
        GestorArchivos::remove(d, u);
      }
      GestorArchivos::add(d, u);
    });
  }
  for (auto& h : hilos) h.join();
  // Every thread ends with its domain added. All 8 entries survive only if concurrent
  // read-modify-write cycles on the registry never overwrite each other.
  EXPECT_EQ(GestorArchivos::getDomains(u).size(), 8u);
}

// A drive host that accepts one connection at a time and keeps what it reads.
class Anfitrion {
 public:
  // bind creates the socket file at ruta and fails if a file is already there. This is why the
  // test removes the leftover file before binding again.
  explicit Anfitrion(const fs::path& ruta) {
    sockaddr_un d{};
    d.sun_family = AF_UNIX;
    std::strcpy(d.sun_path, ruta.c_str());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&d), sizeof d), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
  }
  // Closing the listening socket leaves its file on disk.
  ~Anfitrion() { close(fd_); }
  // One connection, read to its end.
  std::string recibir() {
    // Each signal arrives on its own connection. The sender writes one line and closes, which ends
    // the read loop.
    const int c = accept(fd_, nullptr, nullptr);
    std::string todo;
    char b[256];
    for (ssize_t n; (n = read(c, b, sizeof b)) > 0;) todo.append(b, static_cast<std::size_t>(n));
    close(c);
    return todo;
  }

 private:
  int fd_ = -1;
};

TEST_F(Dominios, SenalesAlAnfitrionPorElEnchufe) {
  GestorArchivos::add(kDominio, u);
  const auto gestor = *GestorArchivos::para(kDominio, u);

  // No host: nothing listens on the path, or nothing is there at all.
  gestor.signalEnumerator(kIdConjuntoTrabajo);
  { Anfitrion muerto(*u.enchufe); }
  // The destroyed host's socket file remains. The next signal therefore hits a path where connect
  // is refused, and that must not throw either.
  ASSERT_TRUE(fs::exists(*u.enchufe));
  gestor.signalErrorResolved(errorFileProvider(fp::noAutenticado, "x"));
  fs::remove(*u.enchufe);

  Anfitrion anfitrion(*u.enchufe);
  // This works on one thread because the sender connects, writes and closes without waiting for
  // the host. The connection waits in the listen backlog until recibir accepts it.
  gestor.signalEnumerator(kIdConjuntoTrabajo);
  EXPECT_EQ(
      anfitrion.recibir(),
      R"({"senal":"signalEnumerator","dominio":"quorvia","identificador":"NSFileProviderWorkingSetContainerItemIdentifier"})"
      "\n");
  gestor.signalErrorResolved(errorFileProvider(fp::servidorInalcanzable, "x"));
  EXPECT_EQ(
      anfitrion.recibir(),
      R"({"senal":"signalErrorResolved","dominio":"quorvia","errorDominio":"NSFileProviderErrorDomain","codigo":-1004})"
      "\n");
  // Identifiers travel as JSON text, whatever they hold.
  gestor.signalEnumerator("compc-1-a \"b\"\nc");
  // JSON escapes the quotes and newline, so parsing the received line gives back the exact
  // identifier.
  EXPECT_EQ(boost::json::parse(anfitrion.recibir()).at("identificador"), "compc-1-a \"b\"\nc");

  // A path no socket can take is a real failure.
  auto largo = u;
  // The temporary root plus 120 characters is longer than sockaddr_un's path can hold. This is
  // reported as a POSIX-domain error, unlike an absent host.
  largo.enchufe = entorno.raiz() / std::string(120, 'x');
  EXPECT_EQ(
      errorDe([&] { GestorArchivos::para(kDominio, largo)->signalEnumerator("x"); }).dominio(),
      kDominioPosix);
  // Without a runtime directory there is nobody to tell.
  auto sinEnchufe = u;
  sinEnchufe.enchufe.reset();
  // With no enchufe the signal is a silent no-op.
  GestorArchivos::para(kDominio, sinEnchufe)->signalEnumerator("x");
}

}  // namespace
}  // namespace quorvia::plataforma
