#!/usr/bin/env bash
# The Debian package on this machine: built with CPack, installed with dpkg -i,
# removed with dpkg -r and purged with dpkg -P, checked after each step. It
# installs for real, so it runs only as root, never over an installed
# tovra-access, and purges whatever it installed at the end. Where systemd is
# not PID 1 the package runs in a network namespace of its own, so its adapter
# vanishes with it; the service start is then not checked.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)

skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root"
for tool in dpkg dpkg-deb cpack ip; do command -v "$tool" >/dev/null || skip "no $tool"; done
if dpkg-query -W -f='${Status}' tovra-access 2>/dev/null | grep -qv "not-installed"; then
  skip "tovra-access is installed on this machine"
fi
for path in /opt/tovra-access /etc/tovra-access /var/lib/tovra-access; do
  [ ! -e "$path" ] || skip "$path exists"
done

work=$(mktemp -d /tmp/tovra-pkg-XXXXXX)
chmod 755 "$work"
ns=tovra-pkg-$$-$RANDOM
systemd_runs=false
[ -d /run/systemd/system ] && systemd_runs=true
in_ns=()
client_pid=
export TOVRA_PASSWD=$work/passwd   # the purge removes the fixture user's data only

cleanup() {
  [ -z "$client_pid" ] || kill "$client_pid" 2>/dev/null || true
  if dpkg-query -W -f='${Status}' tovra-access 2>/dev/null | grep -qv "not-installed"; then
    "${in_ns[@]}" dpkg -P tovra-access >/dev/null 2>&1 || echo "cleanup: dpkg -P failed" >&2
  fi
  [ ${#in_ns[@]} -eq 0 ] || ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
expect_mode() { # path mode owner
  [ -e "$1" ] || fail "$1 missing"
  [ "$(stat -c '%a %U' "$1")" = "$2 $3" ] || fail "$1 is $(stat -c '%a %U' "$1"), not $2 $3"
}
adapter() { "${in_ns[@]}" ip -d link show dev tovra0 2>/dev/null; }

echo "== build the package"
cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVRA_BUILD_TESTS=OFF >/dev/null
cmake --build "$work/build" -j4 >/dev/null
(cd "$work/build" && cpack -G DEB >/dev/null)
deb=$(ls "$work"/build/tovra-access_*.deb)
# Read whole first: grep -q ending early would break the pipe under pipefail.
depends=$(dpkg-deb -f "$deb" Depends)
for dep in openvpn fonts-noto-cjk qt6-translations-l10n; do
  [[ ", $depends," == *", $dep"[\ ,]* ]] || fail "no dependency on $dep: $depends"
done

# A user of the purge: the fixture passwd names only this one.
home=$work/home/pkguser
data=$home/.local/share/HALVANE/tovra/tovra-access
mkdir -p "$data/profiles" "$home/.local/share/other-app"
echo s > "$data/summary.dat"
echo k > "$home/.local/share/other-app/keep"
chown -R 61101:61101 "$home"
echo "pkguser:x:61101:61101::$home:/bin/sh" > "$work/passwd"

if ! $systemd_runs; then
  ip netns add "$ns"
  in_ns=(ip netns exec "$ns")
fi

echo "== dpkg -i"
"${in_ns[@]}" dpkg -i "$deb" >"$work/install.out" 2>&1 || { cat "$work/install.out"; fail "dpkg -i"; }
for f in tovra-access-vpn-launcher instalix-run instalix-restore-adapters; do
  expect_mode "/opt/tovra-access/bin/$f" 755 root
done
expect_mode /opt/tovra-access/lib/libInstalix64.so 644 root
expect_mode /opt/tovra-access/lib/tovra-tap.inf 644 root
expect_mode /etc/tovra-access/tovra-access.conf 644 root
expect_mode /etc/tovra-access/rootcert 755 root
expect_mode /lib/systemd/system/tovra-access-vpn-launcher.service 644 root
expect_mode /lib/systemd/system/tovra-access-adapters.service 644 root
expect_mode /usr/share/applications/tovra-access.desktop 644 root
expect_mode /usr/share/mime/packages/tovra-access.xml 644 root
conf=/etc/tovra-access/tovra-access.conf
grep -qx '\[tovra-access\]' "$conf" || fail "no [tovra-access] section"
for key in LicensePath RootCertDirPath HelpUrl; do grep -q "^$key=." "$conf" || fail "no $key"; done
grep -q "^LicensePath=/opt/tovra-access/share/doc/license.txt$" "$conf" || fail "LicensePath"
expect_mode /opt/tovra-access/share/doc/license.txt 644 root
grep -q "^HelpUrl=file:///opt/tovra-access/share/doc/README.md$" "$conf" || fail "HelpUrl"
expect_mode /opt/tovra-access/share/doc/README.md 644 root
grep -qx "MimeType=application/x-tovra-access-rak;" /usr/share/applications/tovra-access.desktop || fail "desktop MIME type"
grep -q 'glob pattern="\*.rak"' /usr/share/mime/packages/tovra-access.xml || fail "MIME glob"
adapter | grep -q "persist on" || fail "no persistent adapter tovra0"
adapter | grep -q "alias tovra-access" || fail "adapter not named"
grep -qx "HardwareId=tovra-tap" /var/lib/tovra-access/adapters/tovra0 || fail "adapter not recorded"
[ "$(cat /var/lib/tovra-access/launcher.env)" = "TOVRA_TAP_DEVICE=tovra0" ] || fail "launcher setting"
grep -q "CInstalixModule::InstallDevice - leave" /var/log/tovra-access/installer.log || fail "installer log"
for unit in tovra-access-vpn-launcher tovra-access-adapters; do
  [ -L "/etc/systemd/system/multi-user.target.wants/$unit.service" ] || fail "$unit not enabled"
done
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify /lib/systemd/system/tovra-access-vpn-launcher.service \
    /lib/systemd/system/tovra-access-adapters.service >"$work/verify.out" 2>&1 || { cat "$work/verify.out"; fail "units invalid"; }
fi
if $systemd_runs; then
  systemctl is-active --quiet tovra-access-vpn-launcher.service || fail "service not running"
  /usr/bin/python3 - <<'PY' || fail "service does not answer"
import socket
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(30)
s.connect("/run/tovra-access-vpn-launcher/brenmoor.tovra.tovra-duvuva.pipe_ctl")
s.sendall(bytes(2256))
got = b""
while len(got) < 1028:
    part = s.recv(1028 - len(got))
    if not part:
        break
    got += part
assert len(got) == 1028, len(got)
PY
else
  echo "systemd is not PID 1 here: the service start is not checked"
fi

echo "== a running client stops the removal with its message"
client=/opt/tovra-access/bin/tovra-duvuva
[ ! -e "$client" ] || mv "$client" "$work/tovra-duvuva.packaged"
cp /bin/sleep "$client"
"$client" 300 &
client_pid=$!
sleep 0.2
if "${in_ns[@]}" dpkg -r tovra-access >"$work/remove.out" 2>&1; then fail "removed while the client runs"; fi
grep -q "the tovra-access client is running" "$work/remove.out" || { cat "$work/remove.out"; fail "no message"; }
kill "$client_pid"; wait "$client_pid" 2>/dev/null || true; client_pid=
rm -f "$client"
[ ! -e "$work/tovra-duvuva.packaged" ] || mv "$work/tovra-duvuva.packaged" "$client"
adapter | grep -q "persist on" || fail "adapter lost by the refused removal"

echo "== dpkg -r"
"${in_ns[@]}" dpkg -r tovra-access >"$work/remove.out" 2>&1 || { cat "$work/remove.out"; fail "dpkg -r"; }
[ ! -e /opt/tovra-access ] || fail "/opt/tovra-access left: $(find /opt/tovra-access)"
! adapter >/dev/null || fail "adapter left"
[ ! -e /var/lib/tovra-access/adapters/tovra0 ] || fail "adapter record left"
[ ! -e /var/lib/tovra-access/launcher.env ] || fail "launcher setting left"
[ -e "$conf" ] || fail "settings removed before the purge"
[ ! -e /lib/systemd/system/tovra-access-vpn-launcher.service ] || fail "unit left"
[ -e "$data/summary.dat" ] || fail "user data removed before the purge"

echo "== dpkg -P"
"${in_ns[@]}" dpkg -P tovra-access >"$work/purge.out" 2>&1 || { cat "$work/purge.out"; fail "dpkg -P"; }
[ ! -e "$home/.local/share/HALVANE" ] || fail "user data left"
[ -e "$home/.local/share/other-app/keep" ] || fail "another program's data removed"
for path in /etc/tovra-access /var/lib/tovra-access /var/log/tovra-access \
  /etc/systemd/system/multi-user.target.wants/tovra-access-vpn-launcher.service \
  /etc/systemd/system/multi-user.target.wants/tovra-access-adapters.service; do
  [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path left after the purge"
done
dpkg-query -W -f='${Status}' tovra-access 2>/dev/null | grep -qv "not-installed" && fail "package still known"
echo "package ok"
