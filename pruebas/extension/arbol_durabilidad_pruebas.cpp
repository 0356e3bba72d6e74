// A process killed while it saves the snapshot never leaves a torn file: the
// next process loads the old snapshot or the new one, and removes what the
// killed writer left behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "Extension/ArbolLocal.h"
#include "apoyo/entorno_temporal.h"
#include "apoyo/proceso_hijo.h"
#include "arbol_apoyo.h"

namespace quorvia {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kDuenioDurable = "https://acme.localhost:1|ana@acme.test";
constexpr Entero kPrimerNuevo = 10'000'000;
#if defined(__SANITIZE_ADDRESS__)
// Under the sanitizers every load and save is many times slower; the property
// does not depend on them, the run length does.
constexpr Entero kDocumentos = 3000;
constexpr int kVueltas = 15;
#else
constexpr Entero kDocumentos = 10000;
constexpr int kVueltas = 60;
#endif

// In the child: loads the snapshot, says so on its output, then takes one
// change whose cursor is the mark given, which writes the file at once.
int guardarEnHijo() {
  const char* archivo = std::getenv("QUORVIA_PRUEBA_ARCHIVO");
  const char* marca = std::getenv("QUORVIA_PRUEBA_MARCA");
  HIJO_COMPROBAR(archivo != nullptr && marca != nullptr);
  EstadoRaiz estado;
  ArbolLocal arbol(
      fs::path(archivo), [] { return std::string(kDuenioDurable); }, plataforma::Reloj::sistema(),
      estado);
  arbol.cargarSiHaceFalta();
  HIJO_COMPROBAR(arbol.copiaInstantanea().has_value());
  std::printf("listo\n");
  std::fflush(stdout);
  RespuestaCambios cambios;
  cambios.cursor = marca;
  cambios.cambios = {pruebas::doc(kPrimerNuevo + std::atoll(marca), 1)};
  arbol.aplicar(cambios);
  HIJO_COMPROBAR(!arbol.estado().sucia);
  return 0;
}
const pruebas::AccionHijo accionGuardar("arbol-guardar", &guardarEnHijo);

// A firm's tree of realistic shape: 200 expedients, their folders and documents.
Instantanea grande() {
  std::vector<ExpedienteListado> expedientes;
  std::vector<CarpetaSync> carpetas;
  std::vector<DocumentoSync> documentos;
  for (Entero r = 1; r <= 200; ++r) {
    expedientes.push_back(pruebas::expediente(r, r % 2 ? "orvel" : "reclamacion"));
    carpetas.push_back(pruebas::carpeta(r, r));
  }
  for (Entero id = 1; id <= kDocumentos; ++id) {
    DocumentoSync d =
        pruebas::doc(id, id % 200 + 1, "sec-" + std::to_string(id % 200 + 1) + "-documentos");
    d.carpetaId = id % 200 + 1;
    d.carpeta = "carpeta" + std::to_string(id % 200 + 1);
    d.mimeType = "application/pdf";
    d.tamano = id * 1000;
    d.version = 3;
    documentos.push_back(std::move(d));
  }
  Instantanea n = pruebas::instantaneaCon(kDuenioDurable, expedientes, carpetas, documentos);
  n.cursorCambios = "0";
  return n;
}

std::size_t temporales(const fs::path& archivo) {
  std::size_t n = 0;
  for (const auto& entrada : fs::directory_iterator(archivo.parent_path())) {
    n += entrada.path().filename().string().starts_with("." + archivo.filename().string() + ".");
  }
  return n;
}

TEST(ArbolDurabilidad, MatarAlQueGuardaNuncaDejaUnArchivoRoto) {
  pruebas::EntornoTemporal entorno;
  const fs::path archivo = entorno.raiz() / "OrvelDrive" / "arbol-v1.json";
  pruebas::escribirInstantanea(archivo, grande());
  const auto tamano = fs::file_size(archivo);
  auto hijo = [&](int marca) {
    return std::make_unique<pruebas::ProcesoHijo>(
        "arbol-guardar", pruebas::EntornoHijo{{"QUORVIA_PRUEBA_ARCHIVO", archivo.string()},
                                              {"QUORVIA_PRUEBA_MARCA", std::to_string(marca)}});
  };

  // One save left alone, to know how long the window to hit is.
  std::string anterior;
  std::chrono::microseconds ventana{};
  {
    auto entero = hijo(1);
    ASSERT_EQ(entero->leerLinea(), "listo\n");
    const auto desde = std::chrono::steady_clock::now();
    ASSERT_EQ(entero->esperar().codigo, 0);
    ventana = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - desde);
    anterior = "1";
    ASSERT_EQ(pruebas::leerInstantanea(archivo)->cursorCambios, anterior);
  }

  // The kill moment is the only thing drawn at random; the seed is printed so
  // a failing run can be repeated.
  const auto semilla = std::random_device{}();
  std::mt19937 azar(semilla);
  std::uniform_int_distribution<std::int64_t> momento(0, ventana.count() * 5 / 4);
  int viejos = 0;
  int nuevos = 0;
  int conTemporal = 0;
  for (int marca = 2; marca <= kVueltas + 1; ++marca) {
    SCOPED_TRACE("semilla " + std::to_string(semilla) + ", vuelta " + std::to_string(marca));
    auto proceso = hijo(marca);
    ASSERT_EQ(proceso->leerLinea(), "listo\n");
    std::this_thread::sleep_for(std::chrono::microseconds(momento(azar)));
    proceso->senal(SIGKILL);
    proceso->esperar();
    conTemporal += temporales(archivo) > 0;

    const auto leida = pruebas::leerInstantanea(archivo);
    ASSERT_TRUE(leida.has_value()) << "torn file after a kill";
    ASSERT_TRUE(leida->cursorCambios == anterior || leida->cursorCambios == std::to_string(marca))
        << leida->cursorCambios.value_or("(ninguno)");
    const bool nuevo = leida->cursorCambios == std::to_string(marca);
    // The content goes with the cursor: the whole new snapshot or the whole old one.
    EXPECT_EQ(leida->documentos.contains(kPrimerNuevo + marca), nuevo);
    EXPECT_GE(leida->documentos.size(), static_cast<std::size_t>(kDocumentos));
    (nuevo ? nuevos : viejos) += 1;
    anterior = *leida->cursorCambios;
  }
  std::printf(
      "instantánea de %ju bytes, guardado de %jd µs: %d veces la nueva, %d la vieja, "
      "%d muertes con un temporal a medias (semilla %u)\n",
      static_cast<std::uintmax_t>(tamano), static_cast<std::intmax_t>(ventana.count()), nuevos,
      viejos, conTemporal, semilla);
  // Kills landed on both sides of the replacement.
  EXPECT_GT(nuevos, 0);
  EXPECT_GT(viejos, 0);

  // The next process loads what is there and clears the leftovers.
  EstadoRaiz estado;
  ArbolLocal arbol(
      archivo, [] { return std::string(kDuenioDurable); }, plataforma::Reloj::sistema(), estado);
  arbol.cargarSiHaceFalta();
  EXPECT_EQ(arbol.copiaInstantanea()->cursorCambios, anterior);
  EXPECT_EQ(temporales(archivo), 0u);
}

}  // namespace
}  // namespace quorvia
