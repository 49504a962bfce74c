#!/usr/bin/env bash
# Fails when a file is not formatted as `make format` would leave it: clang-format for the
# C++ tree, Prettier for ui/. Lists the files and says how to fix them. The check also runs
# ESLint on ui/ (its import boundaries among the rules), which formatting cannot fix.
#   scripts/check-style.sh          check
#   scripts/check-style.sh --fix    format in place
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
[ "${1:-}" = "--fix" ] && fix=1

mapfile -t cxx < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h' | while read -r f; do [ -f "$f" ] && echo "$f"; done)
status=0
if [ "$fix" -eq 1 ]; then
  clang-format -i "${cxx[@]}"
else
  bad=()
  for f in "${cxx[@]}"; do
    clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
  done
  if [ ${#bad[@]} -gt 0 ]; then
    echo "Sin formato (clang-format): ${bad[*]}" >&2
    status=1
  fi
fi

if [ "$fix" -eq 1 ]; then
  (cd ui && npx --no-install prettier --write --log-level warn .)
else
  (cd ui && npx --no-install prettier --check --log-level warn .) || { echo "Sin formato (Prettier) en ui/" >&2; status=1; }
fi

[ "$status" -eq 0 ] || echo "Arréglalo con: make format" >&2

if [ "$fix" -eq 0 ]; then
  (cd ui && npx --no-install eslint --max-warnings 0 .) || { echo "ESLint encontró problemas en ui/ (cd ui && npm run lint)" >&2; status=1; }
fi
exit "$status"
