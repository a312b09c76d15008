#!/usr/bin/env bash
# Kernel work with the stand-in SDK: compile a sample kernel twice (the second run is a
# cache hit, shown by its DEBUG event), inspect the object, link it into a tile image
# and print the build id of the sample sources.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
sdk="$BUILD/tools/sdk"
samples="$root/tools/sdk/samples/kernels"
work="$DEMO/kernel"
rm -rf "$work"
mkdir -p "$work"
export MOX_KERNEL_CACHE="$work/cache"

echo "-- kernel-compile (first run compiles)"
MOX_LOG=debug "$MOX_CLI" kernel-compile "$samples/vadd.cpp" --sdk "$sdk" | tee "$work/compile-1.txt"
echo "-- kernel-compile (second run uses the cache)"
MOX_LOG=debug "$MOX_CLI" kernel-compile "$samples/vadd.cpp" --sdk "$sdk" | tee "$work/compile-2.txt"
grep -q "DEBUG using cached kernel artifact" "$work/compile-2.txt" || {
  echo "demo: second compile was not a cache hit" >&2
  exit 1
}
object=$(sed -n 's/^object=//p' "$work/compile-2.txt")

echo "-- object-inspect"
"$MOX_CLI" object-inspect "$object"

echo "-- object-link"
MOX_LOG=debug "$MOX_CLI" object-link "$object" -o "$work/vadd.tile" --entry main \
  --symbol host_signal=0x90000
echo "image: $(stat -c %s "$work/vadd.tile") bytes at $work/vadd.tile"

echo "-- kernel-build-id"
"$MOX_CLI" kernel-build-id "$samples"
