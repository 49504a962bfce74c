#!/usr/bin/env bash
# Runs every benchmark: the programs built into BUILD/bench/ and the page's scripts in bench/.
#   scripts/bench.sh [BUILD]
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
failed=()
run() {
  echo "== $*"
  "$@" || failed+=("$1")
  echo
}
for program in "$build"/bench/bench_*; do
  [ -x "$program" ] || continue
  # Started by bench/page.mjs with the store it prepares.
  [ "$(basename "$program")" = bench_page_window ] && continue
  run "$program"
done
# The page's scripts: bench/NAME.mjs, or bench/NAME/NAME.mjs beside its helpers.
for script in bench/*.mjs bench/*/*.mjs; do
  [ -f "$script" ] || continue
  dir=$(dirname "$script")
  [ "$dir" = bench ] || [ "$(basename "$script" .mjs)" = "$(basename "$dir")" ] || continue
  run node "$script" "$build"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "Benchmarks that failed: ${failed[*]}" >&2
  exit 1
fi
