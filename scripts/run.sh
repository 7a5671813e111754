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
cmake -S . -B build -G Ninja -Wno-dev >/dev/null
ninja -C build -j2 devrelay devtech
agent=(./build/VelkaroAgent)
if $windows; then
  bash scripts/build-windows.sh
  # A prefix of its own, made once; Wine's own messages stay out of the console.
  export WINEPREFIX=${WINEPREFIX:-$HOME/.cache/velkaro-wine}
  source scripts/wine-session.sh
  wine_session_start
  agent=(/usr/lib/wine/wine64 "$PWD/build/windows/VelkaroAgent.exe")
else
  ninja -C build -j2 VelkaroAgent
fi

relay_log=$(mktemp -t devrelay.XXXXXX)
# A session of its own, so the customer's Ctrl+C reaches the agent only.
setsid ./build/devrelay/devrelay --port "${VK_DEVRELAY_PORT:-0}" >"$relay_log" 2>&1 &
relay_pid=$!
trap 'kill "$relay_pid" 2>/dev/null || true; if $windows; then wine_session_end; fi' EXIT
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
"${agent[@]}" --relay "ws://127.0.0.1:$port/agent/connect" "$@"
