#!/usr/bin/env bash
# libInstalix64.so exports exactly the specified entries, and the runner calls them.
set -euo pipefail
build=$1
lib=$build/src/installer/libInstalix64.so
run=$build/src/installer/instalix-run
export ASAN_OPTIONS=detect_leaks=0

expected="CheckMultiExec
CheckQelExec
DebugEntryPointW
InstallDevice
RemoveRakAll
RunCheckMultiExecW
RunInstallDeviceW
RunRemoveRakAllW
RunShowHelpW
RunUninstallDeviceW
ShowHelp
UninstallDevice"
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
if [ "$actual" != "$expected" ]; then
  echo "exports differ:"; diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi

# Every export is reachable by name; a missing one is a clear error.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TOVRA_INSTALL_LOCK=$work/lock
"$run" "$lib,DebugEntryPointW"
if "$run" "$lib,NoSuchEntry" 2>"$work/err"; then echo "unknown entry accepted"; exit 1; fi
grep -q "no entry NoSuchEntry" "$work/err"
# Malformed action data: the rundll32 form fails with E_INVALIDARG.
if "$run" "$lib,RunCheckMultiExecW" 'x' 2>"$work/err"; then echo "bad action data accepted"; exit 1; fi
grep -q "The parameter is incorrect. (0x80070057)" "$work/err"
grep -q "failed (0x80070057)" "$work/err"
echo "exports and runner ok"
