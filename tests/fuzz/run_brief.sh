#!/usr/bin/env bash
# Builds the fuzz targets and runs each briefly on its seed corpus: a few seconds per
# target, so that CI stays fast. Fails on the first target that crashes, leaks or hangs.
# New inputs go to a scratch folder, never into the committed corpus.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=${FUZZ_BUILD_DIR:-$HERE/../../build-fuzz}
SECONDS_EACH=${FUZZ_SECONDS:-5}
"$HERE/build.sh" "$BUILD"
BUILD=$(cd "$BUILD" && pwd)
WORK=$(mktemp -d /tmp/tovra-fuzz-brief-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$BUILD/fuzz-artifacts"
failed=0
for target in "$BUILD"/tests/fuzz/fuzz_*; do
  name=$(basename "$target")
  mkdir -p "$WORK/$name"
  if "$target" -max_total_time="$SECONDS_EACH" -runs=2000000 -timeout=30 -rss_limit_mb=2048 \
       -artifact_prefix="$BUILD/fuzz-artifacts/$name-" -print_final_stats=1 \
       "$WORK/$name" "$HERE/corpus/$name" >"$WORK/$name.log" 2>&1; then
    echo "$name: $(grep -m1 'stat::number_of_executed_units' "$WORK/$name.log" | awk '{print $2}') runs, ok"
  else
    echo "$name: FAILED" >&2
    tail -n 60 "$WORK/$name.log" >&2
    failed=1
  fi
done
exit $failed
