#!/usr/bin/env bash
# shellcheck disable=SC2034  # RECIPE_<name> is read through ${!var}
# Builds the libraries the Windows agent links, as static x86_64-w64-mingw32
# libraries, from Debian's own source packages, into the sysroot that
# cmake/mingw-w64.cmake reads: RE2, libjpeg-turbo, FFmpeg's libavutil and
# libswscale, OpenSSL, and GoogleTest for the Windows tests. Debian's
# header-only libraries are staged beside them.
#
# Each library is rebuilt only when its Debian version, its recipe below or the
# toolchain changes; a run with nothing to do touches no network.
#   VK_WIN_SYSROOT  where the libraries go (default ~/.cache/velkaro-win-sysroot)
#   VK_WIN_WORK     sources, downloads and build trees (default ~/.cache/velkaro-win-build)
#   VK_WIN_DEPS_REFRESH_HOURS  age after which the source index is fetched again (24)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cache_home=${XDG_CACHE_HOME:-$HOME/.cache}
SYSROOT=${VK_WIN_SYSROOT:-$cache_home/velkaro-win-sysroot}
WORK=${VK_WIN_WORK:-$cache_home/velkaro-win-build}
REFRESH_HOURS=${VK_WIN_DEPS_REFRESH_HOURS:-24}
TRIPLE=x86_64-w64-mingw32
TOOLCHAIN=$here/cmake/mingw-w64.cmake
JOBS=2

for tool in $TRIPLE-gcc-posix $TRIPLE-g++-posix $TRIPLE-ar nasm cmake ninja make perl \
  /usr/bin/python3 dpkg-source apt-get flock; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup-windows.sh" >&2; exit 1; }
done
[ -f /usr/share/unicode/UnicodeData.txt ] || { echo "missing unicode-data: run scripts/setup-windows.sh" >&2; exit 1; }

mkdir -p "$SYSROOT"/{include,lib/pkgconfig,lib/cmake,stamps} "$WORK"/{logs,sources,build}
# One run at a time: a second one waits, then finds the libraries cached.
exec 9>"$WORK/lock"
flock 9

pkg_version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo none; }
# A new compiler or mingw runtime invalidates every library.
TOOLCHAIN_KEY="gcc=$(pkg_version gcc-mingw-w64-x86-64-posix) crt=$(pkg_version mingw-w64-x86-64-dev)"

export PKG_CONFIG_LIBDIR=$SYSROOT/lib/pkgconfig
unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR
export CC=$TRIPLE-gcc-posix CXX=$TRIPLE-g++-posix AR=$TRIPLE-ar RANLIB=$TRIPLE-ranlib
# The caller's flags (a sanitizer, say) are not for these libraries.
unset CFLAGS CXXFLAGS LDFLAGS CPPFLAGS

quiet() {  # quiet LOG COMMAND...: runs at the lowest priority, shows the log's end on failure
  local log=$1
  shift
  if ! nice -n 19 "$@" >>"$log" 2>&1; then
    echo "failed: $* (log: $log)" >&2
    tail -n 30 "$log" >&2
    exit 1
  fi
}

# --- Header-only libraries -------------------------------------------------
# Links, not copies: they follow Debian's packages. /usr/include itself must
# never reach mingw, its glibc headers shadow mingw's.
stage_headers() {
  local staged=$SYSROOT/include-staged
  mkdir -p "$staged"
  local dir
  for dir in boost nlohmann fmt stb; do
    [ -d /usr/include/$dir ] || { echo "missing /usr/include/$dir: run scripts/setup-windows.sh" >&2; exit 1; }
    ln -sfn /usr/include/$dir "$staged/$dir"
  done
  # find_package(fmt) and find_package(nlohmann_json) as on Linux; fmt has no
  # Windows library here, so its users compile it in.
  local fmt_num fmt_version
  fmt_num=$(sed -n 's/^#define FMT_VERSION \([0-9]*\).*/\1/p' /usr/include/fmt/core.h)
  fmt_version=$((fmt_num / 10000)).$((fmt_num / 100 % 100)).$((fmt_num % 100))
  mkdir -p "$SYSROOT/lib/cmake/fmt" "$SYSROOT/lib/cmake/nlohmann_json"
  cat >"$SYSROOT/lib/cmake/fmt/fmt-config.cmake" <<'EOF'
# Debian's fmt headers in header-only mode, staged by build-windows-deps.sh.
if(NOT TARGET fmt::fmt-header-only)
  add_library(fmt::fmt-header-only INTERFACE IMPORTED)
  set_target_properties(fmt::fmt-header-only PROPERTIES INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
  add_library(fmt::fmt ALIAS fmt::fmt-header-only)
endif()
EOF
  version_file "$fmt_version" >"$SYSROOT/lib/cmake/fmt/fmt-config-version.cmake"
  cat >"$SYSROOT/lib/cmake/nlohmann_json/nlohmann_jsonConfig.cmake" <<'EOF'
# Debian's nlohmann/json headers, staged by build-windows-deps.sh.
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
endif()
EOF
  version_file "$(pkg_version nlohmann-json3-dev | sed 's/[-+~].*//')" \
    >"$SYSROOT/lib/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake"
  echo "headers: staged (boost $(pkg_version libboost-dev), fmt $fmt_version header-only, nlohmann-json $(pkg_version nlohmann-json3-dev), stb)"
}

version_file() {
  cat <<EOF
set(PACKAGE_VERSION "$1")
if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
  if(PACKAGE_FIND_VERSION VERSION_EQUAL PACKAGE_VERSION)
    set(PACKAGE_VERSION_EXACT TRUE)
  endif()
endif()
EOF
}

# --- Debian sources through a private apt state ------------------------------
# The machine's own apt lists, caches and settings stay as they are.
APT_DIR=$WORK/apt
APT=(-q -o Dir::Etc::SourceList="$APT_DIR/sources.list"
  -o Dir::Etc::SourceParts="$APT_DIR/sources.list.d"
  -o Dir::State::Lists="$APT_DIR/lists"
  -o Dir::Cache="$APT_DIR/cache"
  -o Acquire::Languages=none)
# Private folders are out of reach of apt's _apt download user.
[ "$(id -u)" -ne 0 ] || APT+=(-o APT::Sandbox::User=root)

# The deb-src twins of the machine's Debian entries, from one-line lists and
# deb822 .sources alike. Third-party entries (other suites) rarely carry sources.
source_entries() {
  local codename
  # shellcheck source=/dev/null
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || { echo "no VERSION_CODENAME in /etc/os-release" >&2; exit 1; }
  {
    local f
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      awk '$1 == "deb" || $1 == "deb-src" { $1 = "deb-src"; print }' "$f"
    done
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      awk '
        function flush(   n, u, s, i, j, opt) {
          if (types ~ /(^| )deb(-src)?( |$)/ && tolower(enabled) != "no" && uris != "" && suites != "") {
            opt = (signed ~ /^\//) ? "[signed-by=" signed "] " : ""
            n = split(uris, u, " "); m = split(suites, s, " ")
            for (i = 1; i <= n; i++) for (j = 1; j <= m; j++)
              print "deb-src " opt u[i] " " s[j] " " comps
          }
          types = uris = suites = comps = signed = enabled = ""
        }
        /^[ \t]*#/ { next }
        /^[ \t]*$/ { flush(); next }
        /^[ \t]/ { next }
        {
          key = tolower($1); sub(/:$/, "", key)
          val = $0; sub(/^[^:]*:[ \t]*/, "", val); sub(/[ \t]+$/, "", val)
          if (key == "types") types = val
          else if (key == "uris") uris = val
          else if (key == "suites") suites = val
          else if (key == "components") comps = val
          else if (key == "signed-by") signed = val
          else if (key == "enabled") enabled = val
        }
        END { flush() }' "$f"
    done
  } | awk -v c="$codename" '{
      rest = $0; sub(/\[[^]]*\][ \t]*/, "", rest); split(rest, f, /[ \t]+/)
      if (f[3] == c || index(f[3], c "-") == 1) print
    }' | sort -u
}

apt_ready=""
prepare_apt() {
  [ -z "$apt_ready" ] || return 0
  apt_ready=1
  mkdir -p "$APT_DIR"/{sources.list.d,lists/partial,cache/archives/partial}
  local entries
  entries=$(source_entries)
  [ -n "$entries" ] || { echo "no Debian entries in /etc/apt/sources.list(.d)" >&2; exit 1; }
  local stale=""
  if [ "$entries" != "$(cat "$APT_DIR/sources.list" 2>/dev/null)" ]; then
    printf '%s\n' "$entries" >"$APT_DIR/sources.list"
    stale=1
  fi
  if [ -n "$stale" ] || [ ! -f "$APT_DIR/updated" ] ||
    [ -n "$(find "$APT_DIR/updated" -mmin +$((REFRESH_HOURS * 60)))" ]; then
    echo "sources: fetching Debian's source index"
    if nice -n 19 apt-get "${APT[@]}" update >>"$WORK/logs/apt.log" 2>&1; then
      : >"$APT_DIR/unavailable"
      touch "$APT_DIR/updated"
    elif compgen -G "$APT_DIR/lists/*_Sources*" >/dev/null; then
      # Offline, the libraries built from the last index are still good.
      echo "sources: fetch failed, keeping the index from before (log: $WORK/logs/apt.log)"
    else
      echo "failed: apt-get update of Debian's source index (log: $WORK/logs/apt.log)" >&2
      tail -n 20 "$WORK/logs/apt.log" >&2
      exit 1
    fi
  fi
}

# Source versions of PKG the index offers, newest first, less those a mirror
# failed to serve since the last index fetch.
candidate_versions() {
  local pkg=$1 v sorted=() i
  while read -r v; do
    grep -qxF "$pkg $v" "$APT_DIR/unavailable" 2>/dev/null && continue
    for ((i = ${#sorted[@]}; i > 0; i--)); do
      dpkg --compare-versions "$v" gt "${sorted[i - 1]}" || break
      sorted[i]=${sorted[i - 1]}
    done
    sorted[i]=$v
  done < <(apt-cache "${APT[@]}" showsrc "$pkg" 2>/dev/null |
    awk -v p="$pkg" '/^Package: /{name=$2} /^Version: /{if (name == p) print $2}' | sort -u)
  printf '%s\n' "${sorted[@]}"
}

# download PKG VERSION into the download cache; fails when the mirror lacks it.
download_source() {
  local dir=$WORK/sources/$1
  mkdir -p "$dir"
  (cd "$dir" && apt-get "${APT[@]}" source --download-only "$1=$2") </dev/null >>"$WORK/logs/apt.log" 2>&1
}

# unpack PKG VERSION: the Debian-patched tree, under the build folder.
unpack_source() {
  local pkg=$1 version=$2 tree=$WORK/build/$1-src
  rm -rf "$tree"
  quiet "$WORK/logs/$pkg.log" dpkg-source --no-check -x "$WORK/sources/$pkg/${pkg}_${version#*:}.dsc" "$tree"
  UNPACKED=$tree
}

# --- Builds ----------------------------------------------------------------
# Bump a recipe's number when its build changes, to rebuild it once
# (build_from_debian reads RECIPE_<name> by name).

RECIPE_re2=1
build_re2() {
  local src=$1 log=$2
  # Debian drops the generated tables from the source; Debian's Unicode data
  # makes them again. Debian's python has the six module that unicode.py uses.
  (cd "$src" && perl re2/make_perl_groups.pl >re2/perl_groups.cc &&
    /usr/bin/python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc &&
    /usr/bin/python3 re2/make_unicode_groups.py >re2/unicode_groups.cc) >>"$log" 2>&1 ||
    { echo "failed: RE2's Unicode tables (log: $log)" >&2; tail -n 20 "$log" >&2; exit 1; }
  quiet "$log" make -C "$src" -j$JOBS CXX="$CXX" AR="$AR" CXXFLAGS=-O2 prefix="$SYSROOT" static-install
}

RECIPE_libjpeg_turbo=1
build_libjpeg_turbo() {
  local src=$1 log=$2 build=$WORK/build/libjpeg-turbo
  quiet "$log" cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DVK_WIN_SYSROOT="$SYSROOT" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$SYSROOT" \
    -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=ON -DREQUIRE_SIMD=ON
  quiet "$log" ninja -C "$build" -j$JOBS
  quiet "$log" cmake --install "$build"
}

RECIPE_ffmpeg=1
build_ffmpeg() {
  local src=$1 log=$2 build=$WORK/build/ffmpeg
  mkdir -p "$build"
  # Only the scaler and its utilities; no autodetection, so nothing from the
  # mingw headers (Direct3D, Media Foundation) is linked behind our back.
  (cd "$build" && quiet "$log" "$src/configure" --prefix="$SYSROOT" \
    --target-os=mingw32 --arch=x86_64 --enable-cross-compile --cross-prefix=$TRIPLE- \
    --cc="$CC" --cxx="$CXX" --pkg-config=pkg-config \
    --disable-everything --disable-autodetect --disable-programs --disable-doc \
    --disable-debug --disable-network --enable-static --disable-shared \
    --disable-avcodec --disable-avformat --disable-avdevice --disable-avfilter \
    --disable-swresample --disable-postproc --enable-swscale)
  quiet "$log" make -C "$build" -j$JOBS
  quiet "$log" make -C "$build" install
}

fold_private_libs() {
  awk '/^Libs.private:/ { sub(/^Libs.private:[ \t]*/, ""); priv = priv " " $0; next }
       { lines[++n] = $0 }
       END { for (i = 1; i <= n; i++) { l = lines[i]; if (l ~ /^Libs:/) l = l priv; print l } }' \
    "$1" >"$1.new"
  mv "$1.new" "$1"
}

RECIPE_googletest=1
build_googletest() {
  local src=$1 log=$2 build=$WORK/build/googletest
  quiet "$log" cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DVK_WIN_SYSROOT="$SYSROOT" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$SYSROOT" \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  quiet "$log" ninja -C "$build" -j$JOBS install
}

# build_from_debian NAME SOURCE-PACKAGE: the newest version Debian serves.
build_from_debian() {
  local name=$1 pkg=$2 recipe_var=RECIPE_${1//-/_}
  prepare_apt
  local version found="" key stamp=$SYSROOT/stamps/$name
  while read -r version; do
    [ -n "$version" ] || continue
    key="$version recipe=${!recipe_var} $TOOLCHAIN_KEY"
    if [ "$(cat "$stamp" 2>/dev/null)" = "$key" ]; then
      echo "$name $version: cached"
      return 0
    fi
    if download_source "$pkg" "$version"; then
      found=1
      break
    fi
    # An index can name a version before the mirror serves its files.
    echo "$name: Debian's mirror does not serve $version, trying an older one"
    echo "$pkg $version" >>"$APT_DIR/unavailable"
  done < <(candidate_versions "$pkg")
  [ -n "$found" ] || { echo "$name: no source version could be fetched (log: $WORK/logs/apt.log)" >&2; exit 1; }
  : >"$WORK/logs/$name.log"
  unpack_source "$pkg" "$version"
  build_and_stamp "$name" "$version" "$UNPACKED" "$key"
}

build_and_stamp() {
  local name=$1 version=$2 src=$3 key=$4 log=$WORK/logs/$1.log start=$SECONDS
  echo "$name $version: building (log: $log)"
  rm -f "$SYSROOT/stamps/$name"
  "build_${name//-/_}" "$src" "$log"
  echo "$key" >"$SYSROOT/stamps/$name"
  # Programs, manuals and build trees are of no use to the agent's link.
  rm -rf "${SYSROOT:?}/bin" "${SYSROOT:?}/share" "$WORK/build/$name" "$WORK/build/$name-src"
  echo "$name $version: built in $((SECONDS - start)) s"
}

stage_headers
build_from_debian re2 re2
build_from_debian libjpeg-turbo libjpeg-turbo
build_from_debian ffmpeg ffmpeg

# GoogleTest from the sources Debian's googletest package installs.
gtest_version=$(pkg_version googletest)
[ -d /usr/src/googletest ] || { echo "missing /usr/src/googletest: run scripts/setup-windows.sh" >&2; exit 1; }
gtest_key="$gtest_version recipe=$RECIPE_googletest $TOOLCHAIN_KEY"
if [ "$(cat "$SYSROOT/stamps/googletest" 2>/dev/null)" = "$gtest_key" ]; then
  echo "googletest $gtest_version: cached"
else
  : >"$WORK/logs/googletest.log"
  build_and_stamp googletest "$gtest_version" /usr/src/googletest "$gtest_key"
fi

echo "sysroot: $SYSROOT ($(du -sh "$SYSROOT" | cut -f1))"
