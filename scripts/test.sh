#!/usr/bin/env bash
# Builds and runs every test: a normal build, one under AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrency tests under ThreadSanitizer, the
# fuzz targets for a short time, and the Windows build: its own suite under
# Wine, and VelkaroAgent.exe driven end to end from the normal build's tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

# Compiles that an earlier run made are taken from ccache's folder outside
# the clone, so a fresh clone of a known tree builds in minutes.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
  # Paths inside the clone count from its root, so a clone elsewhere hits too.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
fi

build() {  # build DIR [cmake args...]
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -Wno-dev "${launcher[@]}" "$@" >/dev/null
  ninja -C "$dir"
}

build build/asan -DVK_SANITIZE=address,undefined -DVK_BUILD_BENCH=OFF
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j2 -LE browser)

build build/tsan -DVK_SANITIZE=thread -DVK_BUILD_BENCH=OFF
# ThreadSanitizer cannot map its shadow memory under the kernel's widest
# address randomisation; setarch -R runs the tests without it.
(cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  setarch "$(uname -m)" -R ctest --output-on-failure -j2 -L concurrency -LE browser)

# Every fuzz target for a short time: one that no longer builds, or crashes
# at once, fails the run. Longer runs: bash scripts/fuzz.sh 600.
bash scripts/fuzz.sh 20

bash scripts/build-windows.sh
exe=$PWD/build/windows/VelkaroAgent.exe
source scripts/wine-session.sh
wine_session_start
trap wine_session_end EXIT
(cd build/windows && ctest --output-on-failure -j2 -L windows)

build build -DVK_WINDOWS_AGENT_EXE="$exe"
(cd build && ctest --output-on-failure -j2)
