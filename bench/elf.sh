#!/usr/bin/env bash
# Kernel-object benchmarks, each against a baseline measured in the same run:
#  1. link 1,000 generated objects (64 MiB of code and data, relocations of every
#     accepted type) into one image, against cat of the same files (target: within 4x);
#  2. a kernel-compile cache hit on a 100 KiB source, against a ccache hit on a C file
#     of the same size (target: within 1x), and against mox-cli --version (start-up
#     alone). Wall time and CPU time (user + system, steadier on a busy machine).
# The commands of each comparison run in turn, round after round, and each figure is the
# median of its per-round ratios (or differences): a load spike moves a round, not a mean.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
objects=${BENCH_OBJECTS:-1000}
hits=${BENCH_HITS:-300}
source "$(dirname "$0")/common/verdict.sh"
paired="$(dirname "$0")/common/paired_runs.py"
mox="$build/bin/mox-cli"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "-- link throughput"
mkdir "$work/objects"
"$build/bin/elf_bench_objects" "$work/objects" "$objects" 67109
du -sh "$work/objects" | sed 's/\t.*/ of object files/'
files=$(echo "$work"/objects/*.o)
python3 "$paired" 10 2 "$work/link.json" "link=$build/bin/elf_link_bench $files" "cat=cat $files"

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
python3 "$paired" "$hits" 20 "$work/cache.json" \
  "hit=$mox kernel-compile $work/kernel.cpp --sdk $build/tools/sdk" \
  "version=$mox --version" \
  "ccache=ccache gcc -c $work/kernel.c -o $work/kernel.o"

python3 - "$work/link.json" "$work/cache.json" >"$work/figures" <<'PY'
import json, statistics, sys

def rounds(path, key="wall"):
    runs = json.load(open(path))
    return [dict(zip(runs["names"], times)) for times in runs[key]]

def median(values):
    return statistics.median(list(values))

link = rounds(sys.argv[1])
wall, cpu = rounds(sys.argv[2]), rounds(sys.argv[2], "cpu")
ratio = median(r["link"] / r["cat"] for r in link)
print(f"link vs cat: {median(r['link'] for r in link)*1e3:.1f} ms / "
      f"{median(r['cat'] for r in link)*1e3:.1f} ms (medians); per round {ratio:.2f}x "
      f"(target <= 4x)")
hit, bare, ccache = (median(r[name] for r in wall) for name in ("hit", "version", "ccache"))
over = median(r["hit"] - r["version"] for r in wall)
vs_ccache = median(r["hit"] / r["ccache"] for r in wall)
print(f"medians of {len(wall)} rounds: kernel-compile hit {hit*1e3:.2f} ms, mox-cli --version "
      f"{bare*1e3:.2f} ms, ccache hit {ccache*1e3:.2f} ms")
print(f"per round: hit - --version = +{over*1e3:.2f} ms (target <= +3 ms; "
      f"{median(r['hit'] / r['version'] for r in wall):.2f}x --version); "
      f"hit / ccache hit = {vs_ccache:.2f} (target <= 1)")
print(f"CPU time per round: hit / ccache hit = "
      f"{median(r['hit'] / r['ccache'] for r in cpu):.2f}, hit - --version = "
      f"+{median(r['hit'] - r['version'] for r in cpu)*1e3:.2f} ms")
print(f"verdict link/cat {ratio:.2f} <= 4")
print(f"verdict kernel-compile-hit/ccache-hit {vs_ccache:.2f} <= 1")
print(f"verdict kernel-compile-hit-minus-version-ms {over*1e3:.2f} <= 3")
PY
grep -v '^verdict ' "$work/figures"
grep '^verdict ' "$work/figures" | while read -r _ name value op limit; do
  verdict "$name" "$value" "$op" "$limit"
done
