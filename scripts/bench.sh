#!/usr/bin/env bash
# Runs every benchmark: the programs built into BUILD/bench/ and the page's scripts in bench/.
# Each one is announced with what it measures (the first sentence of its source's comment) and
# ends with the time it took (README.md gives the whole run's time).
#   scripts/bench.sh [BUILD]
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

# What to run: a program of BUILD/bench or a script of bench/, and the source that says what
# it measures.
jobs=()
sources=()
for program in "$build"/bench/bench_*; do
  [ -x "$program" ] || continue
  name=$(basename "$program")
  # Started by bench/page.mjs with the store it prepares.
  [ "$name" = bench_page_window ] && continue
  jobs+=("$program")
  sources+=("bench/${name#bench_}.cpp")
done
# The page's scripts: bench/NAME.mjs, or bench/NAME/NAME.mjs beside its helpers.
for script in bench/*.mjs bench/*/*.mjs; do
  [ -f "$script" ] || continue
  dir=$(dirname "$script")
  [ "$dir" = bench ] || [ "$(basename "$script" .mjs)" = "$(basename "$dir")" ] || continue
  jobs+=("$script")
  sources+=("$script")
done

# The first sentence of a source's first comment block.
first_sentence() {
  awk '/^\/\/ / { sub(/^\/\/ */, ""); text = text (text ? " " : "") $0; found = 1; next }
       found { exit }
       END { n = index(text, ". "); print (n ? substr(text, 1, n) : text) }' "$1" 2>/dev/null
}

failed=()
started=$SECONDS
for i in "${!jobs[@]}"; do
  job=${jobs[$i]}
  what=$(first_sentence "${sources[$i]}")
  echo "== [$((i + 1))/${#jobs[@]}] $job"
  [ -n "$what" ] && fold -s -w 92 <<<"$what" | sed 's/^/   /'
  t0=$SECONDS
  if [[ $job == *.mjs ]]; then
    node "$job" "$build" || failed+=("$job")
  else
    "$job" || failed+=("$job")
  fi
  echo "-- $((SECONDS - t0)) s (all so far: $(((SECONDS - started) / 60)) min $(((SECONDS - started) % 60)) s)"
  echo
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "Benchmarks that failed: ${failed[*]}" >&2
  exit 1
fi
