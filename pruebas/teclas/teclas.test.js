'use strict';
// The built orvel-teclas package, driven from Node through the synthetic event
// source: each listener reads a FIFO of "<seconds> <key> <value>" lines whose
// times are the tap's clock, so timings are exact and nothing waits on them.
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const paquete = process.env.ORVEL_TECLAS_PAQUETE;
assert.ok(paquete, 'ORVEL_TECLAS_PAQUETE names the built package');
const teclas = require(paquete);

const temporal = fs.mkdtempSync(path.join(os.tmpdir(), 'orvel-teclas-'));
after(() => {
  teclas.detener();
  fs.rmSync(temporal, { recursive: true, force: true });
});

// No test may see this machine's keyboards or settings.
const sinDispositivos = fs.mkdtempSync(path.join(temporal, 'dispositivos-'));
fs.writeFileSync(path.join(sinDispositivos, 'event0'), 'not an input device');
process.env.ORVEL_TECLAS_DISPOSITIVOS = sinDispositivos;
delete process.env.ORVEL_TECLAS_EVENTOS;
process.env.XDG_CONFIG_HOME = fs.mkdtempSync(path.join(temporal, 'config-'));

let fifos = 0;
function nuevoFifo() {
  const ruta = path.join(temporal, `eventos-${fifos++}`);
  execFileSync('mkfifo', [ruta]);
  return ruta;
}

// Starts a listener over a new FIFO and returns the FIFO.
function escucharSintetico(callback) {
  const fifo = nuevoFifo();
  process.env.ORVEL_TECLAS_EVENTOS = fifo;
  try {
    assert.equal(teclas.escucharFn(callback), true);
  } finally {
    delete process.env.ORVEL_TECLAS_EVENTOS;
  }
  return fifo;
}

// A clean tap long after any sequence: it always fires, and its call comes
// after every call of the lines before it, which marks the end of a sequence.
const CENTINELA = ['1000 KEY_FN 1', '1000.5 KEY_FN 0'];

function escribir(fifo, lineas) {
  fs.writeFileSync(fifo, lineas.map((l) => `${l}\n`).join(''));
}

function contador() {
  const c = { llamadas: 0, conThis: [], conArgumentos: [] };
  c.callback = function (...argumentos) {
    c.llamadas++;
    c.conThis.push(this);
    c.conArgumentos.push(argumentos.length);
    return 'ignored';
  };
  return c;
}

// The thread-safe function does not keep Node alive: a timer does, until the
// calls are in (plus two turns of the loop for any stray call behind them).
function esperarLlamadas(c, cuantas, limiteMs = 10000) {
  const desde = Date.now();
  return new Promise((resolve, reject) => {
    const mirar = () => {
      if (c.llamadas >= cuantas) return setImmediate(() => setImmediate(resolve));
      if (Date.now() - desde > limiteMs) {
        return reject(new Error(`expected ${cuantas} calls, got ${c.llamadas}`));
      }
      setTimeout(mirar, 2);
    };
    mirar();
  });
}

// Whether a FIFO still has its reader, i.e. the listener over it is alive.
function tieneLector(fifo) {
  try {
    fs.closeSync(fs.openSync(fifo, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK));
    return true;
  } catch (error) {
    if (error.code === 'ENXIO') return false;
    throw error;
  }
}

test('exports exactly the five functions, as plain default properties', () => {
  const nombres = Object.getOwnPropertyNames(teclas).sort();
  assert.deepEqual(nombres, ['detener', 'escucharFn', 'pedirPermiso', 'permiso', 'usoTeclaGlobo']);
  for (const nombre of nombres) {
    const propiedad = Object.getOwnPropertyDescriptor(teclas, nombre);
    assert.equal(typeof propiedad.value, 'function');
    // Node-API's default attributes: read-only, hidden from enumeration, fixed.
    assert.deepEqual([propiedad.writable, propiedad.enumerable, propiedad.configurable],
      [false, false, false]);
  }
});

test('event sequences and the taps they make', async (t) => {
  const casos = [
    { nombre: 'Fn held exactly 1.0 s', eventos: ['5 KEY_FN 1', '6 KEY_FN 0'], toques: 1 },
    { nombre: 'Fn held 1.0001 s', eventos: ['5 KEY_FN 1', '6.0001 KEY_FN 0'], toques: 0 },
    { nombre: 'a key pressed while Fn is down',
      eventos: ['0 KEY_FN 1', '0.1 KEY_A 1', '0.2 KEY_A 0', '0.3 KEY_FN 0'], toques: 0 },
    { nombre: 'Shift changed while Fn is down',
      eventos: ['0 KEY_FN 1', '0.1 KEY_LEFTSHIFT 1', '0.2 KEY_LEFTSHIFT 0', '0.3 KEY_FN 0'], toques: 0 },
    { nombre: 'Fn released without a press', eventos: ['0.5 KEY_FN 0'], toques: 0 },
    { nombre: 'a held Fn autorepeats and is still one tap',
      eventos: ['0 KEY_FN 1', '0.5 KEY_FN 2', '0.6 KEY_FN 2', '0.7 KEY_FN 0'], toques: 1 },
    { nombre: 'a key released (not pressed) while Fn is down does not count',
      eventos: ['0 KEY_A 1', '0.1 KEY_FN 1', '0.2 KEY_A 0', '0.3 KEY_FN 0'], toques: 1 },
    { nombre: 'a chord, then a clean tap',
      eventos: ['0 KEY_FN 1', '0.1 KEY_LEFT 1', '0.2 KEY_FN 0', '1 KEY_FN 1', '1.2 KEY_FN 0'], toques: 1 },
    { nombre: 'two taps', eventos: ['0 KEY_FN 1', '0.1 KEY_FN 0', '1 KEY_FN 1', '1.1 KEY_FN 0'], toques: 2 },
    { nombre: 'the tap keeps listening after the kernel dropped events',
      eventos: ['0 SYN_DROPPED', '1 KEY_FN 1', '1.5 KEY_FN 0'], toques: 1 },
  ];
  for (const caso of casos) {
    await t.test(caso.nombre, async () => {
      const c = contador();
      const fifo = escucharSintetico(c.callback);
      escribir(fifo, [...caso.eventos, ...CENTINELA]);
      await esperarLlamadas(c, caso.toques + 1);
      teclas.detener();
      assert.equal(c.llamadas, caso.toques + 1);
      assert.deepEqual(c.conThis, Array(c.llamadas).fill(undefined));
      assert.deepEqual(c.conArgumentos, Array(c.llamadas).fill(0));
    });
  }
});

test('a second escucharFn replaces the first listener and its callback', async () => {
  const primero = contador();
  const segundo = contador();
  const fifoPrimero = escucharSintetico(primero.callback);
  const fifoSegundo = escucharSintetico(segundo.callback);
  assert.equal(tieneLector(fifoPrimero), false);
  escribir(fifoSegundo, ['0 KEY_FN 1', '0.2 KEY_FN 0', ...CENTINELA]);
  await esperarLlamadas(segundo, 2);
  teclas.detener();
  assert.equal(segundo.llamadas, 2);
  assert.equal(primero.llamadas, 0);
});

test('detener stops the listener, and is harmless while idle', () => {
  const fifo = escucharSintetico(() => {});
  assert.equal(tieneLector(fifo), true);
  assert.equal(teclas.detener(), undefined);
  assert.equal(tieneLector(fifo), false);
  assert.equal(teclas.detener(), undefined);
});

test('escucharFn without a function throws and keeps the running listener', async () => {
  const c = contador();
  const fifo = escucharSintetico(c.callback);
  for (const argumentos of [[], [undefined], [null], [42], ['callback'], [{}], [Symbol('f')]]) {
    assert.throws(() => teclas.escucharFn(...argumentos),
      { name: 'TypeError', message: 'escucharFn necesita una función' });
  }
  escribir(fifo, CENTINELA);
  await esperarLlamadas(c, 1);
  teclas.detener();
  assert.equal(c.llamadas, 1);
});

test('with no readable input device escucharFn fails and the module stays idle', () => {
  const anterior = escucharSintetico(() => {});
  const c = contador();
  assert.equal(teclas.permiso(), false);
  assert.equal(teclas.pedirPermiso(), false);
  assert.equal(teclas.escucharFn(c.callback), false);
  assert.equal(tieneLector(anterior), false, 'the earlier listener was stopped');
  assert.equal(teclas.detener(), undefined);

  // A readable source is what the permission means.
  process.env.ORVEL_TECLAS_EVENTOS = nuevoFifo();
  try {
    assert.equal(teclas.permiso(), true);
    assert.equal(teclas.pedirPermiso(), true);
  } finally {
    delete process.env.ORVEL_TECLAS_EVENTOS;
  }
});

test('usoTeclaGlobo reads AppleFnUsageType of com.apple.HIToolbox', () => {
  const carpeta = path.join(process.env.XDG_CONFIG_HOME, 'quorvia', 'preferencias');
  const archivo = path.join(carpeta, 'com.apple.HIToolbox.json');
  assert.equal(teclas.usoTeclaGlobo(), -1, 'no preferences at all');
  fs.mkdirSync(carpeta, { recursive: true });
  const casos = [
    ['{}', -1],
    ['{"AppleFnUsageType": 2}', 2],
    ['{"AppleFnUsageType": 0, "otra": [1, {"AppleFnUsageType": 3}]}', 0],
    ['{"AppleFnUsageType": "2"}', -1],
    ['{"AppleFnUsageType": 2', -1],
  ];
  for (const [texto, esperado] of casos) {
    fs.writeFileSync(archivo, texto);
    assert.equal(teclas.usoTeclaGlobo(), esperado, texto);
  }
});

test('the process exits by itself while a listener is active', () => {
  const fifo = nuevoFifo();
  const hijo = spawnSync(process.execPath, ['-e', `
    const teclas = require(${JSON.stringify(paquete)});
    process.stdout.write(String(teclas.escucharFn(() => {})));
  `], { env: { ...process.env, ORVEL_TECLAS_EVENTOS: fifo }, timeout: 20000, encoding: 'utf8' });
  assert.equal(hijo.error, undefined);
  assert.equal(hijo.stdout, 'true');
  assert.equal(hijo.status, 0, hijo.stderr);
});
