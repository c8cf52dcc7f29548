#!/usr/bin/env bash
# Installs what the build and the tests need, once: Debian packages (apt-get, as root or through
# sudo) and the page's npm packages (npm ci). Safe to run again: it installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates python3 openssl
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-gtk3-dev libnotify-dev
  libcurl4-openssl-dev nlohmann-json3-dev libbrotli-dev brotli libsodium-dev libarchive-dev libidn2-dev
  libpng-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang-19 libclang-rt-19-dev llvm-19
  xvfb xauth xdotool x11-xserver-utils weston python3-gi dbus dbus-x11 minisign haskell-status-notifier-item-utils imagemagick
  lintian desktop-file-utils appstream xdg-utils
)
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
  fi
  "${sudo[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The page's packages, from the committed lock file; again only when the lock changed.
stamp=frontend/node_modules/.vonu-lock-stamp
if [ ! -f "$stamp" ] || ! cmp -s frontend/package-lock.json "$stamp"; then
  (cd frontend && npm ci --no-audit --no-fund)
  cp frontend/package-lock.json "$stamp"
fi
