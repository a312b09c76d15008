#!/usr/bin/env bash
# Profile reading benchmark on generated reports of 2048 tiles x 2000 samples in two
# shapes: "repetitive" (each tile repeats the steps of the tile before it) and
# "interleaved" (eight programs interleaved across tiles, no two neighbours alike,
# programs in pairs differing in one field per step). Each is read by profile-query
# (default grouping, --samples 20) and profile-inspect, against the floor program
# that maps the same file and walks every field of every sample with the Cap'n
# Proto reader. Floor and tools run interleaved, several rounds (the machine is
# shared); reports the best wall time of each as a ratio to the floor of the same
# shape, and peak resident memory against the file size. Large reports are read on
# two threads, and profile-query passes and summarizes them on two threads, so the
# tools can beat the one-core floor. Targets: 1.5x the floor
# (1x would be faster than one core walks the file), 1.3x the file size. Profiles are generated once and kept in the build folder.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${BENCH_RUNS:-5}
shapes=${BENCH_SHAPES:-repetitive interleaved}
cmake --build "$build" --target mox-cli mox-sample-profile profile_floor >/dev/null
source "$(dirname "$0")/common/profiles.sh"

for shape in $shapes; do
  profile=$(bench_profile "$shape")  # in the page cache, as the floor measurement assumes
  size=$(stat -L -c %s "$profile")

  declare -A wall=() rss=()
  for name in floor query inspect; do wall[$name]=""; rss[$name]=0; done
  for _ in $(seq "$runs"); do
    for name in floor query inspect; do
      case $name in
        floor) set -- "$build/bin/profile_floor" --fields "$profile" ;;
        query) set -- "$build/bin/mox-cli" profile-query "$profile" --samples 20 ;;
        inspect) set -- "$build/bin/mox-cli" profile-inspect "$profile" ;;
      esac
      timed_run "$name" "$@"
    done
  done
  for name in floor query inspect; do wall[$name]=$(printf '%s' "${wall[$name]}" | best); done
  echo "$shape profile: $size bytes, $profile_tiles tiles x $profile_samples samples; best of $runs interleaved runs"
  echo "  floor (every field of every sample): ${wall[floor]} s"
  for name in inspect query; do
    echo "  profile-$name: ${wall[$name]} s = $(ratio "${wall[$name]}" "${wall[floor]}")x floor," \
      "peak RSS $((rss[$name] * 1024)) bytes = $(ratio "$((rss[$name] * 1024))" "$size")x file size"
    verdict "$shape/profile-$name/floor" "$(ratio "${wall[$name]}" "${wall[floor]}")" '<=' 1.5
    verdict "$shape/profile-$name-peak-rss/file" "$(ratio "$((rss[$name] * 1024))" "$size")" '<=' 1.3
  done
done
