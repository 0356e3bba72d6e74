// A new document of a large size created through the provider (createItem:
// announcement with the digest pass, storage PUT streamed from the file,
// confirmation, lookup of the new record) side by side with curl -T of the
// same file to the same storage route of the service double. Prints both
// times, the ratio (curl's time / ours: above 1 means we are faster) and this
// process's extra peak memory during the creation, and in the same rounds
// where the creation's time goes: the digest pass alone (MD5 and first bytes
// of the file, before the announcement) and the storage PUT alone through the
// same transport.
// Run: build/default/rendimiento/rendimiento_creacion [MiB]   (default 1024)
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "Compartido/ApiCliente.h"
#include "Extension/AlmacenExtension.h"
#include "Extension/ArbolLocal.h"
#include "Extension/EstadoRaiz.h"
#include "Extension/MemoriaCarpetas.h"
#include "Extension/PendientesLocales.h"
#include "Extension/ProveedorArchivos.h"
#include "plataforma/http.h"
#include "medidas.h"
#include "servicio_doble.h"

namespace {

using namespace quorvia;
using namespace quorvia::rendimiento;
namespace fs = std::filesystem;

pruebas::Respuesta respuestaJson(std::string cuerpo) {
  return {200, {}, std::move(cuerpo), "application/json"};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  const fs::path dir = fs::temp_directory_path() / ("quorvia-creacion-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The stores of pending work write to the user's defaults: keep them in here.
  setenv("HOME", dir.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir / "datos").c_str(), 1);
  const fs::path archivo = dir / "grande.bin";
  rendimiento::escribirAleatorio(archivo, mib);
  std::printf("archivo de %zu MiB\n", mib);

  // The double runs in a child process so that its copies of the body do not
  // count in this process's memory. It answers the direct upload's steps
  // with fixed answers and forgets each request's body soon after.
  int tubo[2];
  if (pipe(tubo) != 0) return 1;
  const pid_t hijo = fork();
  if (hijo == 0) {
    close(tubo[0]);
    pruebas::ServicioDoble doble;
    doble.eximirDeAutorizacion("PUT", "/almacen/");
    const std::string almacen = doble.urlBase() + "/almacen/7";
    doble.responder(
        "POST", "/api/drive/sync/subir/iniciar",
        respuestaJson(R"({"success":true,"subidaId":7,"url":")" + almacen + R"(","headers":{}})"));
    doble.responder("PUT", "/almacen/7", {200, {}, ""});
    doble.responder("POST", "/api/drive/sync/subir/7/confirmar",
                    respuestaJson(R"({"success":true,"documento":{"id":1}})"));
    doble.responder(
        "GET", "/api/drive/sync/doc/1",
        respuestaJson(R"({"success":true,"documento":{"id":1,"nombre":"grande.bin","tamano":)" +
                      std::to_string(mib << 20) +
                      R"(,"updatedAt":"2026-01-01T00:00:00.000Z","eliminado":false}})"));
    const std::string aviso = doble.urlBase() + "\n" + doble.archivoCA().string() + "\n";
    if (write(tubo[1], aviso.data(), aviso.size()) < 0) std::_Exit(1);
    close(tubo[1]);
    for (;;) {  // until the parent ends it
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      doble.olvidarSolicitudes();
    }
  }
  close(tubo[1]);
  std::string aviso;
  char c;
  while (read(tubo[0], &c, 1) == 1) aviso += c;
  close(tubo[0]);
  const std::string url = aviso.substr(0, aviso.find('\n'));
  const std::string ca =
      aviso.substr(aviso.find('\n') + 1, aviso.rfind('\n') - aviso.find('\n') - 1);

  auto transporte = plataforma::crearTransporteCurl(ca);
  Compuerta429 compuerta(plataforma::Reloj::sistema());
  plataforma::Tareas tareas;
  plataforma::Tareas tareasMemoria;
  EstadoRaiz estado(plataforma::Reloj::sistema());
  ArbolLocal arbol(
      std::nullopt, [] { return std::string("acme|ana"); }, plataforma::Reloj::sistema(), estado);
  auto memoria =
      MemoriaCarpetas::crear(preferenciasExtension(), tareasMemoria, plataforma::Reloj::sistema());
  PendientesLocales pendientes(preferenciasExtension());
  // No session while the provider warms up, so it loads no tree: only the creation is measured.
  std::atomic<bool> conSesion{false};
  auto entorno = std::make_shared<EntornoProveedor>();
  entorno->cliente = [&] {
    if (!conSesion) throw ApiError::sinSesion();
    return ApiCliente(*plataforma::Url::analizar(url),
                      ApiCliente::cabeceraPara("ana@acme.test", "secreto"), compuerta, *transporte);
  };
  entorno->arbol = &arbol;
  entorno->estado = &estado;
  entorno->memoria = memoria.get();
  entorno->pendientes = &pendientes;
  entorno->tareas = &tareas;
  entorno->senalarEnumerador = [](const plataforma::DominioArchivos&, std::string_view) {};
  entorno->temporal = [dir] { return dir; };
  auto proveedor = ProveedorArchivos::init({"quorvia", "Quorvia Drive", true}, entorno);
  tareas.esperarTodas();
  conSesion = true;

  plataforma::PlantillaItem plantilla;
  plantilla.parentItemIdentifier = "mis-documentos";
  plantilla.filename = "grande.bin";
  plantilla.contentType = plataforma::TipoContenido::datos();
  const std::string curl = "curl -s --fail --cacert '" + ca + "' -o /dev/null -T '" +
                           archivo.string() + "' '" + url + "/almacen/7'";

  // The creation's two large steps, each alone, measured in the same rounds.
  const ApiCliente api(*plataforma::Url::analizar(url), ApiCliente::cabeceraPara("ana@acme.test", "secreto"),
                       compuerta, *transporte);
  std::printf("%-10s %10s %10s %8s %22s %10s %10s\n", "ronda", "createItem", "curl -T", "razón",
              "memoria extra (KiB)", "resumen", "PUT");
  for (int ronda = 1; ronda <= 3; ++ronda) {
    reiniciarPico();
    const long base = picoKiB();
    bool bien = false;
    const double nuestro = segundos([&] {
      std::promise<bool> hecho;
      proveedor->createItem(plantilla, 0, archivo, 0,
                            [&](plataforma::ItemCompartido item, plataforma::CamposItem, bool,
                                std::optional<plataforma::ErrorPlataforma> error) {
                              if (error)
                                std::cerr << error->dominio() << " " << error->codigo() << " "
                                          << error->descripcion() << "\n";
                              hecho.set_value(item != nullptr);
                            });
      bien = hecho.get_future().get();
    });
    tareas.esperarTodas();
    const long extra = picoKiB() - base;
    if (!bien) return 1;
    const double herramienta = segundos([&] { ejecutar(curl); });
    const double resumen = segundos([&] { ApiCliente::md5YCabecera(archivo, 8192); });
    const double put = segundos([&] { api.putDirecto(url + "/almacen/7", {}, archivo); });
    std::printf("%-10d %8.2f s %8.2f s %7.2f× %22ld %8.2f s %8.2f s\n", ronda, nuestro, herramienta,
                herramienta / nuestro, extra, resumen, put);
  }

  proveedor.reset();
  kill(hijo, SIGTERM);
  waitpid(hijo, nullptr, 0);
  fs::remove(ca);  // the double's CA file: its destructor never ran in the stopped child
  fs::remove_all(dir);
  return 0;
}
