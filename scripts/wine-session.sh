# Sourced by the scripts that run Windows programs under Wine: one prefix and
# one persistent wineserver for the shell and everything it starts, so each
# program start costs tens of milliseconds instead of a server start.
#   wine_session_start   a fresh prefix under /tmp unless WINEPREFIX names one
#   wine_session_end     stops the server; removes the prefix it made
WINE_BIN=/usr/lib/wine

wine_session_start() {
  export WINEDEBUG=${WINEDEBUG:--all}
  VK_WINE_OWN_PREFIX=""
  if [ -z "${WINEPREFIX:-}" ]; then
    WINEPREFIX=$(mktemp -d /tmp/vk-wine.XXXXXX)
    export WINEPREFIX
    VK_WINE_OWN_PREFIX=$WINEPREFIX
  fi
  mkdir -p "$WINEPREFIX"
  "$WINE_BIN/wineserver" -p
  # Making the prefix: no Mono or Gecko (their installers would ask for a
  # download), and no display (there is none on a build machine).
  WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY="" "$WINE_BIN/wine64" wineboot --init >/dev/null 2>&1
}

wine_session_end() {
  "$WINE_BIN/wineserver" -k 2>/dev/null || true
  if [ -n "${VK_WINE_OWN_PREFIX:-}" ]; then
    rm -rf "$VK_WINE_OWN_PREFIX"
  fi
}
