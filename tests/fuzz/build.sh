#!/usr/bin/env bash
# Configures (once) and builds the fuzz targets with clang in their own build folder,
# given as the first argument (default build-fuzz of the source tree).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build-fuzz}
if [ ! -f "$BUILD/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DTOVRA_FUZZ=ON -DTOVRA_BUILD_TESTS=OFF
fi
cmake --build "$BUILD" -j "${FUZZ_BUILD_JOBS:-4}"
