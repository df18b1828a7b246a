#!/usr/bin/env bash
# Builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build-test}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOVRA_SANITIZE=ON
cmake --build "$BUILD"
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)"
# The fuzz targets, briefly each on its seed corpus (clang, own build folder).
FUZZ_BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz} tests/fuzz/run_brief.sh
