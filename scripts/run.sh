#!/usr/bin/env bash
# Builds tovra-access and runs what it can do so far: publishes this machine's
# firmware-table image (as the launcher does at its start) and prints the
# identity and keys that the client and the launcher derive from it.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVRA_BUILD_TESTS=OFF
cmake --build "$BUILD"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
"$BUILD/src/tools/tovra-sysinfo" --publish "$work/rsmb"
TOVRA_FIRMWARE_IMAGE="$work/rsmb" "$BUILD/src/tools/tovra-sysinfo"
