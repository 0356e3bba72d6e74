/*
 * Implements, in-process, the Node-API calls the addon makes, over one process-wide Estado. Values
 * are stored in a deque that is never freed, so every napi_value pointer stays valid. Exported
 * methods are captured by napi_define_properties during the one-time registration, and llamar
 * invokes them with a thrown TypeError's message collected rather than raised. A thread-safe
 * function call only queues its data and records an Aviso with the clock reading, and the queued
 * calls run only when a test calls despachar on its own thread. Tests read back the recorded JS
 * calls, thread-safe functions and cleanup hooks; olvidar clears the calls between tests.
 */
#include "napi_suplente.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "plataforma_teclas.h"

// Empty: only its address matters, as the handle of the single environment.
struct napi_env__ {};

// `tipo` selects which field means anything; for a function value, `funcion` is an id the test
// picks, not code.
struct napi_value__ {
  napi_valuetype tipo = napi_undefined;
  bool booleano = false;
  int32_t entero = 0;
  std::string texto;
  int funcion = 0;
};

// The arguments of one call, read back by napi_get_cb_info.
struct napi_callback_info__ {
  std::vector<napi_value> argumentos;
};

// `hilos` counts the threads still holding the function, and calls return napi_closing once it
// reaches zero. `indice` is the position of its record in Estado::seguras, and `cola` holds queued
// data until despachar runs it.
struct napi_threadsafe_function__ {
  napi_value funcion = nullptr;
  napi_threadsafe_function_call_js llamar = nullptr;
  void* contexto = nullptr;
  size_t hilos = 0;
  size_t indice = 0;  // in Estado::seguras
  std::deque<void*> cola;
};

namespace suplente {
namespace {

struct Estado {
  napi_env__ entorno;
  // push_back on a deque keeps the addresses of earlier elements, which is what lets nuevo return
  // &back(); a vector could move them as it grows.
  std::deque<napi_value__> valores;  // never freed while the process lives
  // llamadas, errorTipo, exportados and ganchos are read and written without this lock, so only
  // the test's thread may touch them.
  std::mutex cerrojo;                // guards what the tap's thread touches
  std::condition_variable cambio;
  std::vector<std::unique_ptr<napi_threadsafe_function__>> funciones;
  std::vector<FuncionSegura> seguras;
  std::vector<Aviso> avisos;
  std::vector<LlamadaJs> llamadas;
  std::optional<std::string> errorTipo;
  std::map<std::string, napi_callback> exportados;
  std::vector<std::pair<napi_cleanup_hook, void*>> ganchos;
};

// Heap-allocated and never deleted, so it is still valid during static destruction.
Estado& estado() {
  static Estado* e = new Estado;
  return *e;
}

// Returns the address of the stored copy, which stays valid for the life of the process.
napi_value nuevo(napi_value__ valor) {
  std::lock_guard<std::mutex> l(estado().cerrojo);
  estado().valores.push_back(std::move(valor));
  return &estado().valores.back();
}

}  // namespace

napi_env entorno() { return &estado().entorno; }
napi_value indefinido() { return nuevo({}); }
// Aggregate order is tipo, booleano, entero, texto, funcion.
napi_value numero(int32_t valor) { return nuevo({napi_number, false, valor, {}, 0}); }
napi_value cadena(const std::string& texto) { return nuevo({napi_string, false, 0, texto, 0}); }
napi_value objeto() { return nuevo({napi_object, false, 0, {}, 0}); }
napi_value funcion(int id) { return nuevo({napi_function, false, 0, {}, id}); }

bool esIndefinido(napi_value valor) { return valor != nullptr && valor->tipo == napi_undefined; }
std::optional<bool> comoBooleano(napi_value valor) {
  if (valor == nullptr || valor->tipo != napi_boolean) return std::nullopt;
  return valor->booleano;
}
std::optional<int32_t> comoEntero(napi_value valor) {
  if (valor == nullptr || valor->tipo != napi_number) return std::nullopt;
  return valor->entero;
}

// `registrado` is set before registering, so registration is never attempted twice. If the module
// returns an object other than the one it was given, its exports are dropped, and llamar's at()
// then throws std::out_of_range for every name.
const std::map<std::string, napi_callback>& exportados() {
  static bool registrado = false;
  if (!registrado) {
    registrado = true;
    napi_value modulo = objeto();
    napi_value devuelto = napi_register_module_v1(entorno(), modulo);
    if (devuelto != modulo) estado().exportados.clear();
  }
  return estado().exportados;
}

Resultado llamar(const std::string& exportado, const std::vector<napi_value>& argumentos) {
  napi_callback_info__ info{argumentos};
  // Reset before each call so an earlier call's TypeError is not reported again.
  estado().errorTipo.reset();
  napi_callback metodo = exportados().at(exportado);
  napi_value valor = metodo(entorno(), &info);
  return {valor, estado().errorTipo};
}

bool esperarAviso(uint64_t instante, int segundos) {
  std::unique_lock<std::mutex> l(estado().cerrojo);
  // Scans every Aviso, so one queued before this call returns true at once;
  // napi_call_threadsafe_function notifies `cambio`.
  return estado().cambio.wait_for(l, std::chrono::seconds(segundos), [&] {
    for (const Aviso& a : estado().avisos) {
      if (a.instante == instante) return true;
    }
    return false;
  });
}

std::vector<Aviso> avisos() {
  std::lock_guard<std::mutex> l(estado().cerrojo);
  return estado().avisos;
}

// Pops one item under the lock but runs the callback without it, so a callback that queues another
// call does not deadlock, and that new item runs within the same loop. Functions are scanned in
// creation order and the first non-empty queue wins, so earlier functions drain first.
void despachar(bool alCerrar) {
  for (;;) {
    napi_threadsafe_function__* f = nullptr;
    void* datos = nullptr;
    {
      std::lock_guard<std::mutex> l(estado().cerrojo);
      for (auto& candidata : estado().funciones) {
        if (!candidata->cola.empty()) {
          f = candidata.get();
          datos = f->cola.front();
          f->cola.pop_front();
          break;
        }
      }
    }
    if (f == nullptr) return;
    if (alCerrar) {
      f->llamar(nullptr, nullptr, f->contexto, datos);
    } else {
      f->llamar(entorno(), f->funcion, f->contexto, datos);
    }
  }
}

std::vector<LlamadaJs> llamadasJs() { return estado().llamadas; }

std::vector<FuncionSegura> funcionesSeguras() {
  std::lock_guard<std::mutex> l(estado().cerrojo);
  return estado().seguras;
}

size_t ganchosCierre() { return estado().ganchos.size(); }

void cerrarEntorno() {
  // Runs a copy of the list in reverse order of registration; the hooks stay registered, so a
  // second call runs them again.
  auto ganchos = estado().ganchos;
  for (auto it = ganchos.rbegin(); it != ganchos.rend(); ++it) it->first(it->second);
}

void olvidar() {
  std::lock_guard<std::mutex> l(estado().cerrojo);
  estado().avisos.clear();
  estado().llamadas.clear();
  // Only the queued data goes; the thread-safe functions and their FuncionSegura records stay.
  for (auto& f : estado().funciones) f->cola.clear();
}

}  // namespace suplente

using suplente::estado;

extern "C" {

napi_status napi_get_cb_info(napi_env, napi_callback_info info, size_t* argc, napi_value* argv,
                             napi_value* this_arg, void** data) {
  if (argc != nullptr) {
    for (size_t i = 0; i < *argc; i++) {
      // Slots past the given arguments are filled with undefined, and *argc then becomes the real
      // count even when it exceeds the capacity the caller passed.
      argv[i] = i < info->argumentos.size() ? info->argumentos[i] : suplente::indefinido();
    }
    *argc = info->argumentos.size();
  }
  if (this_arg != nullptr) *this_arg = suplente::indefinido();
  if (data != nullptr) *data = nullptr;
  return napi_ok;
}

napi_status napi_typeof(napi_env, napi_value value, napi_valuetype* result) {
  if (value == nullptr) return napi_invalid_arg;
  *result = value->tipo;
  return napi_ok;
}

napi_status napi_throw_type_error(napi_env, const char*, const char* msg) {
  // Only the message is kept, and a later throw in the same call replaces it.
  estado().errorTipo = msg;
  return napi_ok;
}

// NAPI_AUTO_LENGTH means `str` ends with a NUL.
napi_status napi_create_string_utf8(napi_env, const char* str, size_t length, napi_value* result) {
  *result =
      suplente::cadena(length == NAPI_AUTO_LENGTH ? std::string(str) : std::string(str, length));
  return napi_ok;
}

napi_status napi_get_boolean(napi_env, bool value, napi_value* result) {
  *result = suplente::nuevo({napi_boolean, value, 0, {}, 0});
  return napi_ok;
}

napi_status napi_get_undefined(napi_env, napi_value* result) {
  *result = suplente::indefinido();
  return napi_ok;
}

napi_status napi_create_int32(napi_env, int32_t value, napi_value* result) {
  *result = suplente::numero(value);
  return napi_ok;
}

napi_status napi_call_function(napi_env, napi_value recv, napi_value func, size_t argc,
                               const napi_value*, napi_value* result) {
  if (func == nullptr || func->tipo != napi_function) return napi_function_expected;
  // Keeps the function's id, whether `this` was undefined and the argument count; the arguments
  // themselves are dropped, and the result is always undefined.
  estado().llamadas.push_back({func->funcion, suplente::esIndefinido(recv), argc});
  if (result != nullptr) *result = suplente::indefinido();
  return napi_ok;
}

napi_status napi_define_properties(napi_env, napi_value, size_t property_count,
                                   const napi_property_descriptor* properties) {
  for (size_t i = 0; i < property_count; i++) {
    const napi_property_descriptor& p = properties[i];
    // Only plain method descriptors with default attributes are accepted. A rejected one returns
    // napi_invalid_arg and leaves earlier descriptors registered; a repeated name replaces the
    // earlier method.
    if (p.utf8name == nullptr || p.method == nullptr || p.getter != nullptr ||
        p.setter != nullptr || p.value != nullptr || p.attributes != napi_default) {
      return napi_invalid_arg;
    }
    estado().exportados[p.utf8name] = p.method;
  }
  return napi_ok;
}

napi_status napi_add_env_cleanup_hook(node_api_basic_env, napi_cleanup_hook fun, void* arg) {
  estado().ganchos.emplace_back(fun, arg);
  return napi_ok;
}

napi_status napi_create_threadsafe_function(napi_env, napi_value func, napi_value,
                                            napi_value async_resource_name, size_t max_queue_size,
                                            size_t initial_thread_count, void*,
                                            napi_finalize thread_finalize_cb, void* context,
                                            napi_threadsafe_function_call_js call_js_cb,
                                            napi_threadsafe_function* result) {
  if (func == nullptr || func->tipo != napi_function || call_js_cb == nullptr) {
    return napi_invalid_arg;
  }
  auto f = std::make_unique<napi_threadsafe_function__>();
  f->funcion = func;
  f->llamar = call_js_cb;
  f->contexto = context;
  f->hilos = initial_thread_count;
  std::lock_guard<std::mutex> l(estado().cerrojo);
  // Taken under the lock, so it is the position the push_back below fills.
  f->indice = estado().seguras.size();
  // The record starts referenced and not released.
  estado().seguras.push_back({async_resource_name->texto, max_queue_size, initial_thread_count,
                              thread_finalize_cb != nullptr, true, false});
  *result = f.get();
  estado().funciones.push_back(std::move(f));
  return napi_ok;
}

napi_status napi_unref_threadsafe_function(node_api_basic_env, napi_threadsafe_function func) {
  std::lock_guard<std::mutex> l(estado().cerrojo);
  // Only flips the flag the tests inspect.
  estado().seguras[func->indice].referenciada = false;
  return napi_ok;
}

napi_status napi_release_threadsafe_function(napi_threadsafe_function func,
                                             napi_threadsafe_function_release_mode) {
  std::lock_guard<std::mutex> l(estado().cerrojo);
  // A release with no threads left is rejected; the last release marks the record as released and
  // makes later calls fail with napi_closing.
  if (func->hilos == 0) return napi_invalid_arg;
  if (--func->hilos == 0) estado().seguras[func->indice].liberada = true;
  return napi_ok;
}

napi_status napi_call_threadsafe_function(napi_threadsafe_function func, void* data,
                                          napi_threadsafe_function_call_mode) {
  // Read before taking the lock, so waiting for the lock does not delay the instant: inside a tap
  // handler it is the event's time.
  uint64_t instante = relojTicks();
  std::lock_guard<std::mutex> l(estado().cerrojo);
  if (func->hilos == 0) return napi_closing;
  func->cola.push_back(data);
  // Each queued call also adds an Aviso under the JS function's id, and the notify wakes
  // esperarAviso.
  estado().avisos.push_back({func->funcion->funcion, instante});
  estado().cambio.notify_all();
  return napi_ok;
}

}  // extern "C"
