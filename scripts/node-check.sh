# Shared by setup.sh and build-page.sh (sourced).

# Vite 7 and Playwright need Node.js 20.19 or newer.
require_node() {
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    echo "Hace falta Node.js 20.19 o posterior con npm para compilar la interfaz (no se encontró node o npm)." >&2
    return 1
  fi
  local v major minor
  v=$(node -p 'process.versions.node')
  major=${v%%.*}
  minor=${v#*.}
  minor=${minor%%.*}
  if [ "$major" -lt 20 ] || { [ "$major" -eq 20 ] && [ "$minor" -lt 19 ]; }; then
    echo "Hace falta Node.js 20.19 o posterior para compilar la interfaz (Vite 7, Playwright); este equipo tiene Node.js $v." >&2
    echo "Instala Node.js 20.19+ o 22 (por ejemplo el paquete nodejs de NodeSource o de Debian 13) y vuelve a ejecutar scripts/setup.sh." >&2
    return 1
  fi
}

# npm packages of DIR from its lock file, again only when the lock file changed. With
# "source-only" neither optional packages nor install scripts (node-llama-cpp, which only
# carries llama.cpp's source: its GPU builds and postinstall are not wanted; wrong for ui/,
# whose Rollup, esbuild and Tailwind engine ship their native parts as optional packages).
install_npm_packages() {
  local dir=$1 omit=${2:-}
  local stamp="$dir/node_modules/.lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$dir/package-lock.json" "$stamp"; then
    echo "Instalando paquetes npm de $dir"
    local flags=(--no-audit --no-fund --loglevel=error)
    [ "$omit" = "source-only" ] && flags+=(--omit=optional --ignore-scripts)
    (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci "${flags[@]}")
    cp "$dir/package-lock.json" "$stamp"
  fi
}
