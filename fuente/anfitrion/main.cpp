// quorvia-anfitrion: the drive host. Loads the extension plug-in, mounts every
// enabled domain of the registry at its folder, follows the registry and the
// signal socket, writes down what its domains are doing, tells the desktop
// what the person must know, and unmounts everything on SIGTERM or SIGINT.
// `quorvia-anfitrion estado` reads what a running host wrote down;
// `quorvia-anfitrion conectar` connects the drive.
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "anfitrion/ArchivoEstado.h"
#include "anfitrion/CacheContenido.h"
#include "anfitrion/CanalEscritorio.h"
#include "anfitrion/ComandoConectar.h"
#include "anfitrion/ComandoEstado.h"
#include "anfitrion/ComandoSinConexion.h"
#include "anfitrion/DominioMontado.h"
#include "anfitrion/Extension.h"
#include "anfitrion/InstanciaUnica.h"
#include "anfitrion/LimiteCache.h"
#include "anfitrion/MemoriaLibre.h"
#include "anfitrion/Notificador.h"
#include "anfitrion/Registro.h"
#include "anfitrion/SeguidorDominios.h"
#include "anfitrion/Senales.h"
#include "plataforma/dominios.h"
#include "plataforma/reloj.h"

namespace {

namespace a = quorvia::anfitrion;
namespace p = quorvia::plataforma;
namespace fs = std::filesystem;

constexpr const char* kUso =
    "uso: quorvia-anfitrion [--limite SEGUNDOS] [--intervalo SEGUNDOS] [--repaso SEGUNDOS]\n"
    "                         [--quietud SEGUNDOS] [--aviso-sin-servicio SEGUNDOS]\n"
    "                         [--vigencia-listado SEGUNDOS] [--cache-max TAMAÑO]\n"
    "     quorvia-anfitrion estado [--json]\n"
    "     quorvia-anfitrion conectar\n"
    "     quorvia-anfitrion fijar|soltar|liberar RUTA...\n"
    "  --limite     lo más que una llamada al sistema de archivos espera al servicio (30)\n"
    "  --intervalo  segundos entre pasadas de cambios sin señal (300)\n"
    "  --repaso     segundos entre lecturas del registro de dominios sin aviso (30)\n"
    "  --quietud    segundos tras el último cierre de un archivo escrito antes de subirlo (1;\n"
    "               admite decimales)\n"
    "  --aviso-sin-servicio  segundos sin respuesta del servicio, con cambios esperando,\n"
    "               antes de avisar en el escritorio (600)\n"
    "  --vigencia-listado  segundos que vale el listado de una carpeta de solo lectura (una\n"
    "               compartida) antes de listarla de nuevo al abrirla (60; admite decimales y 0)\n"
    "  --cache-max  lo más que ocupan los contenidos traídos (10G, 500M...; por omisión\n"
    "               el menor de 10G y el 10 % de su sistema de archivos)\n"
    "  estado       qué hace el anfitrión en marcha: subidas, descargas, la última pasada\n"
    "               de cambios y el último error de cada dominio (--json: lo mismo en JSON;\n"
    "               sale con 3 cuando no hay ningún anfitrión en marcha)\n"
    "  conectar     pide el subdominio del despacho, el correo y la contraseña, conecta la\n"
    "               unidad con «Quorvia Drive --conectar» e inicia el anfitrión\n"
    "  fijar        mantiene documentos o carpetas (con lo que llegue a ellas) disponibles\n"
    "               sin conexión; soltar lo deshace\n"
    "  liberar      quita ya de la caché los contenidos traídos (salvo los fijados y los\n"
    "               pendientes de subir)\n";

std::optional<long> segundos(std::string_view texto) {
  long n = 0;
  const auto [fin, ec] = std::from_chars(texto.data(), texto.data() + texto.size(), n);
  if (ec != std::errc{} || fin != texto.data() + texto.size() || n <= 0) return std::nullopt;
  return n;
}

// Fetched contents are written where the cache is, so taking them over is a rename.
void temporalJuntoALaCache() {
  const fs::path temporal = a::CacheContenido::raizDelUsuario().parent_path() / "temporal";
  std::error_code error;
  fs::create_directories(temporal, error);
  if (error) return;
  ::chmod(temporal.c_str(), 0700);
  ::setenv("TMPDIR", temporal.c_str(), 1);
}

// Every open file of every mounted domain, every cached and staging file
// being read and every connection takes a descriptor: as many as the user
// may have.
void subirLimiteDeArchivos() {
  rlimit limite{};
  if (::getrlimit(RLIMIT_NOFILE, &limite) != 0 || limite.rlim_cur >= limite.rlim_max) return;
  limite.rlim_cur = limite.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limite);
}

// A positive number of seconds, decimals allowed ("0.2"); 0 too when `cero`.
std::optional<std::chrono::milliseconds> segundosDecimales(std::string_view texto,
                                                           bool cero = false) {
  double n = 0;
  const auto [fin, ec] = std::from_chars(texto.data(), texto.data() + texto.size(), n);
  if (ec != std::errc{} || fin != texto.data() + texto.size() || !(n > 0 || (cero && n == 0)) ||
      n > 86400) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(static_cast<long>(n * 1000));
}

}  // namespace

int main(int argc, char** argv) {
  a::limitarArenas();
  // Transfers of the extension may still be under way when the host ends
  // (an upload the service has not answered): OpenSSL must not tear its
  // tables down at exit under them. The first initialisation decides this.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  if (argc >= 2 && std::string_view(argv[1]) == "estado") {
    bool json = false;
    for (int i = 2; i < argc; ++i) {
      if (std::string_view(argv[i]) == "--json") {
        json = true;
        continue;
      }
      std::cerr << "argumento desconocido: " << argv[i] << "\n" << kUso;
      return 2;
    }
    return a::comandoEstado(json, std::cout);
  }
  if (argc >= 2 && (std::string_view(argv[1]) == "fijar" || std::string_view(argv[1]) == "soltar" ||
                    std::string_view(argv[1]) == "liberar")) {
    if (argc < 3) {
      std::cerr << kUso;
      return 2;
    }
    return a::comandoSinConexion(argv[1], std::vector<std::string>(argv + 2, argv + argc),
                                 std::cerr);
  }
  if (argc >= 2 && std::string_view(argv[1]) == "conectar") {
    if (argc > 2) {
      std::cerr << "argumento desconocido: " << argv[2] << "\n" << kUso;
      return 2;
    }
    return a::comandoConectar(std::cin, std::cout, std::cerr, ::isatty(STDIN_FILENO) == 1);
  }

  a::OpcionesSincronizador opciones;
  auto repaso = std::chrono::seconds(30);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--ayuda" || arg == "--help" || arg == "-h") {
      std::cout << kUso;
      return 0;
    }
    if ((arg == "--limite" || arg == "--intervalo" || arg == "--repaso" ||
         arg == "--aviso-sin-servicio") &&
        i + 1 < argc) {
      const auto n = segundos(argv[++i]);
      if (!n) {
        std::cerr << "valor no válido para " << arg << "\n" << kUso;
        return 2;
      }
      if (arg == "--limite") opciones.limite = std::chrono::seconds(*n);
      if (arg == "--intervalo") opciones.intervalo = std::chrono::seconds(*n);
      if (arg == "--repaso") repaso = std::chrono::seconds(*n);
      if (arg == "--aviso-sin-servicio") opciones.avisoSinServicio = std::chrono::seconds(*n);
      continue;
    }
    if (arg == "--cache-max" && i + 1 < argc) {
      const auto n = a::leerTamano(argv[++i]);
      if (!n || *n <= 0) {
        std::cerr << "valor no válido para " << arg << "\n" << kUso;
        return 2;
      }
      opciones.cacheMaximo = *n;
      continue;
    }
    if ((arg == "--quietud" || arg == "--vigencia-listado") && i + 1 < argc) {
      const bool vigencia = arg == "--vigencia-listado";
      const auto n = segundosDecimales(argv[++i], vigencia);
      if (!n) {
        std::cerr << "valor no válido para " << arg << "\n" << kUso;
        return 2;
      }
      (vigencia ? opciones.vigenciaListado : opciones.quietud) = *n;
      continue;
    }
    std::cerr << "argumento desconocido: " << arg << "\n" << kUso;
    return 2;
  }

  // Before anything is mounted or any file touched: one host per user.
  std::optional<a::InstanciaUnica> unica;
  try {
    unica.emplace(a::InstanciaUnica::archivoDelUsuario());
  } catch (const p::ErrorPlataforma& e) {
    a::registro().error(e.descripcion());
    return 1;
  }
  subirLimiteDeArchivos();

  // Blocked before any thread exists, so every thread inherits the mask and
  // the signals wait for sigwait below.
  sigset_t senales;
  sigemptyset(&senales);
  sigaddset(&senales, SIGINT);
  sigaddset(&senales, SIGTERM);
  sigaddset(&senales, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &senales, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  ::umask(077);
  temporalJuntoALaCache();

  try {
    const auto extension = a::Extension::cargar();
    a::registro().defecto("Anfitrión iniciado con la extensión " + extension.archivo().string());
    const auto avisos = std::make_shared<a::Notificador>(a::canalEscritorio(), p::Reloj::sistema());
    avisos->iniciar();
    const auto ubicaciones = p::UbicacionesGestor::delUsuario();
    a::SeguidorDominios seguidor(
        ubicaciones,
        [&](const p::DominioArchivos& d, const fs::path& carpeta) {
          return std::make_unique<a::DominioMontado>(d, extension.crear(d), carpeta,
                                                     a::LugaresDominio::delUsuario(d.identifier),
                                                     opciones, avisos);
        },
        repaso);
    std::unique_ptr<a::Senales> enchufe;
    if (ubicaciones.enchufe) {
      enchufe = std::make_unique<a::Senales>(*ubicaciones.enchufe,
                                             [&seguidor](const a::Senal& s) { seguidor.senal(s); });
    } else {
      a::registro().error("Sin XDG_RUNTIME_DIR: el anfitrión no recibe señales");
    }
    seguidor.iniciar();
    std::unique_ptr<a::PublicadorEstado> publicador;
    if (const auto archivo = a::rutaArchivoEstado()) {
      publicador = std::make_unique<a::PublicadorEstado>(*archivo,
                                                         [&seguidor] { return seguidor.estados(); });
    }
    std::cout << "quorvia-anfitrion: listo" << std::endl;

    int senal = 0;
    sigwait(&senales, &senal);
    a::registro().defecto(std::string("Anfitrión detenido por ") + strsignal(senal));
    publicador.reset();  // removes the status file: no host from here on
    enchufe.reset();
    seguidor.detener();
  } catch (const std::exception& e) {
    a::registro().error(std::string("El anfitrión no pudo seguir: ") + e.what());
    std::cerr << "quorvia-anfitrion: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
