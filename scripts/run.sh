#!/usr/bin/env bash
# Sets up the machine, builds the agent and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -Wno-dev >/dev/null
ninja -C build VelkaroAgent
exec ./build/VelkaroAgent "$@"
