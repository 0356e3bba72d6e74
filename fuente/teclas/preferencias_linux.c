/* Application preferences on Linux: each domain is a user-defaults file,
 * ${XDG_CONFIG_HOME:-$HOME/.config}/quorvia/preferencias/<domain>.json, holding
 * one JSON object of keys to values. The file is read afresh on every call
 * (the settings may change at any time). A missing, unreadable or malformed
 * file has no keys. The addon depends on nothing else of ours, so the small
 * amount of JSON it needs is read here: the whole text is checked against the
 * grammar and only the top-level key asked for is looked at. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "plataforma_teclas.h"

/* Caps how deeply arrays and objects may nest, so the mutual recursion of leerValor and
   leerCompuesto stays bounded; deeper text is treated as malformed. The top-level object already
   counts as level 1. */
#define PROFUNDIDAD_MAXIMA 512

/* A cursor over the bytes from p up to fin; the text need not end in a NUL, so every read first
   checks p against fin. profundidad counts the compounds currently open. */
typedef struct Lector {
  const char* p;
  const char* fin;
  int profundidad;
} Lector;

/* Skips only the four whitespace bytes the JSON grammar allows. */
static void saltarEspacios(Lector* l) {
  while (l->p < l->fin && (*l->p == ' ' || *l->p == '\t' || *l->p == '\n' || *l->p == '\r')) {
    l->p++;
  }
}

static bool consumir(Lector* l, char c) {
  if (l->p < l->fin && *l->p == c) {
    l->p++;
    return true;
  }
  return false;
}

/* Matches the literal's bytes exactly and does not look past them: in "truex" the 'x' is left for
   the caller, which then fails on a missing ',' or closing bracket. */
static bool consumirPalabra(Lector* l, const char* palabra) {
  size_t largo = strlen(palabra);
  if ((size_t)(l->fin - l->p) < largo || memcmp(l->p, palabra, largo) != 0) return false;
  l->p += largo;
  return true;
}

static int valorHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* Needs four hex digits in a row; the cursor moves only when all four are read. */
static bool leerHex4(Lector* l, uint32_t* valor) {
  if (l->fin - l->p < 4) return false;
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) {
    int h = valorHex(l->p[i]);
    if (h < 0) return false;
    v = v * 16 + (uint32_t)h;
  }
  l->p += 4;
  *valor = v;
  return true;
}

/* The decoded text of a string, kept only as far as it still matches `buscada`
 * (NULL to just check it). */
typedef struct Comparacion {
  const char* buscada;
  size_t largo;
  size_t posicion;
  bool igual;
} Comparacion;

/* Once a byte differs, or the decoded text runs longer than buscada, igual stays false for good. A
   prefix still leaves igual true, so a full match also needs posicion == largo (e.g. key "ab"
   against text "a" stops at posicion 1). */
static void compararByte(Comparacion* c, unsigned char byte) {
  if (c == NULL || !c->igual) return;
  if (c->posicion < c->largo && (unsigned char)c->buscada[c->posicion] == byte) {
    c->posicion++;
  } else {
    c->igual = false;
  }
}

static void compararPunto(Comparacion* c, uint32_t punto) {
  if (punto < 0x80) {
    compararByte(c, (unsigned char)punto);
  } else if (punto < 0x800) {
    compararByte(c, (unsigned char)(0xC0 | (punto >> 6)));
    compararByte(c, (unsigned char)(0x80 | (punto & 0x3F)));
  } else if (punto < 0x10000) {
    compararByte(c, (unsigned char)(0xE0 | (punto >> 12)));
    compararByte(c, (unsigned char)(0x80 | ((punto >> 6) & 0x3F)));
    compararByte(c, (unsigned char)(0x80 | (punto & 0x3F)));
  } else {
    compararByte(c, (unsigned char)(0xF0 | (punto >> 18)));
    compararByte(c, (unsigned char)(0x80 | ((punto >> 12) & 0x3F)));
    compararByte(c, (unsigned char)(0x80 | ((punto >> 6) & 0x3F)));
    compararByte(c, (unsigned char)(0x80 | (punto & 0x3F)));
  }
}

/* Bytes other than '"', '\\' and controls below 0x20 are compared as they stand. Returns true just
   past the closing quote, false on end of text, a control byte or an unknown escape. */
static bool leerCadena(Lector* l, Comparacion* c) {
  if (!consumir(l, '"')) return false;
  while (l->p < l->fin) {
    unsigned char byte = (unsigned char)*l->p++;
    if (byte == '"') return true;
    if (byte < 0x20) return false;
    if (byte != '\\') {
      compararByte(c, byte);
      continue;
    }
    if (l->p >= l->fin) return false;
    char escape = *l->p++;
    uint32_t punto;
    switch (escape) {
      case '"':
      case '\\':
      case '/':
        compararByte(c, (unsigned char)escape);
        break;
      case 'b':
        compararByte(c, '\b');
        break;
      case 'f':
        compararByte(c, '\f');
        break;
      case 'n':
        compararByte(c, '\n');
        break;
      case 'r':
        compararByte(c, '\r');
        break;
      case 't':
        compararByte(c, '\t');
        break;
      case 'u':
        if (!leerHex4(l, &punto)) return false;
        if (punto >= 0xD800 && punto < 0xDC00 && l->fin - l->p >= 6 && l->p[0] == '\\' &&
            l->p[1] == 'u') {
          /* A lookahead copy, so when the second escape is not a low surrogate nothing is consumed
             and the loop reads it again as an escape of its own. */
          Lector otro = {l->p + 2, l->fin, 0};
          uint32_t bajo;
          if (leerHex4(&otro, &bajo) && bajo >= 0xDC00 && bajo < 0xE000) {
            punto = 0x10000 + ((punto - 0xD800) << 10) + (bajo - 0xDC00);
            l->p = otro.p;
          }
        }
        compararPunto(c, punto);
        break;
      default:
        return false;
    }
  }
  return false;
}

/* A JSON number; `entero32` says whether it is exactly a signed 32-bit
 * integer (2, 2.0 and 2e0 are; 2.5 and 3000000000 are not). */
static bool leerNumero(Lector* l, bool* entero32, int32_t* valor) {
  /* Only '-' may lead; after it comes either a single 0 or a run starting 1-9, so in "01" the '1'
     is left over and the caller rejects it. */
  bool negativo = consumir(l, '-');
  const char* entero = l->p;
  if (!consumir(l, '0')) {
    if (l->p >= l->fin || *l->p < '1' || *l->p > '9') return false;
    while (l->p < l->fin && *l->p >= '0' && *l->p <= '9') l->p++;
  }
  const char* finEntero = l->p;
  const char* fraccion = l->p;
  const char* finFraccion = l->p;
  if (consumir(l, '.')) {
    fraccion = l->p;
    while (l->p < l->fin && *l->p >= '0' && *l->p <= '9') l->p++;
    if (l->p == fraccion) return false;
    finFraccion = l->p;
  }
  int64_t exponente = 0;
  if (consumir(l, 'e') || consumir(l, 'E')) {
    bool exponenteNegativo = consumir(l, '-');
    if (!exponenteNegativo) consumir(l, '+');
    const char* cifras = l->p;
    while (l->p < l->fin && *l->p >= '0' && *l->p <= '9') {
      /* Digits past the cap are consumed but not added, keeping the int64 from overflowing;
         exponents that large fail the digit-count test below anyway. */
      if (exponente < 1000000) exponente = exponente * 10 + (*l->p - '0');
      l->p++;
    }
    if (l->p == cifras) return false;
    if (exponenteNegativo) exponente = -exponente;
  }

  /* The value is the digits of both parts, point removed, times 10^escala.
   * Skipping leading zeros, n digits remain, the last non-zero one at k. */
  int64_t escala = exponente - (finFraccion - fraccion);
  /* Both digit runs are walked as one sequence. For "120.50": escala = -2, digits 12050, n = 5, k
     = 4. */
  const char* tramos[2][2] = {{entero, finEntero}, {fraccion, finFraccion}};
  int64_t n = 0;
  int64_t k = 0;
  for (int t = 0; t < 2; t++) {
    for (const char* p = tramos[t][0]; p < tramos[t][1]; p++) {
      if (n == 0 && *p == '0') continue;
      n++;
      if (*p != '0') k = n;
    }
  }
  *entero32 = false;
  if (k == 0) {
    *entero32 = true; /* zero, also written -0, 0.0 or 0e9 */
    *valor = 0;
    return true;
  }
  /* Integral when no non-zero digit falls after the point; then n + escala
   * is its count of digits, and k of them (at most 10) are significant. */
  if (escala + (n - k) < 0 || n + escala > 10) return true;
  int64_t absoluto = 0;
  int64_t tomadas = 0;
  for (int t = 0; t < 2; t++) {
    for (const char* p = tramos[t][0]; p < tramos[t][1] && tomadas < k; p++) {
      /* Leading zeros are skipped just as when counting n. For "0.05e2": escala = 0, n = k = 1,
         absoluto = 5. */
      if (tomadas == 0 && absoluto == 0 && *p == '0') continue;
      absoluto = absoluto * 10 + (*p - '0');
      tomadas++;
    }
  }
  /* Restores the trailing zeros: "3000000000" gives 3 times 10^9, which then fails the range
     check. */
  for (int64_t i = 0; i < escala + (n - k); i++) absoluto *= 10;
  int64_t conSigno = negativo ? -absoluto : absoluto;
  if (conSigno >= INT32_MIN && conSigno <= INT32_MAX) {
    *entero32 = true;
    *valor = (int32_t)conSigno;
  }
  return true;
}

static bool leerValor(Lector* l);

/* Called with the opening bracket already consumed. An empty compound is allowed; a trailing comma
   fails, because a key or value must follow each ','. The depth is restored only on success, as
   any failure abandons the whole parse. */
static bool leerCompuesto(Lector* l, char cierre) {
  if (++l->profundidad > PROFUNDIDAD_MAXIMA) return false;
  saltarEspacios(l);
  if (!consumir(l, cierre)) {
    do {
      saltarEspacios(l);
      if (cierre == '}') {
        if (!leerCadena(l, NULL)) return false;
        saltarEspacios(l);
        if (!consumir(l, ':')) return false;
      }
      if (!leerValor(l)) return false;
      saltarEspacios(l);
    } while (consumir(l, ','));
    if (!consumir(l, cierre)) return false;
  }
  l->profundidad--;
  return true;
}

/* Picks the kind of value by its first byte; anything unlisted goes to leerNumero, which rejects
   it. The number read here is discarded. */
static bool leerValor(Lector* l) {
  saltarEspacios(l);
  if (l->p >= l->fin) return false;
  bool entero32;
  int32_t valor;
  switch (*l->p) {
    case '{':
      l->p++;
      return leerCompuesto(l, '}');
    case '[':
      l->p++;
      return leerCompuesto(l, ']');
    case '"':
      return leerCadena(l, NULL);
    case 't':
      return consumirPalabra(l, "true");
    case 'f':
      return consumirPalabra(l, "false");
    case 'n':
      return consumirPalabra(l, "null");
    default:
      return leerNumero(l, &entero32, &valor);
  }
}

/* The whole text must be one object with nothing after it but whitespace; any syntax error, even
   after the key was found, makes the result ausente. The depth starts at 1 for this outer object. */
Preferencia preferenciaDeJson(const char* texto, uint64_t longitud, const char* clave) {
  Preferencia ausente = {PREFERENCIA_AUSENTE, false, 0};
  Preferencia hallada = ausente;
  Lector l = {texto, texto + longitud, 1};
  saltarEspacios(&l);
  if (!consumir(&l, '{')) return ausente;
  saltarEspacios(&l);
  if (!consumir(&l, '}')) {
    do {
      saltarEspacios(&l);
      Comparacion c = {clave, strlen(clave), 0, true};
      if (!leerCadena(&l, &c)) return ausente;
      saltarEspacios(&l);
      if (!consumir(&l, ':')) return ausente;
      saltarEspacios(&l);
      /* A match needs every byte equal and the decoded key exactly as long as clave. */
      if (c.igual && c.posicion == c.largo) {
        /* The last occurrence of a repeated key wins. */
        Preferencia esta = {PREFERENCIA_OTRA, false, 0};
        /* Only a value beginning with '-' or a digit is read as a number; strings, true, false,
           null, objects and arrays are PREFERENCIA_OTRA. */
        if (l.p < l.fin && (*l.p == '-' || (*l.p >= '0' && *l.p <= '9'))) {
          if (!leerNumero(&l, &esta.entero32, &esta.valor)) return ausente;
          esta.clase = PREFERENCIA_NUMERO;
        } else if (!leerValor(&l)) {
          return ausente;
        }
        hallada = esta;
      } else if (!leerValor(&l)) {
        return ausente;
      }
      saltarEspacios(&l);
    } while (consumir(&l, ','));
    if (!consumir(&l, '}')) return ausente;
  }
  saltarEspacios(&l);
  return l.p == l.fin ? hallada : ausente;
}

/* ${XDG_CONFIG_HOME:-$HOME/.config}; a relative value counts as unset. */
static char* directorioConfiguracion(void) {
  const char* xdg = getenv("XDG_CONFIG_HOME");
  /* A relative XDG_CONFIG_HOME is ignored, as is a relative HOME below. */
  if (xdg != NULL && xdg[0] == '/') return strdup(xdg);
  const char* casa = getenv("HOME");
  char* ruta = NULL;
  if (casa != NULL && casa[0] == '/') {
    if (asprintf(&ruta, "%s/.config", casa) < 0) return NULL;
    return ruta;
  }
  /* Falls back to the password database; if that lookup fails or the entry does not fit this
     buffer, the path becomes "/.config". */
  char memoria[16384];
  struct passwd entrada;
  struct passwd* resultado = NULL;
  if (getpwuid_r(getuid(), &entrada, memoria, sizeof memoria, &resultado) == 0 &&
      resultado != NULL && resultado->pw_dir != NULL) {
    if (asprintf(&ruta, "%s/.config", resultado->pw_dir) < 0) return NULL;
    return ruta;
  }
  return strdup("/.config");
}

/* The whole file, or NULL. */
static char* leerArchivo(const char* ruta, size_t* largo) {
  int fd = open(ruta, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NULL;
  /* The buffer doubles each time it fills (4096, 8192, ...). The text gets no terminating NUL; the
     caller uses *largo. An empty file yields a buffer with length 0. */
  size_t capacidad = 4096;
  size_t usado = 0;
  char* texto = malloc(capacidad);
  while (texto != NULL) {
    if (usado == capacidad) {
      char* mayor = realloc(texto, capacidad * 2);
      if (mayor == NULL) break;
      texto = mayor;
      capacidad *= 2;
    }
    ssize_t leidos = read(fd, texto + usado, capacidad - usado);
    if (leidos < 0 && errno == EINTR) continue;
    if (leidos < 0) break;
    if (leidos == 0) {
      close(fd);
      *largo = usado;
      return texto;
    }
    usado += (size_t)leidos;
  }
  free(texto);
  close(fd);
  return NULL;
}

Preferencia preferenciaLeer(const char* clave, const char* dominio) {
  Preferencia ausente = {PREFERENCIA_AUSENTE, false, 0};
  char* directorio = directorioConfiguracion();
  if (directorio == NULL) return ausente;
  char* ruta = NULL;
  /* The domain is put into the path as given. */
  int hecho = asprintf(&ruta, "%s/quorvia/preferencias/%s.json", directorio, dominio);
  free(directorio);
  if (hecho < 0) return ausente;
  size_t largo = 0;
  char* texto = leerArchivo(ruta, &largo);
  free(ruta);
  if (texto == NULL) return ausente;
  /* The result holds no pointers into texto, so it can be freed right after. */
  Preferencia valor = preferenciaDeJson(texto, largo, clave);
  free(texto);
  return valor;
}
