# Shared by the profile benchmarks: the helpers and the generated 2048 x 2000 profiles,
# one per shape, kept in the build's bench-data folder and reused between scripts.
# Expects $build; sets $data.
data="$build/bench-data"
mkdir -p "$data"
export MOX_LOG=off
best() { sort -n | head -1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

# The profile of a shape (repetitive or interleaved), generated on first use and read
# once into the page cache.
bench_profile() {
  local shape=$1 profile
  # The repetitive profile keeps its earlier name so existing bench data is reused.
  if [ "$shape" = repetitive ]; then profile="$data/large-profile.pb"; else profile="$data/$shape-profile.pb"; fi
  if [ ! -s "$profile" ]; then
    echo "generating $profile" >&2
    "$build/bin/mox-sample-profile" large "$profile" 2048 2000 "$shape" >&2
  fi
  cat "$profile" >/dev/null
  echo "$profile"
}

# One timed run of a command for the measurement NAME: its wall time is added to the
# list wall[NAME] (for best) and its peak RSS (KiB) kept in rss[NAME] when larger.
# The caller declares `declare -A wall=() rss=()`.
timed_run() {
  local name=$1 seconds kilobytes
  shift
  read -r seconds kilobytes < <({ /usr/bin/time -f "%e %M" "$@" >/dev/null; } 2>&1 | tail -1)
  wall[$name]+="$seconds"$'\n'
  (( kilobytes > ${rss[$name]:-0} )) && rss[$name]=$kilobytes
  return 0
}
