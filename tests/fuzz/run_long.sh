#!/usr/bin/env bash
# Runs every fuzz target (or the ones named) for a long time, a few at a time, each on
# a working corpus kept in the build folder across runs (seeded from corpus/).
#   FUZZ_SECONDS  seconds per target (default 3600)
#   FUZZ_JOBS     targets at once (default 4)
# Findings land in <build>/fuzz-artifacts; the summary lists executions and findings.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=${FUZZ_BUILD_DIR:-$HERE/../../build-fuzz}
export FUZZ_SECONDS=${FUZZ_SECONDS:-3600}
JOBS=${FUZZ_JOBS:-4}
"$HERE/build.sh" "$BUILD"
BUILD=$(cd "$BUILD" && pwd)
export BUILD HERE
mkdir -p "$BUILD/fuzz-work" "$BUILD/fuzz-artifacts"

run_one() {
  name=$1
  mkdir -p "$BUILD/fuzz-work/$name"
  "$BUILD/tests/fuzz/$name" -max_total_time="$FUZZ_SECONDS" -timeout=30 -rss_limit_mb=2048 \
    -artifact_prefix="$BUILD/fuzz-artifacts/$name-" -print_final_stats=1 \
    "$BUILD/fuzz-work/$name" "$HERE/corpus/$name" >"$BUILD/fuzz-work/$name.log" 2>&1 || true
}
export -f run_one

if [ $# -gt 0 ]; then targets=("$@"); else
  targets=(); for t in "$BUILD"/tests/fuzz/fuzz_*; do targets+=("$(basename "$t")"); done
fi
printf '%s\n' "${targets[@]}" | xargs -P "$JOBS" -I{} bash -c 'run_one {}'

printf '%-24s %12s %8s %s\n' target executions exec/s findings
for name in "${targets[@]}"; do
  log=$BUILD/fuzz-work/$name.log
  runs=$(grep -m1 'stat::number_of_executed_units' "$log" | awk '{print $2}')
  speed=$(grep -m1 'stat::average_exec_per_sec' "$log" | awk '{print $2}')
  found=$(ls "$BUILD/fuzz-artifacts" | grep -c "^$name-" || true)
  printf '%-24s %12s %8s %s\n' "$name" "${runs:-?}" "${speed:-?}" "$found"
done
