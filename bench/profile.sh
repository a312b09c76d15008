#!/usr/bin/env bash
# Profile reading benchmark on generated reports of 2048 tiles x 2000 samples whose
# tiles share more or less: "repetitive" (four programs on contiguous blocks of
# tiles), "interleaved" (eight programs interleaved across tiles), "grouped" (every
# four tiles one content: their exchange steps carry activities and event cycles of
# their own) and "unshared" (no two tiles alike, as on a real device). Each is read by
# profile-inspect, profile-query (default grouping with --samples 20, by operation,
# and by kind filtered to compute steps) and profile-calibrate, against the floor
# program that maps the same file and walks every field of every sample with the Cap'n
# Proto reader. Floor and tools run interleaved, several rounds (the machine is
# shared); reports the best wall time of each as a ratio to the floor of the same
# shape, and the peak private memory against the file size: the mapped file itself is
# page cache, shared and not counted. Targets: 1.5x the floor, private
# memory 0.25x the file. Profiles are generated once and kept in the build folder.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${BENCH_RUNS:-5}
shapes=${BENCH_SHAPES:-repetitive interleaved grouped unshared}
cmake --build "$build" --target mox-cli mox-sample-profile profile_floor mox-peak-memory >/dev/null
source "$(dirname "$0")/common/profiles.sh"
names="floor inspect query query-operation query-compute calibrate"

command_of() {  # NAME PROFILE: sets the positional parameters to the command
  local name=$1 profile=$2
  case $name in
    floor) set -- "$build/bin/profile_floor" --fields "$profile" ;;
    inspect) set -- "$build/bin/mox-cli" profile-inspect "$profile" ;;
    query) set -- "$build/bin/mox-cli" profile-query "$profile" --samples 20 ;;
    query-operation) set -- "$build/bin/mox-cli" profile-query "$profile" --group-by operation ;;
    query-compute) set -- "$build/bin/mox-cli" profile-query "$profile" --group-by kind --kind compute ;;
    calibrate) set -- "$build/bin/mox-cli" profile-calibrate "$profile" -o "$data/calibration.json" \
      --build-id bench ;;
  esac
  command=("$@")
}

for shape in $shapes; do
  profile=$(bench_profile "$shape")  # in the page cache, as the floor measurement assumes
  size=$(stat -L -c %s "$profile")
  declare -A wall=() rss=()
  for name in $names; do wall[$name]=""; rss[$name]=0; done
  for _ in $(seq "$runs"); do
    for name in $names; do
      command_of "$name" "$profile"
      timed_run "$name" "${command[@]}"
    done
  done
  for name in $names; do wall[$name]=$(printf '%s' "${wall[$name]}" | best); done
  echo "$shape profile: $size bytes, $profile_tiles tiles x $profile_samples samples; best of $runs interleaved runs"
  echo "  floor (every field of every sample): ${wall[floor]} s"
  for name in ${names#floor }; do
    command_of "$name" "$profile"
    anon=$(peak_private_kib "$size" "${command[@]}")
    echo "  profile-$name: ${wall[$name]} s = $(ratio "${wall[$name]}" "${wall[floor]}")x floor," \
      "private memory $((anon * 1024)) bytes = $(ratio "$((anon * 1024))" "$size")x file size"
    verdict "$shape/profile-$name/floor" "$(ratio "${wall[$name]}" "${wall[floor]}")" '<=' 1.5
    verdict "$shape/profile-$name-private/file" "$(ratio "$((anon * 1024))" "$size")" '<=' 0.25
  done
done
