#!/usr/bin/env bash
# Fuzzes the server's input handling with libFuzzer: builds the "fuzz" preset (clang with ASan and
# UBSan) and runs every harness of fuzz/ for FUZZ_SECONDS (default 180) each, one after the other.
#
# Each harness starts from its committed corpus in fuzz/corpus/<harness>/ and keeps what it finds
# new in build/fuzz/corpus/<harness>/ (not committed). A finding stops that harness and leaves the
# input in build/fuzz/findings/; add it to fuzz/corpus/<harness>/ together with the fix, so that
# `make test` replays it from then on. `devtools/fuzz.sh --merge` instead folds the new inputs that
# add coverage into the committed corpus (libFuzzer's -merge=1 keeps it small).
#
# Usage: devtools/fuzz.sh [--merge] [harness ...]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

seconds="${FUZZ_SECONDS:-180}"
merge=0
if [ "${1:-}" = "--merge" ]; then
  merge=1
  shift
fi

if [ ! -f build/fuzz/build.ninja ]; then
  cmake --preset fuzz >/dev/null
fi
cmake --build --preset fuzz -- -j"$(nproc)"

harnesses=("$@")
if [ "${#harnesses[@]}" -eq 0 ]; then
  for binary in build/fuzz/fuzz/*_fuzz; do
    name="$(basename "$binary")"
    harnesses+=("${name%_fuzz}")
  done
fi

mkdir -p build/fuzz/findings
status=0
for name in "${harnesses[@]}"; do
  binary="build/fuzz/fuzz/${name}_fuzz"
  committed="fuzz/corpus/$name"
  found="build/fuzz/corpus/$name"
  mkdir -p "$committed" "$found"
  if [ "$merge" -eq 1 ]; then
    "$binary" -merge=1 "$committed" "$found" 2>&1 | grep -E '^MERGE-OUTER: [0-9]+ new files' || true
    continue
  fi
  log="build/fuzz/$name.log"
  printf '%-20s ' "$name"
  # -rss_limit_mb: the JSON harness parses inputs of up to a megabyte through sanitizers.
  if "$binary" -max_total_time="$seconds" -max_len=1048576 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="build/fuzz/findings/${name}-" "$found" "$committed" >"$log" 2>&1; then
    runs="$(grep -E '^stat::number_of_executed_units:' "$log" | awk '{print $2}')"
    printf '%s Ausführungen in %s s, kein Fund\n' "${runs:-?}" "$seconds"
  else
    status=1
    printf 'FUND, siehe %s und build/fuzz/findings/\n' "$log"
  fi
done
exit "$status"
