# Sourced by the scripts that run Windows programs under Wine: one prefix and
# one persistent wineserver for the shell and everything it starts, so each
# program start costs tens of milliseconds instead of a server start.
#   wine_session_start   a fresh prefix under /tmp unless WINEPREFIX names one;
#                        VK_WINE_DISPLAY, when set, is the display of Wine's desktop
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
  # download), and no display unless asked (there is none on a build machine).
  # The desktop started here keeps that display for the server's life, so a
  # later program's DISPLAY does not give it one.
  # Not --init: services that boot leaves running under this server cannot
  # start others (the Task Scheduler's service dies for want of RPC), where
  # an update's boot leaves them working.
  WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY="${VK_WINE_DISPLAY:-}" "$WINE_BIN/wine64" wineboot -u >/dev/null 2>&1 </dev/null
}

wine_session_end() {
  "$WINE_BIN/wineserver" -k 2>/dev/null || true
  if [ -n "${VK_WINE_OWN_PREFIX:-}" ]; then
    rm -rf "$VK_WINE_OWN_PREFIX"
  fi
}
