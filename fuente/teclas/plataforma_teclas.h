/* The platform services the Fn-key addon calls on: a listen-only keyboard tap
 * with its run-loop source, the input-monitoring permission, a monotonic clock
 * and the application preferences. The addon's detector talks only to this
 * header; on Linux the calls are served from evdev devices, a reader thread and
 * the user-defaults files (plataforma_teclas_linux.c, preferencias_linux.c). */
#ifndef ORVEL_TECLAS_PLATAFORMA_H
#define ORVEL_TECLAS_PLATAFORMA_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Event types a tap delivers. */
enum {
  TIPO_TECLA_ABAJO = 10,
  TIPO_BANDERAS_CAMBIADAS = 12,
  TIPO_TOMA_DESACTIVADA_TIEMPO = 0xFFFFFFFEu, /* the tap fell behind (events were lost) */
  TIPO_TOMA_DESACTIVADA_USUARIO = 0xFFFFFFFFu,
};

/* The only integer field of an event the layer serves. */
enum { CAMPO_CODIGO_TECLA = 9 };

/* Modifier bits of an event's flags. */
#define BANDERA_BLOQ_MAYUS 0x10000u
#define BANDERA_MAYUS 0x20000u
#define BANDERA_CONTROL 0x40000u
#define BANDERA_OPCION 0x80000u
#define BANDERA_COMANDO 0x100000u
#define BANDERA_FN 0x800000u

/* One keyboard event. Flags-changed events carry the modifier's key code in
 * the Mac numbering the host expects (Fn 63, Shift 56/60, Control 59/62,
 * Option 58/61, Command 55/54, Caps Lock 57); key-downs carry the device's own
 * key code. */
typedef struct EventoTecla {
  int64_t codigo;
  uint64_t banderas;
} EventoTecla;

typedef struct Toma Toma;
typedef struct FuenteBucle FuenteBucle;

/* Called for every delivered event; returns the event (a listen-only tap never
 * alters or swallows one). */
typedef EventoTecla* (*ManejadorToma)(Toma* toma, uint32_t tipo, EventoTecla* evento, void* datos);

/* Creates an enabled keyboard tap over every input device that reports keys,
 * or over the synthetic source named by ORVEL_TECLAS_EVENTOS. Only listen-only
 * taps exist here: devices are never grabbed, whatever the options. NULL when
 * no source can be opened for reading. Events flow once its run-loop source
 * has been added. */
Toma* tomaCrear(uint32_t ubicacion, uint32_t colocacion, uint32_t opciones, uint64_t mascara,
                ManejadorToma manejador, void* datos);
void tomaHabilitar(Toma* toma, bool habilitada);
/* Closes the tap's devices; its source must have been removed first. */
void tomaInvalidar(Toma* toma);
void tomaLiberar(Toma* toma);

/* The run-loop source of a tap. Adding it starts the reader that feeds the
 * tap's events to its handler one at a time on a thread of its own; removing
 * it stops that reader and waits for it, so no handler runs afterwards. */
FuenteBucle* fuenteCrear(Toma* toma);
bool bucleAnadirFuente(FuenteBucle* fuente);
void bucleQuitarFuente(FuenteBucle* fuente);
void fuenteLiberar(FuenteBucle* fuente);

int64_t eventoCampoEntero(const EventoTecla* evento, uint32_t campo);
uint64_t eventoBanderas(const EventoTecla* evento);

/* Input monitoring: whether a keyboard source can be opened for reading. There
 * is nobody to ask on Linux, so a request checks again and answers the same. */
bool permisoEscuchaPrevio(void);
bool permisoEscuchaPedir(void);

/* Monotonic ticks and their ratio to nanoseconds. Inside a tap's handler the
 * clock reads the moment of the event being delivered (the kernel's timestamp,
 * or the synthetic source's time). */
uint64_t relojTicks(void);
void relojBaseTiempo(uint32_t* numerador, uint32_t* denominador);

/* An application preference of a domain, read from the domain's user-defaults
 * file. */
typedef enum { PREFERENCIA_AUSENTE, PREFERENCIA_NUMERO, PREFERENCIA_OTRA } ClasePreferencia;
typedef struct Preferencia {
  ClasePreferencia clase;
  bool entero32; /* a number that is exactly a signed 32-bit integer */
  int32_t valor;
} Preferencia;

Preferencia preferenciaLeer(const char* clave, const char* dominio);
/* The same, from a JSON text already in memory (one object of keys to values). */
Preferencia preferenciaDeJson(const char* texto, uint64_t longitud, const char* clave);

#ifdef __cplusplus
}
#endif

#endif
