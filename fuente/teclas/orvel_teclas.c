/* orvel-teclas: tells the desktop host when the user has just tapped the Fn
 * (Globe) key on its own. A listen-only keyboard tap times each Fn press; a
 * release within the tap limit, with no other key in between, calls the
 * JavaScript callback through a thread-safe function, so JavaScript is never
 * entered from the tap's thread and the JavaScript thread never blocks. */
#include <node_api.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "plataforma_teclas.h"

#define UBICACION_TOMA_SESION 1u
#define COLOCACION_CABEZA 0u
#define OPCIONES_SOLO_ESCUCHA 1u
#define MASCARA_EVENTOS 0x1400u /* key-down (10) and flags-changed (12) */
#define CAMPO_CODIGO 9u
#define CODIGO_FN 63
#define BANDERA_FN_SECUNDARIA 0x800000u
#define TIPO_DESACTIVADA_TIEMPO 0xFFFFFFFEu
#define TIPO_DESACTIVADA_USUARIO 0xFFFFFFFFu
#define TIPO_ABAJO 10u
#define TIPO_BANDERAS 12u
#define LIMITE_TOQUE_SEGUNDOS 1.0

static const char kMensajeArgumento[] = "escucharFn necesita una función";
static const char kNombreRecurso[] = "orvel-teclas-fn";

/* One listener per process. The tap's handler runs on the tap's reader thread
 * only while the source is on the run loop; the exports change these only
 * before the source is added or after it has been removed (which waits for the
 * reader), so the two never touch them at the same time. */
static napi_threadsafe_function aviso;
static Toma* escucha;
static FuenteBucle* fuente;
static bool fnAbajo;
static bool otraTecla;
static uint64_t inicio;
static uint32_t baseNumerador;
static uint32_t baseDenominador; /* 0 until first read */

static void detenerEscucha(void) {
  if (escucha != NULL) tomaHabilitar(escucha, false);
  if (fuente != NULL) {
    bucleQuitarFuente(fuente);
    fuenteLiberar(fuente);
  }
  if (escucha != NULL) {
    tomaInvalidar(escucha);
    tomaLiberar(escucha);
  }
  if (aviso != NULL) napi_release_threadsafe_function(aviso, napi_tsfn_release);
  escucha = NULL;
  fuente = NULL;
  aviso = NULL;
  fnAbajo = false;
  otraTecla = false;
}

static double segundosDesde(uint64_t desde) {
  if (baseDenominador == 0) relojBaseTiempo(&baseNumerador, &baseDenominador);
  uint64_t ticks = relojTicks() - desde;
  return (double)ticks * baseNumerador / baseDenominador / 1e9;
}

static EventoTecla* alEvento(Toma* toma, uint32_t tipo, EventoTecla* evento, void* datos) {
  (void)toma;
  (void)datos;
  if (tipo == TIPO_DESACTIVADA_TIEMPO || tipo == TIPO_DESACTIVADA_USUARIO) {
    if (escucha != NULL) tomaHabilitar(escucha, true);
    return evento;
  }
  if (tipo != TIPO_ABAJO && tipo != TIPO_BANDERAS) return evento;

  if (tipo == TIPO_BANDERAS && eventoCampoEntero(evento, CAMPO_CODIGO) == CODIGO_FN) {
    if ((eventoBanderas(evento) & BANDERA_FN_SECUNDARIA) != 0) {
      fnAbajo = true;
      otraTecla = false;
      inicio = relojTicks();
    } else {
      if (fnAbajo && !otraTecla && segundosDesde(inicio) <= LIMITE_TOQUE_SEGUNDOS &&
          aviso != NULL) {
        napi_call_threadsafe_function(aviso, NULL, napi_tsfn_nonblocking);
      }
      fnAbajo = false;
      otraTecla = false;
    }
    return evento;
  }

  /* Any other key, or another modifier: a chord such as Fn+arrow is no tap. */
  if (fnAbajo) otraTecla = true;
  return evento;
}

static void llamarJs(napi_env env, napi_value callback, void* contexto, void* datos) {
  (void)contexto;
  (void)datos;
  if (env == NULL || callback == NULL) return; /* the function is being torn down */
  napi_value indefinido;
  if (napi_get_undefined(env, &indefinido) != napi_ok) return;
  napi_call_function(env, indefinido, callback, 0, NULL, NULL);
}

static napi_value booleano(napi_env env, bool valor) {
  napi_value resultado = NULL;
  napi_get_boolean(env, valor, &resultado);
  return resultado;
}

static napi_value Permiso(napi_env env, napi_callback_info info) {
  (void)info;
  return booleano(env, permisoEscuchaPrevio());
}

static napi_value PedirPermiso(napi_env env, napi_callback_info info) {
  (void)info;
  return booleano(env, permisoEscuchaPedir());
}

static napi_value EscucharFn(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argumento = NULL;
  napi_valuetype tipo;
  if (napi_get_cb_info(env, info, &argc, &argumento, NULL, NULL) != napi_ok || argc < 1 ||
      napi_typeof(env, argumento, &tipo) != napi_ok || tipo != napi_function) {
    napi_throw_type_error(env, NULL, kMensajeArgumento);
    return NULL;
  }

  detenerEscucha();

  napi_value nombre;
  if (napi_create_string_utf8(env, kNombreRecurso, NAPI_AUTO_LENGTH, &nombre) != napi_ok ||
      napi_create_threadsafe_function(env, argumento, NULL, nombre, 0, 1, NULL, NULL, NULL,
                                      llamarJs, &aviso) != napi_ok) {
    aviso = NULL;
    return booleano(env, false);
  }
  napi_unref_threadsafe_function(env, aviso);

  escucha = tomaCrear(UBICACION_TOMA_SESION, COLOCACION_CABEZA, OPCIONES_SOLO_ESCUCHA,
                      MASCARA_EVENTOS, alEvento, NULL);
  if (escucha == NULL) {
    detenerEscucha();
    return booleano(env, false);
  }

  fuente = fuenteCrear(escucha);
  if (fuente == NULL || !bucleAnadirFuente(fuente)) {
    detenerEscucha();
    return booleano(env, false);
  }
  tomaHabilitar(escucha, true);
  return booleano(env, true);
}

static napi_value Detener(napi_env env, napi_callback_info info) {
  (void)info;
  detenerEscucha();
  napi_value indefinido = NULL;
  napi_get_undefined(env, &indefinido);
  return indefinido;
}

static napi_value UsoTeclaGlobo(napi_env env, napi_callback_info info) {
  (void)info;
  int32_t uso = -1;
  Preferencia valor = preferenciaLeer("AppleFnUsageType", "com.apple.HIToolbox");
  if (valor.clase == PREFERENCIA_NUMERO && valor.entero32) uso = valor.valor;
  napi_value resultado = NULL;
  napi_create_int32(env, uso, &resultado);
  return resultado;
}

/* The tap's reader is a thread of ours: it must be stopped before Node tears
 * the environment down and frees the thread-safe function under it. */
static void alCerrarEntorno(void* datos) {
  (void)datos;
  detenerEscucha();
}

NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) { return 8; }

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  const napi_property_descriptor exportados[] = {
      {"permiso", NULL, Permiso, NULL, NULL, NULL, napi_default, NULL},
      {"pedirPermiso", NULL, PedirPermiso, NULL, NULL, NULL, napi_default, NULL},
      {"escucharFn", NULL, EscucharFn, NULL, NULL, NULL, napi_default, NULL},
      {"detener", NULL, Detener, NULL, NULL, NULL, napi_default, NULL},
      {"usoTeclaGlobo", NULL, UsoTeclaGlobo, NULL, NULL, NULL, napi_default, NULL},
  };
  napi_define_properties(env, exports, sizeof exportados / sizeof exportados[0], exportados);
  napi_add_env_cleanup_hook(env, alCerrarEntorno, NULL);
  return exports;
}
