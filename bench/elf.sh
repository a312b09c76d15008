#!/usr/bin/env bash
# Kernel-object benchmarks, each against a baseline measured in the same run:
#  1. link 1,000 generated objects (64 MiB of code and data, relocations of every
#     accepted type) into one image, against cat of the same files (target: within 4x);
#  2. a kernel-compile cache hit on a 100 KiB source, against a ccache hit on a C file
#     of the same size (target: within 1x), and against mox-cli --version (start-up
#     alone). Wall time and CPU time (user + system, steadier on a busy machine).
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
objects=${BENCH_OBJECTS:-1000}
hits=${BENCH_HITS:-300}
source "$(dirname "$0")/common/verdict.sh"
mox="$build/bin/mox-cli"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "-- link throughput"
mkdir "$work/objects"
"$build/bin/elf_bench_objects" "$work/objects" "$objects" 67109
du -sh "$work/objects" | sed 's/\t.*/ of object files/'
hyperfine --warmup 2 --runs 10 --export-json "$work/link.json" \
  -n link "$build/bin/elf_link_bench $work/objects/*.o" \
  -n cat "cat $work/objects/*.o"

echo "-- kernel cache hit"
python3 - "$work/kernel.cpp" <<'PY'
import sys
lines = ["int table[256];"]
n = 0
while sum(len(line) + 1 for line in lines) < 100 * 1024:
    lines.append(f"void stage{n}(int x) {{ table; for (int i = 0; i < x; ++i) table[i] = table[i] * {n} + i; }}")
    n += 1
lines.append("void main() { stage0(1); }")
open(sys.argv[1], "w").write("\n".join(lines) + "\n")
PY
python3 - "$work/kernel.c" <<'PY'
import sys
lines = ["int table[256];"]
n = 0
while sum(len(line) + 1 for line in lines) < 100 * 1024:
    lines.append(f"void stage{n}(int x) {{ for (int i = 0; i < x; ++i) table[i] = table[i] * {n} + i; }}")
    n += 1
open(sys.argv[1], "w").write("\n".join(lines) + "\n")
PY
export MOX_KERNEL_CACHE="$work/cache" MOX_LOG=off CCACHE_DIR="$work/ccache"
"$mox" kernel-compile "$work/kernel.cpp" --sdk "$build/tools/sdk" >/dev/null
ccache gcc -c "$work/kernel.c" -o "$work/kernel.o"
hyperfine -N --warmup 20 --runs "$hits" --export-json "$work/cache.json" \
  -n "kernel-compile hit" "$mox kernel-compile $work/kernel.cpp --sdk $build/tools/sdk" \
  -n "mox-cli --version" "$mox --version" \
  -n "ccache hit" "ccache gcc -c $work/kernel.c -o $work/kernel.o"

python3 - "$work/link.json" "$work/cache.json" >"$work/figures" <<'PY'
import json, sys
link = {r["command"]: r["mean"] for r in json.load(open(sys.argv[1]))["results"]}
results = json.load(open(sys.argv[2]))["results"]
cache = {r["command"]: r["mean"] for r in results}
cpu = {r["command"]: r["user"] + r["system"] for r in results}
ratio = link["link"] / link["cat"]
print(f"link vs cat: {link['link']*1e3:.1f} ms / {link['cat']*1e3:.1f} ms = {ratio:.2f}x (target <= 4x)")
hit, bare, ccache = cache["kernel-compile hit"], cache["mox-cli --version"], cache["ccache hit"]
print(f"cache hit vs --version: {hit*1e3:.2f} ms - {bare*1e3:.2f} ms = +{(hit-bare)*1e3:.2f} ms "
      f"({hit/bare:.2f}x; target < +3 ms)")
print(f"ccache hit: {ccache*1e3:.2f} ms; kernel-compile hit / ccache hit = {hit/ccache:.2f} "
      f"(target <= 1)")
print(f"CPU time: kernel-compile hit {cpu['kernel-compile hit']*1e3:.2f} ms, ccache hit "
      f"{cpu['ccache hit']*1e3:.2f} ms = {cpu['kernel-compile hit']/cpu['ccache hit']:.2f}x")
print(f"verdict link/cat {ratio:.2f} <= 4")
print(f"verdict kernel-compile-hit/ccache-hit {hit/ccache:.2f} <= 1")
print(f"verdict kernel-compile-hit-minus-version-ms {(hit-bare)*1e3:.2f} <= 3")
PY
grep -v '^verdict ' "$work/figures"
grep '^verdict ' "$work/figures" | while read -r _ name value op limit; do
  verdict "$name" "$value" "$op" "$limit"
done
