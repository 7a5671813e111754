#!/usr/bin/env bash
# Installs everything the agent, its tests and its benchmarks need on Debian 12.
# Safe to run again: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  # The test and Windows builds reuse earlier compiles through it (cache outside the clone).
  ccache
  libboost-dev libssl-dev ca-certificates openssl
  libre2-dev nlohmann-json3-dev libfmt-dev
  libturbojpeg0-dev libjpeg-dev libswscale-dev libpng-dev
  libxcb1-dev libxcb-shm0-dev libx11-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb x11-apps x11-utils imagemagick
  libnotify-bin pci.ids xdg-utils
  chromium
  # a monospaced font that draws Vietnamese, for the control page's command
  # and journal lines (fonts-liberation, which chromium recommends, has none)
  fonts-noto-mono
  procps util-linux
  # system_info's zone tests and the screenshot benchmark's reference pipeline
  tzdata libstb-dev
  # resident mode tests: a desktop launcher (gio) and chattr
  libglib2.0-bin e2fsprogs
  # the fuzz targets: clang's libFuzzer and sanitizer runtimes
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

command -v npm >/dev/null || missing+=(nodejs npm)

if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The control page's browser tests drive Debian's chromium through playwright-core;
# playwright never downloads a browser of its own here.
here=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$here/tests/browser/package.json" ] && { [ ! -d "$here/tests/browser/node_modules/playwright-core" ] ||
  [ ! -d "$here/tests/browser/node_modules/axe-core" ]; }; then
  (cd "$here/tests/browser" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-audit --no-fund --silent)
fi
