#!/usr/bin/env bash
# Profile reading benchmark: a generated report of 2048 tiles x 2000 samples,
# read by profile-query (default grouping, --samples 20) and profile-inspect,
# against the floor program that maps the same file and walks every sample with
# the Cap'n Proto reader. Reports the best of several interleaved runs (the
# machine is shared) as ratios to the floor, and peak resident memory of
# profile-query against the file size.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${BENCH_RUNS:-5}
cmake --build "$build" --target mox-cli mox-sample-profile profile_floor >/dev/null
data="$build/bench-data"
mkdir -p "$data"
profile="$data/large-profile.pb"
if [ ! -s "$profile" ]; then
  echo "generating $profile"
  "$build/bin/mox-sample-profile" large "$profile" 2048 2000
fi
size=$(stat -L -c %s "$profile")
cat "$profile" >/dev/null  # into the page cache, as the floor measurement assumes

export MOX_LOG=off
best() { sort -n | head -1; }
measure() {  # prints "seconds kilobytes" of one run of the command
  local out
  out=$( { /usr/bin/time -f "%e %M" "$@" >/dev/null; } 2>&1 | tail -1)
  echo "$out"
}
declare -A wall rss
for name in floor fields query inspect; do wall[$name]=""; rss[$name]=0; done
for _ in $(seq "$runs"); do
  for name in floor fields query inspect; do
    case $name in
      floor) set -- "$build/bin/profile_floor" "$profile" ;;
      fields) set -- "$build/bin/profile_floor" --fields "$profile" ;;
      query) set -- "$build/bin/mox-cli" profile-query "$profile" --samples 20 ;;
      inspect) set -- "$build/bin/mox-cli" profile-inspect "$profile" ;;
    esac
    read -r seconds kilobytes < <(measure "$@")
    wall[$name]+="$seconds"$'\n'
    (( kilobytes > rss[$name] )) && rss[$name]=$kilobytes
  done
done
for name in floor fields query inspect; do
  wall[$name]=$(printf '%s' "${wall[$name]}" | best)
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
echo "profile: $size bytes, 4096000 samples; best of $runs runs"
echo "floor (sample cycles only): ${wall[floor]} s"
echo "floor (every field of every sample): ${wall[fields]} s"
echo "profile-query: ${wall[query]} s = $(ratio "${wall[query]}" "${wall[fields]}")x floor" \
  "($(ratio "${wall[query]}" "${wall[floor]}")x the cycles-only walk)"
echo "profile-inspect: ${wall[inspect]} s = $(ratio "${wall[inspect]}" "${wall[fields]}")x floor" \
  "($(ratio "${wall[inspect]}" "${wall[floor]}")x the cycles-only walk)"
echo "profile-query peak RSS: $((rss[query] * 1024)) bytes = $(ratio "$((rss[query] * 1024))" "$size")x file size"
