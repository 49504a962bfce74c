#!/usr/bin/env bash
# Installs what a fresh Debian 12 or Ubuntu machine lacks to build, test and run Tesmira:
# system packages through apt, npm packages from their lock files. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -r /etc/os-release ] || ! grep -qiE '^(ID|ID_LIKE)=.*(debian|ubuntu)' /etc/os-release; then
  echo "Tesmira se instala con este script solo en Debian 12 o Ubuntu." >&2
  echo "En otro sistema instala a mano: CMake, g++ 12, SQLite, libcurl, nlohmann-json, cpp-httplib," >&2
  echo "GoogleTest, Google Benchmark, GTK 3, WebKitGTK 4.1, glslc, las cabeceras de Vulkan, Node.js 20 y npm." >&2
  exit 1
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then SUDO="sudo"; else
    echo "Hace falta ser root o tener sudo para instalar paquetes del sistema." >&2
    exit 1
  fi
fi

# glslc, libvulkan-dev and spirv-headers build llama.cpp's Vulkan backend; Mesa's software
# Vulkan driver (mesa-vulkan-drivers) is the device its tests run on.
required=(build-essential cmake pkg-config git curl ca-certificates
  libsqlite3-dev libcurl4-openssl-dev nlohmann-json3-dev uuid-dev libzip-dev
  libcpp-httplib-dev libssl-dev openssl zlib1g-dev libbrotli-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth xdg-utils
  dpkg-dev file desktop-file-utils appstream librsvg2-bin clang-format lintian dbus-daemon
  glslc libvulkan-dev spirv-headers mesa-vulkan-drivers)
# Browser tests of the page; a machine without them still builds and runs the app.
optional=(chromium)

missing=()
for p in "${required[@]}" "${optional[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "Instalando paquetes del sistema: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  if ! $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
    # Retry without the optional ones (Ubuntu ships chromium only as a snap).
    req_missing=()
    for p in "${missing[@]}"; do
      [[ " ${optional[*]} " == *" $p "* ]] || req_missing+=("$p")
    done
    $SUDO apt-get install -y -qq --no-install-recommends "${req_missing[@]}"
  fi
fi

# npm packages, pinned by lock files; reinstalled only when a lock file changes.
source scripts/node-check.sh
require_node
install_npm_packages tools/llama-source source-only
install_npm_packages ui
install_npm_packages tests/openai

if ! command -v chromium >/dev/null; then
  echo "Aviso: no hay chromium; las pruebas de la interfaz en el navegador se saltarán." >&2
fi
