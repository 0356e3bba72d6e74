'use strict';
// Loads the native module. The build puts it next to this file in the package
// it assembles (<build>/fuente/teclas/orvel-teclas/); from the source folder the
// default preset's build is used. ORVEL_TECLAS_MODULO names another build.
const fs = require('node:fs');
const path = require('node:path');

const candidatos = [
  process.env.ORVEL_TECLAS_MODULO,
  path.join(__dirname, 'orvel-teclas.node'),
  path.join(__dirname, '..', '..', 'build', 'default', 'fuente', 'teclas', 'orvel-teclas',
            'orvel-teclas.node'),
].filter(Boolean);

const modulo = candidatos.find((ruta) => fs.existsSync(ruta));
if (modulo === undefined) {
  throw new Error(`orvel-teclas: no se encuentra el módulo compilado (buscado en ${candidatos.join(', ')})`);
}
module.exports = require(modulo);
