// The service double as a program of its own: for trying the drive by hand and
// for demonstrations. Runs until SIGINT or SIGTERM.
#include <signal.h>

#include <chrono>
#include <charconv>
#include <optional>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include "firma.h"
#include "servicio_doble.h"

namespace {

using quorvia::pruebas::Firma;
using quorvia::pruebas::Id;
using quorvia::pruebas::NuevoDocumento;
using quorvia::pruebas::ServicioDoble;

// Printed to stdout for --ayuda, -h or --help, and to stderr after a missing value or an unknown
// argument, both of which end with status 2.
constexpr const char* kUso =
    "uso: servicio-doble [--puerto N] [--subdominio S]... [--correo C] [--clave K] "
    "[--demostracion]\n";

// A small firm to look at: expedients in both systems, their sections and
// folders, documents, the user's own documents and one share.
void sembrarDemostracion(Firma& firma) {
  // Settings are read as a copy, changed and written back whole, so every other setting keeps the
  // value the firm already had.
  auto ajustes = firma.ajustes();
  ajustes.esperaMaxima = std::chrono::seconds(25);  // well inside the watcher's 70 s
  firma.fijarAjustes(ajustes);

  // Both systems appear, so the listing's root shows both codes: 1001 and 1002 under "orvel", 2002
  // under "reclamacion".
  firma.agregarExpediente(1001, "Pérez contra Gómez", "orvel");
  firma.agregarExpediente(1002, "Sucesión de Martínez", "orvel");
  firma.agregarExpediente(2002, "Reclamación de Ruiz", "reclamacion");
  // Builds one NuevoDocumento per call; a carpeta of std::nullopt leaves the document loose in its
  // expedient's section instead of inside a folder.
  auto documento = [&](std::string nombre, std::string contenido, Id radicado,
                       std::string seccion, std::optional<Id> carpeta, std::string tipo) {
    NuevoDocumento d;
    d.nombre = std::move(nombre);
    d.contenido = std::move(contenido);
    d.radicado = radicado;
    d.seccion = std::move(seccion);
    d.carpetaId = carpeta;
    d.mimeType = std::move(tipo);
    return firma.agregarDocumento(std::move(d));
  };
  const Id pruebas = firma.agregarCarpeta("Pruebas", 1001);
  // The third argument nests Peritajes inside Pruebas, so the expert report below sits two folders
  // deep in expedient 1001.
  const Id peritajes = firma.agregarCarpeta("Peritajes", 1001, pruebas);
  documento("Demanda.pdf", "%PDF-1.4 demanda\n", 1001, "documentos", std::nullopt, "application/pdf");
  documento("Contrato de arrendamiento.pdf", "%PDF-1.4 contrato\n", 1001, "documentos", pruebas,
            "application/pdf");
  documento("Informe pericial.docx", "informe", 1001, "documentos", peritajes,
            "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  documento("Auto admisorio.pdf", "%PDF-1.4 auto\n", 1001, "actuaciones-judiciales", std::nullopt,
            "application/pdf");
  documento("Inventario de bienes.xlsx", "inventario", 1002, "documentos", std::nullopt,
            "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  documento("Carta de reclamación.pdf", "%PDF-1.4 carta\n", 2002, "documentos", std::nullopt,
            "application/pdf");
  documento("Respuesta de la aseguradora.txt", "Recibimos su reclamación.\n", 2002, "actuaciones",
            std::nullopt, "text/plain");

  // Folders and documents made here belong to the user's own tree, with no expedient; Poder
  // general.docx goes inside Plantillas.
  const Id plantillas = firma.agregarCarpetaPersonal("Plantillas");
  firma.agregarDocumentoPersonal("Notas.txt", "Llamar al perito el lunes.\n");
  firma.agregarDocumentoPersonal("Poder general.docx", "poder", plantillas);

  const Id compartida = firma.agregarCompartida("Jurisprudencia", "luis@despacho.test");
  // The second argument is the path inside the share: "" is its top, so listing the share shows
  // Índice.txt and a subfolder "2024" holding the sentence.
  firma.agregarDocumentoCompartido(compartida, "", "Índice.txt", "Sentencias por año.\n");
  firma.agregarDocumentoCompartido(compartida, "2024", "Sentencia T-123.pdf", "%PDF-1.4 T-123\n");
}

}  // namespace

int main(int argc, char** argv) {
  ServicioDoble::Opciones opciones;
  bool demostracion = false;
  bool subdominiosDados = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes the argument after the current flag and advances i past it, so the loop never reads
    // the value as a flag; with none left it prints the usage and exits with status 2.
    auto valor = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::cerr << "falta el valor de " << arg << "\n" << kUso;
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--puerto") {
      const std::string_view texto = valor();
      unsigned puerto = 0;
      // The whole text must parse and fit in 0..65535: "80x" stops early and "70000" is out of
      // range; the target being unsigned, "-1" does not parse.
      const auto [fin, ec] = std::from_chars(texto.data(), texto.data() + texto.size(), puerto);
      if (ec != std::errc{} || fin != texto.data() + texto.size() || puerto > 65535) {
        std::cerr << "puerto no valido: " << texto << "\n";
        return 2;
      }
      opciones.puerto = static_cast<std::uint16_t>(puerto);
    } else if (arg == "--subdominio") {
      // The first --subdominio empties the default list, so given subdomains replace the defaults
      // instead of adding to them; later ones append.
      if (!subdominiosDados) opciones.subdominios.clear();
      subdominiosDados = true;
      opciones.subdominios.emplace_back(valor());
    } else if (arg == "--correo") {
      opciones.correo = valor();
    } else if (arg == "--clave") {
      opciones.clave = valor();
    } else if (arg == "--demostracion") {
      demostracion = true;
    } else if (arg == "--ayuda" || arg == "-h" || arg == "--help") {
      std::cout << kUso;
      return 0;
    } else {
      std::cerr << "argumento desconocido: " << arg << "\n" << kUso;
      return 2;
    }
  }

  // Blocked before any thread exists, so every thread of the server inherits
  // the mask and the signals wait for sigwait below.
  sigset_t senales;
  sigemptyset(&senales);
  sigaddset(&senales, SIGINT);
  sigaddset(&senales, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &senales, nullptr);

  try {
    ServicioDoble doble(opciones);
    // The printed URL uses the first subdomain, or an empty one when the list is empty.
    const std::string sub = opciones.subdominios.empty() ? "" : opciones.subdominios.front();
    const std::string url = doble.urlBase(sub);
    std::cout << "URL: " << url << "\n";
    std::cout << "CA: " << doble.archivoCA().string() << "\n";
    if (demostracion) {
      sembrarDemostracion(doble.firma());
      std::cout << "Prueba: curl --cacert " << doble.archivoCA().string() << " -u "
                << opciones.correo << ":" << opciones.clave << " " << url
                << "/api/drive/sync/arbol\n";
    }
    // Flushed so a script reading stdout gets the URL and CA lines before the program blocks.
    std::cout << std::flush;
    int senal = 0;
    // Returns once SIGINT or SIGTERM is pending; leaving the try block then destroys the double.
    sigwait(&senales, &senal);
    std::cerr << "servicio-doble: " << strsignal(senal) << ", deteniendo\n";
  } catch (const std::exception& e) {
    std::cerr << "servicio-doble: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
