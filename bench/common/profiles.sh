# Shared by the profile benchmarks: the helpers and the generated profiles of
# $profile_tiles x $profile_samples (2048 x 2000 unless BENCH_PROFILE_TILES and
# BENCH_PROFILE_SAMPLES say otherwise), one per shape, kept in the build's bench-data
# folder and reused between scripts. Expects $build; sets $data.
data="$build/bench-data"
profile_tiles=${BENCH_PROFILE_TILES:-2048}
profile_samples=${BENCH_PROFILE_SAMPLES:-2000}
source "$(dirname "${BASH_SOURCE[0]}")/verdict.sh"
mkdir -p "$data"
export MOX_LOG=off
best() { sort -n | head -1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

# Where the profile of a shape is kept. The full-size repetitive profile keeps its
# earlier name so existing bench data is reused.
bench_profile_path() {
  local shape=$1 size=""
  [ "$profile_tiles x $profile_samples" = "2048 x 2000" ] || size="-${profile_tiles}x${profile_samples}"
  if [ "$shape" = repetitive ] && [ -z "$size" ]; then
    echo "$data/large-profile.pb"
  else
    echo "$data/$shape$size-profile.pb"
  fi
}

# The profile of a shape (repetitive or interleaved), generated on first use and read
# once into the page cache.
bench_profile() {
  local shape=$1 profile
  profile=$(bench_profile_path "$shape")
  if [ ! -s "$profile" ]; then
    echo "generating $profile" >&2
    "$build/bin/mox-sample-profile" large "$profile" "$profile_tiles" "$profile_samples" "$shape" >&2
  fi
  cat "$profile" >/dev/null
  echo "$profile"
}

# One timed run of a command for the measurement NAME: its wall time (to the
# microsecond: runs of a few milliseconds are compared too) is added to the list
# wall[NAME] (for best) and its peak RSS (KiB) kept in rss[NAME] when larger.
# The caller declares `declare -A wall=() rss=()`.
timed_run() {
  local name=$1 start end kilobytes
  shift
  start=$(date +%s%N)
  kilobytes=$({ /usr/bin/time -f "%M" "$@" >/dev/null; } 2>&1 | tail -1)
  end=$(date +%s%N)
  wall[$name]+="$(awk -v n="$((end - start))" 'BEGIN { printf "%.6f", n / 1e9 }')"$'\n'
  (( kilobytes > ${rss[$name]:-0} )) && rss[$name]=$kilobytes
  return 0
}

# The peak private memory (KiB) of a command that maps an input of BYTES bytes and
# reads all of it: its peak resident memory less those mapped file pages.
# Usage: peak_private_kib BYTES COMMAND [ARGS...]
peak_private_kib() {
  local bytes=$1
  shift
  "$build/bin/mox-peak-memory" "$@" 2>&1 >/dev/null | tail -1 |
    sed -E 's/peakRSS=([0-9]+).*/\1/' |
    awk -v mapped="$bytes" '{ p = $1 - mapped / 1024; print (p > 0 ? int(p) : 0) }'
}
