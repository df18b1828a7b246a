#!/usr/bin/env bash
# Builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test; the fuzz targets
# run briefly each on their seed corpus first (clang, own build folder).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build-test}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOVRA_SANITIZE=ON
cmake --build "$BUILD"
FUZZ_BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz} tests/fuzz/run_brief.sh
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)"
