#!/usr/bin/env bash
# Host call benchmark: one call moving 256 MiB of input and 256 MiB of output
# through the session arena on the emulated device.
#  1. device_call_bench: HostSession::invoke against the floor (one memcpy into a
#     populated arena-sized buffer and one memcpy out into a fresh buffer), same
#     process, best of several interleaved runs (target: host side within 1.5x);
#     once with a device that writes nothing, once with the device's program reading
#     the input and writing the computed output (its time is reported apart);
#  2. mox-cli host-run end to end: peak resident memory against arena + input +
#     output.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${BENCH_RUNS:-5}
mib=${BENCH_CALL_MIB:-256}
source "$(dirname "$0")/common/verdict.sh"
cmake --build "$build" --target mox-cli mox-sample-package mox-peak-memory device_bench_package \
  device_call_bench >/dev/null
data="$build/bench-data"
mkdir -p "$data"
plain="$data/call-$mib.pkg"
computed="$data/call-$mib-program.pkg"
if [ ! -s "$plain" ] || [ "$build/bin/device_bench_package" -nt "$plain" ]; then
  "$build/bin/device_bench_package" call "$plain" "$mib"
  "$build/bin/device_bench_package" call "$computed" --program "$mib"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bin/mox-sample-package" "$work/unused.pkg" --tiles 64 \
  --bootloader "$work/bootloader.elf" --config "$work/device.cfg"

export MOX_LOG=off
echo "-- HostSession::invoke against the floor, device writes nothing"
"$build/bin/device_call_bench" "$plain" "$runs" | verdicts_of device-call
echo "-- HostSession::invoke against the floor, device computes the output"
"$build/bin/device_call_bench" "$computed" 3 | verdicts_of device-call-computed

echo "-- mox-cli host-run --device emu: (device writes nothing)"
head -c $((mib << 20)) /dev/urandom >"$work/run.in"
memory=$("$build/bin/mox-peak-memory" "$build/bin/mox-cli" host-run "$plain" "$work/bootloader.elf" \
  "$work/device.cfg" --device emu: --input run="$work/run.in" --output run="$work/run.out" run \
  2>&1 >/dev/null | tail -1)
peak=$(echo "$memory" | sed -E 's/.*peakRSS=([0-9]+).*/\1/')
arena=$(((mib << 20) * 2 + 4096))
budget_kib=$(((arena + (mib << 20) * 2) / 1024))
echo "peak RSS: $peak KiB = $(awk -v a="$peak" -v b="$budget_kib" 'BEGIN { printf "%.2f", a / b }')x" \
  "(arena + input + output = $budget_kib KiB)"
