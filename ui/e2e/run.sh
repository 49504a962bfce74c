#!/usr/bin/env bash
# The browser tests of the page, for ctest: skipped (exit 77) with a message where there is
# no chromium to drive; under CI=true, where scripts/setup.sh installs it, that fails.
set -euo pipefail
cd "$(dirname "$0")/.."
# The same search as the tests' own (e2e/launcher.mjs).
chromium=$(node -e 'import("./e2e/launcher.mjs").then((m) => process.stdout.write(m.findChromium() ?? ""))')
if [ -z "$chromium" ]; then
  why="chromium is not installed (scripts/setup.sh installs it from Debian); the page's browser tests did not run."
  case "${CI:-}" in
    "" | 0 | false)
      echo "SKIPPED: $why"
      exit 77
      ;;
    *)
      echo "FAILED under CI=true, where every part must be installed: $why"
      exit 1
      ;;
  esac
fi
exec npx playwright test "$@"
