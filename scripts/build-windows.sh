#!/usr/bin/env bash
# Cross-builds VelkaroAgent.exe for 64-bit Windows: installs the tools, builds
# the Windows libraries once (later runs find them cached), then configures
# build/windows with the mingw-w64 toolchain and builds the agent and its test
# suite (ctest in build/windows runs it under Wine). The last line printed is
# the executable's absolute path.
#   VK_WIN_BUILD_TYPE  CMake build type (default Release)
# With a code-signing key the exe is signed with Authenticode (osslsigncode):
#   VK_SIGN_PKCS12         the PKCS#12 file holding the certificate and its key
#   VK_SIGN_PASSWORD_FILE  a file holding that file's password
#   VK_SIGN_TIMESTAMP_URL  the RFC 3161 time-stamping service whose stamp keeps
#                          the signature valid after the certificate expires;
#                          "none" signs without one, on purpose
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

if [ -n "${VK_SIGN_PKCS12:-}" ]; then
  [ -f "$VK_SIGN_PKCS12" ] || { echo "VK_SIGN_PKCS12: no file $VK_SIGN_PKCS12" >&2; exit 1; }
  [ -f "${VK_SIGN_PASSWORD_FILE:-}" ] || { echo "VK_SIGN_PASSWORD_FILE must name the PKCS#12 file's password file" >&2; exit 1; }
  # Without a stamp Windows stops trusting the signature when the
  # certificate expires: that is only ever chosen outright.
  case "${VK_SIGN_TIMESTAMP_URL:-}" in
    "") echo "VK_SIGN_TIMESTAMP_URL must name a time-stamping service (or be \"none\" to sign without a time stamp)" >&2
        exit 1 ;;
    none) timestamp=() ;;
    *) timestamp=(-ts "$VK_SIGN_TIMESTAMP_URL") ;;
  esac
  # A signature already there (an exe the build left unchanged) is replaced.
  # The password reaches osslsigncode through the file, never its command line.
  osslsigncode sign -pkcs12 "$VK_SIGN_PKCS12" -readpass "$VK_SIGN_PASSWORD_FILE" -h sha256 \
    -n "Velkaro Agent" "${timestamp[@]}" -in "$exe" -out "$exe.signing" >/dev/null
  chmod 755 "$exe.signing"
  mv -f "$exe.signing" "$exe"
fi
echo "$exe"
