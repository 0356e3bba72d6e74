// A stand-in for the Node-API runtime, just large enough to load the addon's
// exports, call them and run its thread-safe functions outside Node (so the
// addon's code also runs under the sanitizers). One environment per process.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern "C" {
int32_t node_api_module_get_api_version_v1(void);
napi_value napi_register_module_v1(napi_env env, napi_value exports);
}

namespace suplente {

// One call queued on a thread-safe function, with the tap clock's reading on
// the thread that queued it (inside a tap handler: the event's time).
struct Aviso {
  int funcion;  // id of the JavaScript function behind the thread-safe function
  uint64_t instante;
};

// A JavaScript call made by the module.
struct LlamadaJs {
  int funcion;
  bool thisIndefinido;
  size_t argumentos;
};

struct FuncionSegura {
  std::string nombreRecurso;
  size_t colaMaxima;
  size_t hilosIniciales;
  bool conFinalizador;
  bool referenciada;
  bool liberada;
};

struct Resultado {
  napi_value valor;                      // nullptr when the call threw
  std::optional<std::string> errorTipo;  // message of a thrown TypeError
};

napi_env entorno();
napi_value indefinido();
napi_value numero(int32_t valor);
napi_value cadena(const std::string& texto);
napi_value objeto();
napi_value funcion(int id);

bool esIndefinido(napi_value valor);
std::optional<bool> comoBooleano(napi_value valor);
std::optional<int32_t> comoEntero(napi_value valor);

// Registers the module once and returns its exports by name.
const std::map<std::string, napi_callback>& exportados();
Resultado llamar(const std::string& exportado, const std::vector<napi_value>& argumentos);

// Waits until a call is queued whose instant is `instante` (false on time-out).
bool esperarAviso(uint64_t instante, int segundos = 10);
std::vector<Aviso> avisos();
// Runs every queued call on this thread, as Node's loop would; `alCerrar`
// hands them over as Node does while it tears a function down (no
// environment, no callback).
void despachar(bool alCerrar = false);
std::vector<LlamadaJs> llamadasJs();
std::vector<FuncionSegura> funcionesSeguras();
size_t ganchosCierre();
// Node tearing the environment down: runs the cleanup hooks.
void cerrarEntorno();
// Forgets the calls seen so far (queued and made).
void olvidar();

}  // namespace suplente
