#!/usr/bin/env bash
# Runs a command and fails if it changed anything in the user's home or XDG folders: every
# test must work in folders of its own. The project's own tree (and any build folder given
# with --except) is left out, for a clone inside the home.
#   scripts/home-unchanged.sh [--except DIR]... -- COMMAND [ARG...]
set -uo pipefail
cd "$(dirname "$0")/.."
except=("$PWD")
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  [ "$1" = --except ] && except+=("$(realpath -m "$2")") && shift
  shift
done
shift

places=()
for dir in "${HOME:-}" "${XDG_CONFIG_HOME:-}" "${XDG_DATA_HOME:-}" "${XDG_CACHE_HOME:-}" "${XDG_STATE_HOME:-}"; do
  [ -n "$dir" ] && [ -d "$dir" ] && places+=("$(realpath "$dir")")
done

# Every entry with its type, size and modification time: a file written, or one made and
# removed again (its folder's time), shows.
listing() {
  local prune=()
  for dir in "${except[@]}"; do prune+=(-path "$dir" -prune -o); done
  [ ${#places[@]} -gt 0 ] || return 0
  find "${places[@]}" -xdev "${prune[@]}" -printf '%p\t%y\t%s\t%T@\n' 2>/dev/null | LC_ALL=C sort -u
}

before=$(mktemp)
after=$(mktemp)
trap 'rm -f "$before" "$after"' EXIT
listing >"$before"
"$@"
status=$?
listing >"$after"
if ! cmp -s "$before" "$after"; then
  echo "The run changed the home folder (${places[*]}); no test may touch it:" >&2
  diff "$before" "$after" | grep '^[<>]' | head -40 >&2
  exit 1
fi
exit "$status"
