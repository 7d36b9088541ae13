#!/usr/bin/env bash
# Shared set-up of run.sh and test.sh: install what is missing, then configure and build into build/.
# Arguments name the CMake targets to build (run.sh: only the console); none builds everything.
set -euo pipefail

# The one list of Debian packages Korvel needs to build, run and test.
KORV_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libsqlite3-dev nlohmann-json3-dev libyaml-cpp-dev libcurl4-openssl-dev
  libboost-dev libvips-dev libvips-tools libzip-dev libhowardhinnant-date-dev tzdata libssl-dev
  libcli11-dev libgtest-dev libgmock-dev libbenchmark-dev libutf8proc-dev
  chromium ffmpeg openssl
)

korv_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

korv_install_missing() {
  local missing=()
  local pkg
  for pkg in "${KORV_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing missing packages: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}"
}

# The console page (web-ui, Vue and Vite from the npm registry) is built into
# resources/web-ui/dist, which the CMake build copies beside the executable. Node.js comes from
# Debian when the machine has none; packages are installed again when the lock file is newer
# than node_modules, and the page is built again when a source is newer than the built page.
korv_build_page() {
  local web="$korv_root/web-ui"
  local dist="$korv_root/resources/web-ui/dist"
  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    echo "Installing Node.js"
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq nodejs npm
  fi
  if [ ! -d "$web/node_modules" ] || [ "$web/package-lock.json" -nt "$web/node_modules" ]; then
    (cd "$web" && npm ci --no-audit --no-fund)
    touch "$web/node_modules"
  fi
  if [ ! -f "$dist/index.html" ] || [ -n "$(find "$web/src" "$web/index.html" "$web/package-lock.json" \
      "$web/vite.config.ts" "$web/tsconfig.json" -newer "$dist/index.html" -print -quit)" ]; then
    (cd "$web" && npm run build)
  fi
}

korv_build() {
  cd "$korv_root"
  if [ ! -f build/build.ninja ]; then
    cmake -S . -B build -G Ninja
  fi
  if [ $# -gt 0 ]; then
    cmake --build build --parallel "${KORV_JOBS:-$(nproc)}" --target "$@"
  else
    cmake --build build --parallel "${KORV_JOBS:-$(nproc)}"
  fi
}

korv_install_missing
korv_build_page
korv_build "$@"
