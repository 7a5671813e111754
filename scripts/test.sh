#!/usr/bin/env bash
# Builds and runs every test: a normal build, one under AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrency tests under ThreadSanitizer, the
# fuzz targets for a short time, and the Windows build, signed with a throwaway
# certificate: its own suite under Wine, and VelkaroAgent.exe driven end to
# end from the normal build's tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

source "$(dirname "${BASH_SOURCE[0]}")/ccache-launcher.sh"

# As many tests at once as there are cores to run them: the suite does not
# depend on the count (tests that share something outside their process hold
# a ctest resource lock). VK_TEST_JOBS overrides it.
jobs=${VK_TEST_JOBS:-$(nproc)}

build() {  # build DIR [cmake args...]
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -Wno-dev "${launcher[@]}" "$@" >/dev/null
  ninja -C "$dir"
}

build build/asan -DVK_SANITIZE=address,undefined -DVK_BUILD_BENCH=OFF
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j"$jobs" -LE browser)

build build/tsan -DVK_SANITIZE=thread -DVK_BUILD_BENCH=OFF
# ThreadSanitizer cannot map its shadow memory under the kernel's widest
# address randomisation; setarch -R runs the tests without it.
(cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  setarch "$(uname -m)" -R ctest --output-on-failure -j"$jobs" -L concurrency -LE browser)

# Every fuzz target for a short time: one that no longer builds, or crashes
# at once, fails the run. Longer runs: bash scripts/fuzz.sh 600.
bash scripts/fuzz.sh 20

# The exe is signed as a release is, with a throwaway certificate made here,
# and its signature must verify against that certificate.
signing=$(mktemp -d)
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Velkaro CI code signing" \
  -addext extendedKeyUsage=codeSigning -addext keyUsage=critical,digitalSignature \
  -keyout "$signing/key.pem" -out "$signing/cert.pem" 2>/dev/null
openssl rand -hex 16 >"$signing/password"
openssl pkcs12 -export -inkey "$signing/key.pem" -in "$signing/cert.pem" -out "$signing/key.p12" \
  -passout "file:$signing/password"
# A throwaway certificate needs no time stamp, and CI reaches no stamping service.
VK_SIGN_PKCS12=$signing/key.p12 VK_SIGN_PASSWORD_FILE=$signing/password VK_SIGN_TIMESTAMP_URL=none \
  bash scripts/build-windows.sh
exe=$PWD/build/windows/VelkaroAgent.exe
osslsigncode verify -in "$exe" -CAfile "$signing/cert.pem" >"$signing/verify.log" 2>&1 ||
  { cat "$signing/verify.log" >&2; echo "the exe's Authenticode signature does not verify" >&2; exit 1; }
rm -rf "$signing"
source scripts/wine-session.sh
wine_session_start
trap wine_session_end EXIT
(cd build/windows && ctest --output-on-failure -j"$jobs" -L windows)

build build -DVK_WINDOWS_AGENT_EXE="$exe"
(cd build && ctest --output-on-failure -j"$jobs")
