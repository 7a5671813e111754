#!/usr/bin/env bash
# Cross-builds VelkaroAgent.exe for 64-bit Windows: installs the tools, builds
# the Windows libraries once (later runs find them cached), then configures
# build/windows with the mingw-w64 toolchain and builds the agent and its test
# suite (ctest in build/windows runs it under Wine). The last line printed is
# the executable's absolute path.
#   VK_WIN_BUILD_TYPE  CMake build type (default Release)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

bash scripts/setup.sh
bash scripts/setup-windows.sh
bash scripts/build-windows-deps.sh

source "$(dirname "${BASH_SOURCE[0]}")/ccache-launcher.sh"

build=$here/build/windows
cmake -S . -B "$build" -G Ninja -Wno-dev \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE="${VK_WIN_BUILD_TYPE:-Release}" \
  -DVK_BUILD_BENCH=OFF -DVK_BUILD_TESTS=ON \
  "${launcher[@]}" >/dev/null
# The machines this runs on have two cores.
ninja -C "$build" -j2

exe=$build/VelkaroAgent.exe
[ -f "$exe" ] || { echo "no $exe after the build" >&2; exit 1; }
echo "$exe"
