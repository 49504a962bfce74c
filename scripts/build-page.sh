#!/usr/bin/env bash
# Builds the page (ui/ -> ui/dist) for the C++ build, which embeds the files. Installs ui/'s
# npm packages from the lock file first when they are missing or the lock file changed.
#   scripts/build-page.sh STAMP
set -euo pipefail
stamp=${1:?usage: build-page.sh STAMP}
cd "$(dirname "$0")/../ui"
source ../scripts/node-check.sh
require_node
install_npm_packages .
npm run --silent build
# Beside the page, not in it (the embedding skips dot files): for the package's copyright file.
node ../scripts/page-licenses.mjs . >dist/.licenses.txt
touch "$stamp"
