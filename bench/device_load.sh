#!/usr/bin/env bash
# Loading benchmark: a 2048-tile package with images of about 300 KiB each (varied
# sizes and contents) loaded on the emulated device without frame checks.
#  1. device_load_bench: Loader::load against the floor (a memcpy of the same framed
#     bytes into a transport-sized buffer, batch by batch), same process, best of
#     several interleaved runs; time inside the emulated device is reported apart
#     (target: host side within 2x of the floor);
#  2. mox-cli load end to end: wall time and peak resident memory against the
#     transport plus one tile image plus the package mapping.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${BENCH_RUNS:-5}
tiles=${BENCH_TILES:-2048}
source "$(dirname "$0")/common/verdict.sh"
cmake --build "$build" --target mox-cli mox-sample-package mox-peak-memory device_bench_package \
  device_load_bench >/dev/null
data="$build/bench-data"
mkdir -p "$data"
package="$data/load-$tiles.pkg"
if [ ! -s "$package" ] || [ "$build/bin/device_bench_package" -nt "$package" ]; then
  echo "generating $package"
  "$build/bin/device_bench_package" load "$package" "$tiles"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bin/mox-sample-package" "$work/unused.pkg" --tiles 64 \
  --bootloader "$work/bootloader.elf" --config "$work/device.cfg"
cat "$package" >/dev/null  # into the page cache

export MOX_LOG=off
echo "-- Loader::load against the floor"
"$build/bin/device_load_bench" "$package" "$runs" | verdicts_of device-load

echo "-- mox-cli load --device emu:no-frame-check"
command=("$build/bin/mox-cli" load "$package" "$work/bootloader.elf" "$work/device.cfg"
  --device emu:no-frame-check)
best=""
for _ in 1 2 3; do
  seconds=$( { /usr/bin/time -f "%e" "${command[@]}" >/dev/null; } 2>&1 | tail -1)
  if [ -z "$best" ] || awk -v a="$seconds" -v b="$best" 'BEGIN { exit !(a < b) }'; then
    best=$seconds
  fi
done
memory=$("$build/bin/mox-peak-memory" "${command[@]}" 2>&1 >/dev/null | tail -1)
peak=$(echo "$memory" | sed -E 's/.*peakRSS=([0-9]+).*/\1/')
# Peak anonymous memory (what the process allocated, without the package's page-cache
# pages), sampled while the command runs.
"${command[@]}" >/dev/null &
pid=$!
anon=0
while [ -r "/proc/$pid/status" ]; do
  value=$(sed -n 's/^RssAnon:[^0-9]*\([0-9]*\).*/\1/p' "/proc/$pid/status" 2>/dev/null || true)
  [ -n "$value" ] && [ "$value" -gt "$anon" ] && anon=$value
  sleep 0.005
done
wait "$pid"
size=$(stat -c %s "$package")
transport=$((0x2842000))
image=$((640 * 1024))  # the largest a framed tile image can be (643 frames), rounded up
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "wall time: ${best} s (best of 3, includes reading and validating the package)"
echo "package: $size bytes; transport: $transport bytes"
echo "peak RSS: $peak KiB = $(ratio "$peak" $(((transport + image + size) / 1024)))x" \
  "(transport + one framed tile image + package mapping = $(((transport + image + size) / 1024)) KiB)"
echo "peak anonymous RSS (sampled): $anon KiB = $(ratio "$anon" $(((transport + image) / 1024)))x" \
  "(transport + one framed tile image = $(((transport + image) / 1024)) KiB)"
