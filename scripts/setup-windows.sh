#!/usr/bin/env bash
# Installs what cross-building the agent for Windows needs on Debian 12: the
# mingw-w64 toolchain with POSIX threads, Wine to run the result, and the tools
# that scripts/build-windows-deps.sh uses to build the libraries from Debian's
# own sources, and osslsigncode for the exe's signature. Safe to run again:
# packages already present are left alone.
set -euo pipefail

packages=(
  # The POSIX thread model is the one with std::thread and std::mutex;
  # cmake/mingw-w64.cmake calls its -posix drivers by name.
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
  binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  cmake ninja-build make pkg-config
  # Runs the Windows executables and tests; wine64 alone runs 64-bit programs.
  wine wine64
  # Samba's ntlm_auth, which Wine's NTLM runs: the proxy sign-in test
  winbind
  # GnuTLS, which Wine's Schannel runs: every wss:// link under Wine
  libgnutls30
  # The libraries' sources (apt-get source, dpkg-source) and their builds:
  # libjpeg-turbo's SIMD code, RE2's Unicode tables (Debian's python3 with
  # six, and perl for its tables).
  dpkg-dev xz-utils nasm unicode-data python3 python3-six perl
  # Header-only libraries staged for mingw, and GoogleTest's sources.
  libboost-dev nlohmann-json3-dev libfmt-dev libstb-dev googletest
  file
  # Signs the exe with Authenticode when scripts/build-windows.sh is given a key.
  osslsigncode
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
