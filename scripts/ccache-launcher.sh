# Sourced by the build scripts. Compiles that an earlier run made are taken
# from ccache's folder outside the clone, so a fresh clone of a known tree
# builds in minutes. Sets `launcher`, the cmake arguments that use it.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
  # Paths inside the clone count from its root, so a clone elsewhere hits too.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
fi
