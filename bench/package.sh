#!/usr/bin/env bash
# package-inspect on a 2048-tile package with at least 256 MiB of segment data,
# against `cat` of the same file; both with a warm page cache. Prints the time
# ratio and peak resident memory against the file size.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
tiles=${BENCH_TILES:-2048}
source "$(dirname "$0")/common/verdict.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
package="$work/large.pkg"
# 2048 tiles x (64 KiB code + 64 KiB data) = 256 MiB of stored segment bytes.
"$build/bin/mox-sample-package" "$package" --tiles "$tiles" --segment-bytes 65536
size=$(stat -c %s "$package")
cat "$package" > /dev/null

best() {  # best wall time in seconds of 7 runs of the command
  local best=""
  for _ in 1 2 3 4 5 6 7; do
    local start end t
    start=$(date +%s.%N)
    "$@" > /dev/null
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
  done
  echo "$best"
}

export MOX_LOG=off
cat_time=$(best cat "$package")
inspect_time=$(best "$build/bin/mox-cli" package-inspect "$package")
memory=$("$build/bin/mox-peak-memory" "$build/bin/mox-cli" package-inspect "$package" 2>&1 >/dev/null | tail -1)
rss_kib=$(echo "$memory" | sed -E 's/.*peakRSS=([0-9]+).*/\1/')
anon_kib=$(echo "$memory" | sed -E 's/.*rssAnon=([0-9]+).*/\1/')
printf 'package bytes=%d\n' "$size"
printf 'cat seconds=%.4f\n' "$cat_time"
printf 'package-inspect seconds=%.4f ratio=%.2f (target <= 2.5)\n' "$inspect_time" \
  "$(echo "$inspect_time / $cat_time" | bc -l)"
printf 'package-inspect peakRSS=%d KiB ratio=%.3f of file size (target <= 0.5)\n' "$rss_kib" \
  "$(echo "$rss_kib * 1024 / $size" | bc -l)"
verdict package-inspect/cat "$(printf '%.2f' "$(echo "$inspect_time / $cat_time" | bc -l)")" '<=' 2.5
verdict package-inspect-peak-rss/file "$(printf '%.3f' "$(echo "$rss_kib * 1024 / $size" | bc -l)")" '<=' 0.5
printf 'package-inspect anonymous=%d KiB ratio=%.3f of file size (the rest is mapped page cache)\n' \
  "$anon_kib" "$(echo "$anon_kib * 1024 / $size" | bc -l)"
