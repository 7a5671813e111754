#!/usr/bin/env bash
# Sets up the machine, builds the agent with the development relay, starts the
# relay in the background and runs the agent against it. Arguments go to the
# agent. A technician joins with the devtech line printed before the banner.
#   --windows  first argument: run VelkaroAgent.exe under Wine instead
set -euo pipefail
cd "$(dirname "$0")/.."
windows=false
if [ "${1:-}" = "--windows" ]; then
  windows=true
  shift
fi
bash scripts/setup.sh
source scripts/ccache-launcher.sh
cmake -S . -B build -G Ninja -Wno-dev "${launcher[@]}" >/dev/null
ninja -C build -j2 devrelay devtech
agent=(./build/VelkaroAgent)
relay_pid=""
xvfb_pid=""
cleanup() {
  [ -z "$relay_pid" ] || kill "$relay_pid" 2>/dev/null || true
  if declare -F wine_session_end >/dev/null; then wine_session_end; fi
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT
if $windows; then
  bash scripts/build-windows.sh
  # Wine's messages and those of the browser it opens go here, not to the
  # customer's console.
  wine_log=$PWD/build/windows/wine.log
  : >"$wine_log"
  # Wine's desktop takes its display when the session boots; without one a
  # technician's screenshot can only fail. No display here: a screen of our own.
  if [ -z "${DISPLAY:-}" ]; then
    display_file=$(mktemp -t velkaro-display.XXXXXX)
    Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$display_file" >>"$wine_log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do
      [ -s "$display_file" ] && break
      sleep 0.1
    done
    [ -s "$display_file" ] || { echo "Xvfb did not start; see $wine_log" >&2; exit 1; }
    export DISPLAY=:$(head -n 1 "$display_file")
    rm -f "$display_file"
  fi
  # A prefix of its own, made once.
  export WINEPREFIX=${WINEPREFIX:-$HOME/.cache/velkaro-wine}
  source scripts/wine-session.sh
  VK_WINE_DISPLAY=$DISPLAY wine_session_start
  agent=(/usr/lib/wine/wine64 "$PWD/build/windows/VelkaroAgent.exe")
else
  ninja -C build -j2 VelkaroAgent
fi

relay_log=$(mktemp -t devrelay.XXXXXX)
# A session of its own, so the customer's Ctrl+C reaches the agent only.
setsid ./build/devrelay/devrelay --port "${VK_DEVRELAY_PORT:-0}" >"$relay_log" 2>&1 &
relay_pid=$!
for _ in $(seq 100); do
  grep -q '/agent/connect' "$relay_log" && break
  sleep 0.1
done
port=$(sed -n 's|^devrelay listening on ws://127.0.0.1:\([0-9]*\)$|\1|p' "$relay_log" | head -n 1)
if [ -z "$port" ]; then
  cat "$relay_log" >&2
  exit 1
fi

echo "Development relay: ws://127.0.0.1:$port (events in $relay_log)"
echo "Technician, in another terminal:"
echo "  ./build/devrelay/devtech ws://127.0.0.1:$port CODE"
echo "  (CODE is the one in the agent's box; then type: pair, run echo hi, shot, end)"
if ! $windows; then
  "${agent[@]}" --relay "ws://127.0.0.1:$port/agent/connect" "$@"
  exit
fi
echo "Under Wine (display $DISPLAY; Wine's and the browser's messages in $wine_log):"
echo "  powershell.exe is Wine's stub, not Windows PowerShell: it runs nothing and"
echo "  always exits 0, so 'run echo hi' prints only \"exit code 0\", 'run exit 3'"
echo "  reports 0 too and the journal says \"Xong\". That is Wine, not the agent;"
echo "  try commands on a Windows PC."
status=0
"${agent[@]}" --relay "ws://127.0.0.1:$port/agent/connect" "$@" 2>>"$wine_log" || status=$?
if [ "$status" -ne 0 ]; then
  echo "VelkaroAgent.exe ended with status $status; the end of $wine_log:" >&2
  tail -n 5 "$wine_log" >&2
fi
exit "$status"
