#!/usr/bin/env bash
# Builds tovra-access and runs what it can do so far, as root: publishes this
# machine's firmware-table image and prints the identity and keys that the client
# and the launcher derive from it; then brings up a test site in network
# namespaces (OpenVPN server, broker, tovra-box, the real launcher service) and
# makes one real VPN connection through it with the engine, printing each step; then
# the windowed client connects through it as an ordinary user (on a desktop its window
# opens; without a display it runs under Xvfb and leaves screenshots in the build folder).
# Ctrl-C at any moment takes everything down again.
set -euo pipefail
cd "$(dirname "$0")/.."
# Checked first: a build is long to wait for only to be told this.
if [ "$(id -u)" -ne 0 ]; then
    echo "run.sh: needs root (network namespaces, a real OpenVPN): sudo bash scripts/run.sh" >&2
    exit 1
fi
BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The programs of the demo only (the test programs are the test command's).
cmake --build "$BUILD" --parallel "$(nproc)" --target tovra-sysinfo tovra-connect \
    tovra-access-vpn-launcher tovra-duvuva tovra-client-driver

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
"$BUILD/src/tools/tovra-sysinfo" --publish "$work/rsmb"
TOVRA_FIRMWARE_IMAGE="$work/rsmb" "$BUILD/src/tools/tovra-sysinfo"
echo
/usr/bin/python3 tests/lab/demo.py --build-dir "$BUILD"
