#!/usr/bin/env bash
# The main job on the emulated device: probe it, load the sample application, run a
# plain and a streaming call and compare their outputs with the expected ones, run
# the profiled call and turn its device output into a profile, then inspect and
# query that profile.
set -euo pipefail
cd "$DEMO"
app=app
work=device
rm -rf "$work"
mkdir -p "$work"
run() {
  echo "\$ mox-cli $*"
  "$MOX_CLI" "$@"
}
same() {  # compares an output with its expected bytes
  cmp "$1" "$2"
  echo "$(basename "$1"): $(stat -c %s "$1") bytes, identical to $(basename "$2")"
}

run device-probe --device emu:
run load $app/sample.pkg $app/bootloader.elf $app/device.cfg --device "emu:trace=$work/load-trace.txt"
echo "device trace: $(wc -l <"$work/load-trace.txt") interactions, for example:"
grep -m 3 '^request 0xc008ed0b\|^store 0x302c' "$work/load-trace.txt" | sed 's/^/  /'

run host-run $app/sample.pkg $app/bootloader.elf $app/device.cfg --device emu: \
  --input infer=$app/runs/infer.in --output infer="$work/infer.out" \
  --input stream=$app/runs/stream.in --output stream="$work/stream.out" \
  infer stream
same "$work/infer.out" $app/runs/infer.expected
same "$work/stream.out" $app/runs/stream.expected

run host-run $app/sample.pkg $app/bootloader.elf $app/device.cfg --device emu: \
  --input profile=$app/runs/profile.in --output profile="$work/profile.out" profile
same "$work/profile.out" $app/runs/profile.expected
run profile-extract $app/sample.pkg "$work/profile.out" -o "$work/profile.pb"
run profile-inspect "$work/profile.pb"
run profile-query "$work/profile.pb" --samples 3
run profile-query "$work/profile.pb" --group-by phase --kind exchange --limit 3
