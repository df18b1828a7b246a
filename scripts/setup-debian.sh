#!/usr/bin/env bash
# Installs what the build, the tools and the tests need on a Debian 12 machine (run as root).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends \
  build-essential cmake ninja-build pkg-config \
  libssl-dev openssl libgtest-dev googletest \
  iproute2 iputils-ping procps traceroute python3 util-linux ca-certificates \
  openvpn libsystemd-dev libmnl-dev isc-dhcp-client \
  qt6-base-dev fonts-noto-cjk xvfb xauth x11-utils libxtst6 \
  clang libclang-rt-14-dev \
  systemd init-system-helpers \
  qt6-translations-l10n \
  ibus ibus-anthy dbus-daemon \
  gdb strace
# The system test's container (tests/system): without recommends, since libnss-mymachines
# would change this machine's nsswitch.conf.
apt-get install -y --no-install-recommends systemd-container mmdebstrap
