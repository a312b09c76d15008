#!/usr/bin/env bash
# Provoked device failures: each command must fail with exit status 1 and print
# its error chain on standard error; the demo shows the chain and goes on.
set -euo pipefail
cd "$DEMO"
app=app
work=failure
rm -rf "$work"
mkdir -p "$work"
export MOX_LOG=off
expect_failure() {  # TEXT COMMAND...: the command fails with status 1 and names TEXT
  local text=$1 status=0
  shift
  echo "\$ mox-cli $*"
  "$MOX_CLI" "$@" >"$work/stdout" 2>"$work/stderr" || status=$?
  sed 's/^/  /' "$work/stderr"
  if [ "$status" != 1 ] || [ -s "$work/stdout" ] || ! grep -qF "$text" "$work/stderr"; then
    echo "demo: expected exit 1, no report and \"$text\"; got exit $status" >&2
    exit 1
  fi
  echo "  (exit status $status, as expected)"
}

echo "-- a device that never answers the first batch (virtual time: the 10 s timeout is instant)"
expect_failure "bootloader batch 0: device timeout" \
  load $app/sample.pkg $app/bootloader.elf $app/device.cfg --device emu:stuck-mark=0

echo "-- a configuration image cut short"
head -c 20 $app/device.cfg >"$work/short.cfg"
expect_failure "bad configuration image" \
  load $app/sample.pkg $app/bootloader.elf "$work/short.cfg" --device emu:

echo "-- a device that stops answering in phase 1 of a host call"
expect_failure "host call infer phase 1/2" \
  host-run $app/sample.pkg $app/bootloader.elf $app/device.cfg --device emu:stuck-sync=3 \
  --input infer=$app/runs/infer.in --output infer="$work/infer.out" infer
[ ! -e "$work/infer.out" ] || { echo "demo: a failed call wrote its output" >&2; exit 1; }
