#!/usr/bin/env bash
# Builds the fuzz targets (every tests/<folder>/*_fuzz.cpp) with clang's
# libFuzzer under AddressSanitizer and UndefinedBehaviorSanitizer, and runs
# each for SECONDS (default 60) from its seeds in tests/<folder>/corpus/<name>/.
# New corpus entries and crashing inputs stay in build/fuzz, out of the
# repository. Exits non-zero when a target crashes or does not build.
#
#   bash scripts/fuzz.sh [SECONDS] [NAME...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
bash scripts/setup.sh

source "$(dirname "${BASH_SOURCE[0]}")/ccache-launcher.sh"
build=build/fuzz
CXX=clang++ cmake -S . -B "$build" -G Ninja -Wno-dev -DVK_FUZZ=ON "${launcher[@]}" >/dev/null
ninja -C "$build" fuzz_targets

mkdir -p "$build/corpus" "$build/crashes" "$build/logs"
failed=()
for src in tests/*/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  if (($#)) && [[ " $* " != *" $name "* ]]; then continue; fi
  seeds=$(dirname "$src")/corpus/$name
  mkdir -p "$build/corpus/$name"
  log=$build/logs/$name.log
  # The first folder takes what the run finds; the seeds are only read. A
  # hang still ends a run at 30 s; on a loaded machine the sanitizer's
  # allocator alone has taken over 10 s to hand memory back.
  if "$build/$name" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/crashes/$name-" "$build/corpus/$name" "$seeds" >"$log" 2>&1; then
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "$name: $execs runs in ${seconds} s, corpus $(ls "$build/corpus/$name" | wc -l) entries"
  else
    failed+=("$name")
    echo "$name: FAILED (log: $log)"
    grep -E -A30 '^==[0-9]+==|property failed|runtime error' "$log" | head -60 || tail -40 "$log"
  fi
done

if ((${#failed[@]})); then
  echo "fuzz targets that failed: ${failed[*]}; their inputs are in $build/crashes" >&2
  exit 1
fi
