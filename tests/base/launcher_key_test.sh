#!/bin/bash
# The client runs as a user, the launcher as root: both must derive the same
# machine key and launcher key from the published firmware image.
# $1: the build folder. Exit 77: skipped (needs root to switch users).
set -u

BUILD=${1:?build folder}
TOOL_BUILT="$BUILD/src/tools/tovra-sysinfo"
STORE_KEY="TestStoreKey/0123456789abcdefXYZ"
# UUID bytes 00 11 .. FF under SMBIOS 3.2: the first three fields byte-swapped.
UUID_TEXT="33221100-5544-7766-8899-AABBCCDDEEFF"

if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: needs root"
    exit 77
fi
if [ ! -x "$TOOL_BUILT" ]; then
    echo "FAIL: $TOOL_BUILT not built"
    exit 1
fi

WORK=$(mktemp -d /tmp/tovra-launcher-key.XXXXXX) || exit 1
trap 'rm -rf "$WORK"' EXIT
chmod 0755 "$WORK"
# The unprivileged user may not reach the build folder; give it its own copy.
TOOL="$WORK/tovra-sysinfo"
cp "$TOOL_BUILT" "$TOOL" && chmod 0755 "$TOOL" || exit 1
printf '[tovra-access]\nStoreKey=%s\n' "$STORE_KEY" >"$WORK/tovra-access.conf"
echo 0123456789abcdef0123456789abcdef >"$WORK/machine-id"
chmod 0644 "$WORK/tovra-access.conf" "$WORK/machine-id"

FAILS=0
fail() {
    echo "FAIL: $*"
    FAILS=$((FAILS + 1))
}

# Two firmware table folders as the kernel exposes them; b differs in its UUID.
/usr/bin/python3 - "$WORK" <<'EOF' || exit 1
import os, struct, sys

def structure(stype, body, strings):
    s = bytes([stype, 4 + len(body)]) + struct.pack("<H", 0x0100) + body
    if not strings:
        return s + b"\0\0"
    return s + b"".join(t.encode() + b"\0" for t in strings) + b"\0"

def tables(folder, uuid):
    os.makedirs(folder)
    entry = bytearray(24)
    entry[0:5] = b"_SM3_"
    entry[6], entry[7], entry[8], entry[9], entry[10] = 24, 3, 2, 0, 1
    system = bytes([1, 0, 0, 2]) + uuid + bytes(3)  # manufacturer 1, serial 2, then the UUID
    dmi = (structure(0, bytes([1] * 20), ["Firmware Vendor", "1.02"])
           + structure(1, system, ["ACME", "SN-0042"])
           + structure(127, b"", []))
    with open(os.path.join(folder, "smbios_entry_point"), "wb") as f:
        f.write(entry)
    with open(os.path.join(folder, "DMI"), "wb") as f:
        f.write(dmi)

work = sys.argv[1]
uuid = bytes.fromhex("00112233445566778899AABBCCDDEEFF")
tables(os.path.join(work, "a"), uuid)
tables(os.path.join(work, "b"), uuid[:15] + b"\x00")
EOF

for t in a b; do
    if ! "$TOOL" --publish "$WORK/$t" "$WORK/image-$t"; then
        fail "publishing image $t"
    fi
done
[ "$(stat -c %a "$WORK/image-a" 2>/dev/null)" = 644 ] || fail "image is not world-readable (0644)"

# as_root|as_user IMAGE [CONFIG]: the tool's output
as_root() {
    env TOVRA_FIRMWARE_IMAGE="$1" TOVRA_CONFIG="${2:-$WORK/tovra-access.conf}" \
        TOVRA_MACHINE_ID="$WORK/machine-id" "$TOOL" 2>&1
}
as_user() {
    setpriv --reuid=65534 --regid=65534 --clear-groups \
        env TOVRA_FIRMWARE_IMAGE="$1" TOVRA_CONFIG="${2:-$WORK/tovra-access.conf}" \
        TOVRA_MACHINE_ID="$WORK/machine-id" "$TOOL" 2>&1
}
field() { sed -n "s/^$1: //p"; }

ROOT_OUT=$(as_root "$WORK/image-a") || fail "tool as root: $ROOT_OUT"
USER_OUT=$(as_user "$WORK/image-a") || fail "tool as user: $USER_OUT"
ROOT_KEY=$(field launcher-key <<<"$ROOT_OUT")
USER_KEY=$(field launcher-key <<<"$USER_OUT")
[[ $ROOT_KEY =~ ^[0-9a-f]{64}$ ]] || fail "no launcher key as root: $ROOT_OUT"
[ "$ROOT_KEY" = "$USER_KEY" ] || fail "launcher keys differ: root $ROOT_KEY, user $USER_KEY"
[ "$(field machine-key <<<"$ROOT_OUT")" = "$(field machine-key <<<"$USER_OUT")" ] || fail "machine keys differ"
[ "$(field machine-id <<<"$ROOT_OUT")" = "$UUID_TEXT" ] || fail "machine id: $(field machine-id <<<"$ROOT_OUT")"

# The machine key and the launcher key recomputed outside the program.
MACHINE_KEY=$(field machine-key <<<"$ROOT_OUT")
EXPECTED=$(printf '%s%s' "$UUID_TEXT" "$STORE_KEY" | openssl dgst -sha256 -r | cut -d' ' -f1)
[ "$MACHINE_KEY" = "$EXPECTED" ] || fail "machine key $MACHINE_KEY, expected $EXPECTED"
EXPECTED=$(/usr/bin/python3 -c 'import hashlib, socket, sys
print(hashlib.sha256(bytes.fromhex(sys.argv[1]) + socket.gethostname().encode()).hexdigest())' "$MACHINE_KEY")
[ "$ROOT_KEY" = "$EXPECTED" ] || fail "launcher key $ROOT_KEY, expected $EXPECTED"

# Another UUID, another key, on both sides alike.
ROOT_B=$(as_root "$WORK/image-b" | field launcher-key)
USER_B=$(as_user "$WORK/image-b" | field launcher-key)
[ -n "$ROOT_B" ] && [ "$ROOT_B" != "$ROOT_KEY" ] || fail "launcher key unchanged by another UUID"
[ "$ROOT_B" = "$USER_B" ] || fail "launcher keys differ for image b"

# Without a config file both sides use the built-in store key.
ROOT_D=$(as_root "$WORK/image-a" "$WORK/absent.conf" | field launcher-key)
USER_D=$(as_user "$WORK/image-a" "$WORK/absent.conf" | field launcher-key)
[ -n "$ROOT_D" ] && [ "$ROOT_D" = "$USER_D" ] || fail "default store key: root $ROOT_D, user $USER_D"
[ "$ROOT_D" != "$ROOT_KEY" ] || fail "configured store key not used"

# No image, or one the user cannot read: a clear failure, never another identity.
cp "$WORK/image-a" "$WORK/image-private" && chmod 0600 "$WORK/image-private"
for image in "$WORK/absent-image" "$WORK/image-private"; do
    if OUT=$(as_user "$image"); then
        fail "user succeeded without a readable image ($image): $OUT"
    elif ! grep -q '^0xff: GetSystemFirmwareTable failed' <<<"$OUT"; then
        fail "unexpected failure text: $OUT"
    fi
done

# An empty table (no firmware tables on the machine) falls back alike on both sides.
"$TOOL" --publish "$WORK/no-tables" "$WORK/image-empty" || fail "publishing empty image"
ROOT_E=$(as_root "$WORK/image-empty")
USER_E=$(as_user "$WORK/image-empty")
[ "$(field machine-id <<<"$ROOT_E")" = "(fallback)" ] || fail "empty image: $ROOT_E"
[ -n "$(field launcher-key <<<"$ROOT_E")" ] &&
    [ "$(field launcher-key <<<"$ROOT_E")" = "$(field launcher-key <<<"$USER_E")" ] ||
    fail "fallback keys differ: $ROOT_E / $USER_E"

if [ "$FAILS" -ne 0 ]; then
    echo "$FAILS check(s) failed"
    exit 1
fi
echo "launcher key checks passed"
