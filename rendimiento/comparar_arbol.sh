#!/usr/bin/env bash
# The tree snapshot benchmark beside CPython's json.load of the same file, in
# the same run: CPU seconds and peak memory of each.
#   rendimiento/comparar_arbol.sh [DOCUMENTOS]    (200000 by default)
# Build first: cmake --build build/default --target rendimiento_arbol
set -euo pipefail
cd "$(dirname "$0")/.."
documentos=${1:-200000}
programa=build/default/rendimiento/rendimiento_arbol
archivo=$(mktemp --suffix=.json)
trap 'rm -f "$archivo"' EXIT
"$programa" generar "$documentos" "$archivo"
echo "archivo: $(stat -c %s "$archivo") bytes"
for vuelta in 1 2 3; do
  python3 -c '
import json, resource, sys, time
inicio, pared = time.process_time(), time.perf_counter()
json.load(open(sys.argv[1]))
print("python3 json.load: cpu %.4f s (pared %.4f s), rss pico %.1f MiB" % (
    time.process_time() - inicio, time.perf_counter() - pared,
    resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024))
' "$archivo"
  "$programa" cargar "$archivo"
done
