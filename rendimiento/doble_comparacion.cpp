// The service double seeded for rendimiento/frente_a_rclone, driven by that
// script over standard input and output: the large tree, one medium and one
// large document per round (their bytes read from the files given, so the
// other drive can serve the very same ones), the session of its user stored
// in the home the environment names (the script starts the host itself), and
// the upload side of the comparison.
//
// It prints, one per line, fields separated by tabs:
//   url URL / ca FILE / carpeta DRIVE-FOLDER / destino UPLOAD-FOLDER /
//   documento ID NAME (one per large document) / items N / listo
// and then answers commands, one per line, fields separated by tabs:
//   esperar BYTES FILE NAME   when a document NAME holding BYTES bytes is on the
//                             service: "subido T ok|distinto|falta", T the
//                             CLOCK_MONOTONIC second it arrived (before its
//                             bytes are compared with FILE and then dropped)
//   anunciar FILE NAME        an upload announced as the host announces one:
//                             "url URL", "cabecera NAME VALUE"..., "id ID", "fin"
//   cancelar ID               "hecho" once the announced upload is cancelled
// It ends at the end of its input.
// Run: build/default/rendimiento/rendimiento_doble_comparacion MEDIUM-FILE LARGE-FILE ROUNDS
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Compartido/ApiCliente.h"
#include "Compartido/Ritmo429.h"
#include "Compartido/Sesion.h"
#include "con_doble.h"
#include "firma.h"
#include "plataforma/dominios.h"
#include "plataforma/http.h"
#include "plataforma/reloj.h"
#include "servicio_doble.h"

namespace {

using namespace quorvia;
namespace fs = std::filesystem;

std::string leerArchivo(const fs::path& archivo) {
  std::ifstream entrada(archivo, std::ios::binary);
  return {std::istreambuf_iterator<char>(entrada), std::istreambuf_iterator<char>()};
}

std::vector<std::string> campos(const std::string& linea) {
  std::vector<std::string> v;
  std::stringstream s(linea);
  std::string c;
  while (std::getline(s, c, '\t')) v.push_back(c);
  return v;
}

void responder(const std::string& linea) { std::cout << linea << "\n" << std::flush; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "uso: rendimiento_doble_comparacion MEDIANO GRANDE RONDAS\n";
    return 2;
  }
  const int rondas = std::stoi(argv[3]);
  pruebas::ServicioDoble doble;
  auto& f = doble.firma();
  int items = rendimiento::sembrarArbolGrande(f);
  f.agregarExpediente(120, "Pérez contra Gómez", "orvel");
  std::vector<std::pair<pruebas::Id, std::string>> grandes;
  for (const auto& [archivo, nombre] : {std::pair{argv[1], "mediano"}, {argv[2], "grande"}}) {
    const std::string bytes = leerArchivo(archivo);
    for (int r = 1; r <= rondas; ++r) {
      const std::string n = std::string(nombre) + " " + std::to_string(r) + ".bin";
      grandes.emplace_back(f.agregarDocumentoPersonal(n, bytes), n);
      ++items;
    }
  }
  if (!rendimiento::guardarSesionDelDoble(doble)) {
    std::cerr << "no se pudo guardar la sesión\n";
    return 1;
  }
  const plataforma::DominioArchivos dominio{"quorvia", "Quorvia Drive", true};
  plataforma::GestorArchivos::add(dominio);
  const fs::path carpeta = plataforma::GestorArchivos::para(dominio)->getUserVisibleURL(
      std::string(plataforma::kIdContenedorRaiz));

  // The double records every request with its body: forgotten often, or a
  // gibibyte upload would stay in memory once per copy.
  std::atomic<bool> parar{false};
  std::thread olvido([&] {
    while (!parar) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      doble.olvidarSolicitudes();
    }
  });

  auto transporte = plataforma::crearTransporteCurl(doble.archivoCA());
  Compuerta429 compuerta(plataforma::Reloj::sistema());
  const ApiCliente api(*plataforma::Url::analizar(doble.urlBase()),
                       ApiCliente::cabeceraPara("ana@acme.test", "secreto"), compuerta,
                       *transporte);

  responder("url\t" + doble.urlBase());
  responder("ca\t" + doble.archivoCA().string());
  responder("carpeta\t" + carpeta.string());
  responder("destino\t" +
            (carpeta / "2. Procesos judiciales" / "120 Pérez contra Gómez" / "1. Documentos").string());
  for (const auto& [id, nombre] : grandes) responder("documento\t" + std::to_string(id) + "\t" + nombre);
  responder("items\t" + std::to_string(items));
  responder("listo");

  int anunciadas = 0;
  std::string linea;
  while (std::getline(std::cin, linea)) {
    const auto c = campos(linea);
    if (c.size() == 4 && c[0] == "esperar") {
      const std::size_t bytes = std::stoull(c[1]);
      const auto hasta = std::chrono::steady_clock::now() + std::chrono::minutes(30);
      std::optional<pruebas::Id> id;
      while (!(id = rendimiento::documentoCompleto(f, c[3], bytes)) &&
             std::chrono::steady_clock::now() < hasta) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      const double t = std::chrono::duration<double>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
      std::string veredicto = "falta";
      if (id) {
        veredicto = rendimiento::mismosBytes(f, *id, c[2]) ? "ok" : "distinto";
        // Checked: its bytes can go, or every round would keep a copy in memory.
        f.cambiar([&](pruebas::DatosFirma& d) {
          std::string().swap(d.documentos.at(*id).contenido);
          return 0;
        });
      }
      char texto[64];
      std::snprintf(texto, sizeof texto, "%.6f", t);
      responder(std::string("subido\t") + texto + "\t" + veredicto);
    } else if (c.size() == 3 && c[0] == "anunciar") {
      const fs::path archivo = c[1];
      const auto anuncio =
          api.iniciarSubida(c[2], 120, archivo, ApiCliente::md5YCabecera(archivo, 8192),
                            "application/octet-stream", "curl:" + std::to_string(++anunciadas));
      if (!anuncio.url || !anuncio.headers || !anuncio.subidaId) {
        std::cerr << "el servicio no anunció la subida\n";
        break;
      }
      responder("url\t" + *anuncio.url);
      for (const auto& [nombre, valor] : *anuncio.headers) responder("cabecera\t" + nombre + "\t" + valor);
      responder("id\t" + std::to_string(*anuncio.subidaId));
      responder("fin");
    } else if (c.size() == 2 && c[0] == "cancelar") {
      api.cancelarSubida(std::stoll(c[1]));  // frees the stored bytes
      responder("hecho");
    } else {
      std::cerr << "orden desconocida: " << linea << "\n";
      break;
    }
  }
  parar = true;
  olvido.join();
  Sesion::borrarClave();
  return 0;
}
