/* The keyboard tap on Linux: evdev devices under /dev/input (or the directory
 * named by ORVEL_TECLAS_DISPOSITIVOS) that report keys, read by one thread per
 * tap that turns their key events into key-down and flags-changed events and
 * hands them to the tap's handler one at a time.
 *
 * For tests, ORVEL_TECLAS_EVENTOS names a file or FIFO of synthetic events that
 * replaces the devices. One event a line, "<seconds> <key> <value>": the
 * monotonic time with up to nine decimals, an evdev key name (KEY_FN,
 * KEY_LEFTSHIFT, ...) or number, and 1 for press, 0 for release, 2 for
 * autorepeat; "<seconds> SYN_DROPPED" says the kernel dropped events. Blank
 * lines and lines starting with '#' are skipped. A malformed line ends the
 * source, with a message on standard error. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "plataforma_teclas.h"

#define MAX_ORIGENES 64
#define LARGO_LINEA 256
#define BITS_POR_LARGO (8 * sizeof(unsigned long))
#define LARGOS_PARA(bits) (((bits) + BITS_POR_LARGO - 1) / BITS_POR_LARGO)

typedef struct Origen {
  int fd;
  bool sintetico;
  bool tiempoMonotono; /* the device stamps its events with CLOCK_MONOTONIC */
  char linea[LARGO_LINEA];
  size_t usada;
  bool desbordada;
} Origen;

struct Toma {
  uint64_t mascara;
  ManejadorToma manejador;
  void* datos;
  atomic_bool habilitada;
  Origen origenes[MAX_ORIGENES];
  size_t cuantos;
  /* Modifier state, touched only by the reader. */
  uint32_t modificadores; /* one bit per entry of kModificadores */
  bool bloqMayus;
  bool fnPulsada;
};

struct FuenteBucle {
  Toma* toma;
  int despertar[2];
  pthread_t hilo;
  bool enMarcha;
};

typedef struct Modificador {
  unsigned codigoLinux;
  int64_t codigoMac;
  uint64_t bandera;
} Modificador;

static const Modificador kModificadores[] = {
    {KEY_LEFTSHIFT, 56, BANDERA_MAYUS},     {KEY_RIGHTSHIFT, 60, BANDERA_MAYUS},
    {KEY_LEFTCTRL, 59, BANDERA_CONTROL},    {KEY_RIGHTCTRL, 62, BANDERA_CONTROL},
    {KEY_LEFTALT, 58, BANDERA_OPCION},      {KEY_RIGHTALT, 61, BANDERA_OPCION},
    {KEY_LEFTMETA, 55, BANDERA_COMANDO},    {KEY_RIGHTMETA, 54, BANDERA_COMANDO},
    {KEY_CAPSLOCK, 57, BANDERA_BLOQ_MAYUS},
};
#define CUANTOS_MODIFICADORES (sizeof kModificadores / sizeof kModificadores[0])
#define CODIGO_MAC_FN 63

/* The clock inside a delivery reads the delivered event's time. */
static _Thread_local bool entregando;
static _Thread_local uint64_t instanteEntrega;

static uint64_t ahoraMonotono(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

uint64_t relojTicks(void) { return entregando ? instanteEntrega : ahoraMonotono(); }

void relojBaseTiempo(uint32_t* numerador, uint32_t* denominador) {
  *numerador = 1; /* ticks are nanoseconds */
  *denominador = 1;
}

int64_t eventoCampoEntero(const EventoTecla* evento, uint32_t campo) {
  return campo == CAMPO_CODIGO_TECLA ? evento->codigo : 0;
}

uint64_t eventoBanderas(const EventoTecla* evento) { return evento->banderas; }

/* ---- Sources ---------------------------------------------------------- */

static const char* origenSintetico(void) {
  const char* ruta = getenv("ORVEL_TECLAS_EVENTOS");
  return ruta != NULL && ruta[0] != '\0' ? ruta : NULL;
}

static const char* directorioDispositivos(void) {
  const char* ruta = getenv("ORVEL_TECLAS_DISPOSITIVOS");
  return ruta != NULL && ruta[0] != '\0' ? ruta : "/dev/input";
}

static bool bitPuesto(const unsigned long* bits, unsigned bit) {
  return (bits[bit / BITS_POR_LARGO] >> (bit % BITS_POR_LARGO)) & 1u;
}

/* Keyboard keys, as opposed to mouse, joystick and other buttons. */
static bool esTeclaTeclado(unsigned codigo) {
  return (codigo > KEY_RESERVED && codigo < BTN_MISC) ||
         (codigo >= KEY_OK && codigo < BTN_TRIGGER_HAPPY);
}

/* A device that reports at least one keyboard key. */
static bool reportaTeclas(int fd) {
  unsigned long tipos[LARGOS_PARA(EV_MAX + 1)] = {0};
  unsigned long teclas[LARGOS_PARA(KEY_MAX + 1)] = {0};
  if (ioctl(fd, EVIOCGBIT(0, sizeof tipos), tipos) < 0 || !bitPuesto(tipos, EV_KEY)) return false;
  if (ioctl(fd, EVIOCGBIT(EV_KEY, sizeof teclas), teclas) < 0) return false;
  for (unsigned codigo = 0; codigo <= KEY_MAX; codigo++) {
    if (esTeclaTeclado(codigo) && bitPuesto(teclas, codigo)) return true;
  }
  return false;
}

/* Opens every keyboard source into `origenes` (up to `capacidad`); returns how
 * many. With a capacity of 0 it only says whether one could be opened. */
static size_t abrirOrigenes(Origen* origenes, size_t capacidad) {
  const char* sintetico = origenSintetico();
  if (sintetico != NULL) {
    int fd = open(sintetico, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    if (capacidad == 0) {
      close(fd);
    } else {
      memset(&origenes[0], 0, sizeof origenes[0]);
      origenes[0].fd = fd;
      origenes[0].sintetico = true;
    }
    return 1;
  }

  DIR* dir = opendir(directorioDispositivos());
  if (dir == NULL) return 0;
  size_t abiertos = 0;
  struct dirent* entrada;
  while ((entrada = readdir(dir)) != NULL) {
    if (strncmp(entrada->d_name, "event", 5) != 0) continue;
    int fd = openat(dirfd(dir), entrada->d_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    if (!reportaTeclas(fd)) {
      close(fd);
      continue;
    }
    if (capacidad == 0) {
      close(fd);
      abiertos = 1;
      break;
    }
    memset(&origenes[abiertos], 0, sizeof origenes[abiertos]);
    origenes[abiertos].fd = fd;
    int reloj = CLOCK_MONOTONIC;
    origenes[abiertos].tiempoMonotono = ioctl(fd, EVIOCSCLOCKID, &reloj) == 0;
    if (++abiertos == capacidad) break;
  }
  closedir(dir);
  return abiertos;
}

bool permisoEscuchaPrevio(void) { return abrirOrigenes(NULL, 0) > 0; }

bool permisoEscuchaPedir(void) { return permisoEscuchaPrevio(); }

/* ---- The tap ----------------------------------------------------------- */

Toma* tomaCrear(uint32_t ubicacion, uint32_t colocacion, uint32_t opciones, uint64_t mascara,
                ManejadorToma manejador, void* datos) {
  (void)ubicacion;
  (void)colocacion;
  (void)opciones;
  if (manejador == NULL) return NULL;
  Toma* toma = calloc(1, sizeof *toma);
  if (toma == NULL) return NULL;
  toma->cuantos = abrirOrigenes(toma->origenes, MAX_ORIGENES);
  if (toma->cuantos == 0) {
    free(toma);
    return NULL;
  }
  toma->mascara = mascara;
  toma->manejador = manejador;
  toma->datos = datos;
  atomic_init(&toma->habilitada, true);
  return toma;
}

void tomaHabilitar(Toma* toma, bool habilitada) { atomic_store(&toma->habilitada, habilitada); }

void tomaInvalidar(Toma* toma) {
  for (size_t i = 0; i < toma->cuantos; i++) {
    if (toma->origenes[i].fd >= 0) close(toma->origenes[i].fd);
    toma->origenes[i].fd = -1;
  }
}

void tomaLiberar(Toma* toma) {
  if (toma == NULL) return;
  tomaInvalidar(toma);
  free(toma);
}

static uint64_t banderasActuales(const Toma* toma) {
  uint64_t banderas = toma->bloqMayus ? BANDERA_BLOQ_MAYUS : 0;
  for (size_t i = 0; i < CUANTOS_MODIFICADORES; i++) {
    if (toma->modificadores & (1u << i)) banderas |= kModificadores[i].bandera;
  }
  if (toma->fnPulsada) banderas |= BANDERA_FN;
  return banderas;
}

static void entregar(Toma* toma, uint32_t tipo, int64_t codigo, uint64_t instante) {
  if (tipo == TIPO_TOMA_DESACTIVADA_TIEMPO || tipo == TIPO_TOMA_DESACTIVADA_USUARIO) {
    /* Like the system, a tap that lost events is switched off and told so. */
    atomic_store(&toma->habilitada, false);
  } else if (!atomic_load(&toma->habilitada) || tipo >= 64 ||
             (toma->mascara & (UINT64_C(1) << tipo)) == 0) {
    return;
  }
  EventoTecla evento = {codigo, banderasActuales(toma)};
  entregando = true;
  instanteEntrega = instante;
  toma->manejador(toma, tipo, &evento, toma->datos);
  entregando = false;
}

/* One evdev key event: value 1 press, 0 release, 2 autorepeat. */
static void alTecla(Toma* toma, unsigned codigo, int valor, uint64_t instante) {
  if (codigo == KEY_FN) {
    if (valor == 2) return; /* a held Fn repeats; it is still the same press */
    toma->fnPulsada = valor != 0;
    entregar(toma, TIPO_BANDERAS_CAMBIADAS, CODIGO_MAC_FN, instante);
    return;
  }
  for (size_t i = 0; i < CUANTOS_MODIFICADORES; i++) {
    if (kModificadores[i].codigoLinux != codigo) continue;
    if (valor == 2) return;
    if (codigo == KEY_CAPSLOCK) {
      if (valor == 1) toma->bloqMayus = !toma->bloqMayus;
    } else if (valor == 1) {
      toma->modificadores |= 1u << i;
    } else {
      toma->modificadores &= ~(1u << i);
    }
    entregar(toma, TIPO_BANDERAS_CAMBIADAS, kModificadores[i].codigoMac, instante);
    return;
  }
  if (valor != 0 && esTeclaTeclado(codigo)) {
    entregar(toma, TIPO_TECLA_ABAJO, codigo, instante);
  }
}

/* Returns false when the device is gone or failed. */
static bool leerDispositivo(Toma* toma, Origen* origen) {
  struct input_event eventos[64];
  ssize_t leidos = read(origen->fd, eventos, sizeof eventos);
  if (leidos < 0) return errno == EAGAIN || errno == EINTR;
  if (leidos == 0) return false;
  size_t cuantos = (size_t)leidos / sizeof eventos[0];
  for (size_t i = 0; i < cuantos; i++) {
    const struct input_event* e = &eventos[i];
    uint64_t instante = origen->tiempoMonotono ? (uint64_t)e->input_event_sec * 1000000000u +
                                                     (uint64_t)e->input_event_usec * 1000u
                                               : ahoraMonotono();
    if (e->type == EV_SYN && e->code == SYN_DROPPED) {
      entregar(toma, TIPO_TOMA_DESACTIVADA_TIEMPO, 0, instante);
    } else if (e->type == EV_KEY) {
      alTecla(toma, e->code, e->value, instante);
    }
  }
  return true;
}

/* ---- Synthetic events --------------------------------------------------- */

typedef struct NombreTecla {
  const char* nombre;
  unsigned codigo;
} NombreTecla;

#define TECLA(n) \
  { #n, n }
static const NombreTecla kNombres[] = {
    TECLA(KEY_FN),        TECLA(KEY_LEFTSHIFT), TECLA(KEY_RIGHTSHIFT), TECLA(KEY_LEFTCTRL),
    TECLA(KEY_RIGHTCTRL), TECLA(KEY_LEFTALT),   TECLA(KEY_RIGHTALT),   TECLA(KEY_LEFTMETA),
    TECLA(KEY_RIGHTMETA), TECLA(KEY_CAPSLOCK),  TECLA(KEY_A),          TECLA(KEY_SPACE),
    TECLA(KEY_LEFT),      TECLA(KEY_RIGHT),     TECLA(KEY_UP),         TECLA(KEY_DOWN),
    TECLA(KEY_F5),        TECLA(BTN_LEFT),
};

/* "<seconds>[.<up to nine digits>]" as nanoseconds. */
static bool leerTiempo(const char* texto, uint64_t* nanos) {
  uint64_t segundos = 0;
  const char* p = texto;
  if (*p < '0' || *p > '9') return false;
  for (; *p >= '0' && *p <= '9'; p++) {
    if (segundos >= UINT64_C(1000000000000)) return false; /* keeps the nanoseconds in range */
    segundos = segundos * 10 + (uint64_t)(*p - '0');
  }
  uint64_t fraccion = 0;
  unsigned cifras = 0;
  if (*p == '.') {
    for (p++; *p >= '0' && *p <= '9'; p++) {
      if (++cifras > 9) return false;
      fraccion = fraccion * 10 + (uint64_t)(*p - '0');
    }
    if (cifras == 0) return false;
  }
  if (*p != '\0') return false;
  for (; cifras < 9; cifras++) fraccion *= 10;
  *nanos = segundos * 1000000000u + fraccion;
  return true;
}

static bool leerCodigo(const char* texto, unsigned* codigo) {
  for (size_t i = 0; i < sizeof kNombres / sizeof kNombres[0]; i++) {
    if (strcmp(texto, kNombres[i].nombre) == 0) {
      *codigo = kNombres[i].codigo;
      return true;
    }
  }
  unsigned valor = 0;
  if (*texto == '\0') return false;
  for (const char* p = texto; *p != '\0'; p++) {
    if (*p < '0' || *p > '9' || valor > KEY_MAX) return false;
    valor = valor * 10 + (unsigned)(*p - '0');
  }
  if (valor > KEY_MAX) return false;
  *codigo = valor;
  return true;
}

static bool procesarLinea(Toma* toma, char* linea) {
  char* resto = NULL;
  char* tiempo = strtok_r(linea, " \t\r", &resto);
  if (tiempo == NULL || tiempo[0] == '#') return true;
  char* tecla = strtok_r(NULL, " \t\r", &resto);
  char* valor = strtok_r(NULL, " \t\r", &resto);
  char* sobra = strtok_r(NULL, " \t\r", &resto);
  uint64_t instante;
  if (!leerTiempo(tiempo, &instante) || tecla == NULL || sobra != NULL) return false;
  if (strcmp(tecla, "SYN_DROPPED") == 0) {
    if (valor != NULL) return false;
    entregar(toma, TIPO_TOMA_DESACTIVADA_TIEMPO, 0, instante);
    return true;
  }
  unsigned codigo;
  if (!leerCodigo(tecla, &codigo) || valor == NULL || valor[1] != '\0' || valor[0] < '0' ||
      valor[0] > '2') {
    return false;
  }
  alTecla(toma, codigo, valor[0] - '0', instante);
  return true;
}

static bool terminarLinea(Toma* toma, Origen* origen) {
  origen->linea[origen->usada] = '\0';
  char copia[LARGO_LINEA];
  memcpy(copia, origen->linea, origen->usada + 1); /* the parser cuts the line up */
  bool valida = !origen->desbordada && procesarLinea(toma, copia);
  if (!valida) {
    fprintf(stderr, "orvel-teclas: línea de eventos no válida: %s%s\n", origen->linea,
            origen->desbordada ? "..." : "");
  }
  origen->usada = 0;
  origen->desbordada = false;
  return valida;
}

/* Returns false once the source has ended (end of file or a bad line). */
static bool leerSintetico(Toma* toma, Origen* origen) {
  char bloque[4096];
  ssize_t leidos = read(origen->fd, bloque, sizeof bloque);
  if (leidos < 0) return errno == EAGAIN || errno == EINTR;
  if (leidos == 0) {
    if (origen->usada > 0) terminarLinea(toma, origen); /* a last line without newline */
    return false;
  }
  for (ssize_t i = 0; i < leidos; i++) {
    if (bloque[i] == '\n') {
      if (!terminarLinea(toma, origen)) return false;
    } else if (origen->usada + 1 < sizeof origen->linea) {
      origen->linea[origen->usada++] = bloque[i];
    } else {
      origen->desbordada = true;
    }
  }
  return true;
}

/* ---- The run-loop source: a reader thread -------------------------------- */

FuenteBucle* fuenteCrear(Toma* toma) {
  FuenteBucle* fuente = calloc(1, sizeof *fuente);
  if (fuente == NULL) return NULL;
  if (pipe2(fuente->despertar, O_CLOEXEC | O_NONBLOCK) != 0) {
    free(fuente);
    return NULL;
  }
  fuente->toma = toma;
  return fuente;
}

static void* leerEventos(void* argumento) {
  FuenteBucle* fuente = argumento;
  Toma* toma = fuente->toma;
  struct pollfd esperas[MAX_ORIGENES + 1];
  for (;;) {
    esperas[0] = (struct pollfd){.fd = fuente->despertar[0], .events = POLLIN};
    for (size_t i = 0; i < toma->cuantos; i++) {
      /* A negative descriptor (an ended source) is ignored by poll. */
      esperas[i + 1] = (struct pollfd){.fd = toma->origenes[i].fd, .events = POLLIN};
    }
    if (poll(esperas, toma->cuantos + 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (esperas[0].revents != 0) break;
    for (size_t i = 0; i < toma->cuantos; i++) {
      Origen* origen = &toma->origenes[i];
      if (esperas[i + 1].revents == 0 || origen->fd < 0) continue;
      bool sigue = origen->sintetico ? leerSintetico(toma, origen) : leerDispositivo(toma, origen);
      if (!sigue) {
        close(origen->fd);
        origen->fd = -1;
      }
    }
  }
  return NULL;
}

bool bucleAnadirFuente(FuenteBucle* fuente) {
  if (fuente->enMarcha) return true;
  /* Signals belong to the JavaScript thread; the reader takes none. */
  sigset_t todas, anteriores;
  sigfillset(&todas);
  pthread_sigmask(SIG_SETMASK, &todas, &anteriores);
  fuente->enMarcha = pthread_create(&fuente->hilo, NULL, leerEventos, fuente) == 0;
  pthread_sigmask(SIG_SETMASK, &anteriores, NULL);
  return fuente->enMarcha;
}

void bucleQuitarFuente(FuenteBucle* fuente) {
  if (!fuente->enMarcha) return;
  ssize_t escrito;
  do {
    escrito = write(fuente->despertar[1], "x", 1);
  } while (escrito < 0 && errno == EINTR);
  pthread_join(fuente->hilo, NULL);
  fuente->enMarcha = false;
  /* Leave the pipe empty in case the source is added again. */
  char resto[16];
  while (read(fuente->despertar[0], resto, sizeof resto) > 0) {
  }
}

void fuenteLiberar(FuenteBucle* fuente) {
  if (fuente == NULL) return;
  bucleQuitarFuente(fuente);
  close(fuente->despertar[0]);
  close(fuente->despertar[1]);
  free(fuente);
}
