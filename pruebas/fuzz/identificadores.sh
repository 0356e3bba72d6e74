#!/bin/sh
# Builds the identifier fuzzer with clang in its own build tree and runs it.
#   pruebas/fuzz/identificadores.sh [libFuzzer options]   (default: -runs=1000000)
# BUILD overrides the build tree (default build-fuzz/ at the top of the checkout).
set -eu
raiz=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$raiz/build-fuzz}
banderas="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"

CC=clang CXX=clang++ cmake -S "$raiz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVIA_TECLAS=OFF -DCMAKE_C_FLAGS="$banderas" -DCMAKE_CXX_FLAGS="$banderas" >/dev/null
cmake --build "$build" --target fuzz_identificadores -j2

# A small seed corpus of well-formed identifiers.
corpus="$build/corpus-identificadores"
mkdir -p "$corpus"
for id in comp-12 compc-5-QS8 compc-5-QS9CLw compdoc-5-6 compcdoc-5-6-QS9CLw \
  sec-120-actuaciones-judiciales sec-7-documentos carp-0-9 carp-120-15 fn5-Lw Pz8_L35-fg; do
  printf '%s' "$id" >"$corpus/$id"
done

if [ $# -eq 0 ]; then set -- -runs=1000000; fi
exec "$build/fuente/macos/Extension/fuzz_identificadores" "$@" "$corpus"
