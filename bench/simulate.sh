#!/usr/bin/env bash
# Device simulation throughput: seeds a second on one core, for the 64-256-tile
# applications most seeds draw (target: at least 20 a second) and for the whole mix
# (an eighth of the seeds load 320 to 2048 tiles), each over the same seed range, then
# the whole mix on both cores. Seeds per CPU second are printed beside the wall-clock
# rate: on a shared machine they are the figure to compare.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
seeds=${BENCH_SEEDS:-200}
source "$(dirname "$0")/common/verdict.sh"
cmake --build "$build" --target mox-simulate >/dev/null
export MOX_LOG=off
work=$(mktemp)
trap 'rm -f "$work"' EXIT
echo "-- mox-simulate, 64-256 tiles, $seeds seeds"
taskset -c 0 "$build/bin/mox-simulate" --seeds "$seeds" --max-tiles 256 | tail -2 | tee "$work"
rate=$(sed -nE 's/.*\(([0-9.]+) seeds\/s\).*/\1/p' "$work" | tail -1)
[ -n "$rate" ] && verdict simulate-64-256-tiles-seeds-per-second "$rate" '>=' 20
echo "-- mox-simulate, every tile count, $seeds seeds"
taskset -c 0 "$build/bin/mox-simulate" --seeds "$seeds" | tail -2
echo "-- mox-simulate, every tile count, $seeds seeds, both cores"
"$build/bin/mox-simulate" --seeds "$seeds" --jobs 2 | tail -2
