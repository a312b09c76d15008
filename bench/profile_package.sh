#!/usr/bin/env bash
# A profiled whole-device package: 2048 tiles, a profiling plan of 2000 steps a tile
# (groups of four tiles share one of eight plans), and its twin without the plan.
#  - package-inspect of the profiled package against `cat` of it (target 1x), and its
#    private memory against the file size (target 0.05x);
#  - load on the emulated device of the package against its twin: the plan may add
#    no more than one `cat` of the package, and no private memory (16 MiB slack);
#  - profile-extract of one run's device output against its floor, walking every
#    field of the report it writes and writing that report's bytes once (target
#    1.5x), and its private memory against the report (target 1.1x).
# Wall times are the best of several interleaved runs; private memory is the peak
# resident memory less the mapped package.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${BENCH_RUNS:-5}
tiles=${BENCH_PROFILE_TILES:-2048}
steps=${BENCH_PROFILE_SAMPLES:-2000}
cmake --build "$build" --target mox-cli mox-sample-profile mox-sample-package profile_floor \
  mox-peak-memory >/dev/null
source "$(dirname "$0")/common/profiles.sh"
package="$data/profiled-$tiles-$steps.pkg"
twin="$data/profiled-$tiles-$steps-twin.pkg"
output="$data/profiled-$tiles-$steps.out"
if [ ! -s "$package" ] || [ ! -s "$twin" ]; then
  echo "generating $package and its twin" >&2
  "$build/bin/mox-sample-profile" package "$package" "$output" "$tiles" "$steps"
  "$build/bin/mox-sample-profile" package "$twin" "$twin.out" "$tiles" "$steps" --no-plan
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bin/mox-sample-package" "$work/unused.pkg" --tiles 64 \
  --bootloader "$work/bootloader.elf" --config "$work/device.cfg"
cat "$package" "$twin" "$output" >/dev/null
"$build/bin/mox-cli" profile-extract "$package" "$output" -o "$work/report.pb" >/dev/null
size=$(stat -c %s "$package")
report_size=$(stat -c %s "$work/report.pb")

names="cat inspect load twin floor extract"
declare -A wall=() rss=()
for name in $names; do wall[$name]=""; rss[$name]=0; done
command_of() {
  case $1 in
    cat) command=(cat "$package") ;;
    inspect) command=("$build/bin/mox-cli" package-inspect "$package") ;;
    load) command=("$build/bin/mox-cli" load "$package" "$work/bootloader.elf" "$work/device.cfg"
      --device emu:) ;;
    twin) command=("$build/bin/mox-cli" load "$twin" "$work/bootloader.elf" "$work/device.cfg"
      --device emu:) ;;
    floor) command=("$build/bin/profile_floor" --write "$work/floor.pb" --fields "$work/report.pb") ;;
    extract) command=("$build/bin/mox-cli" profile-extract "$package" "$output" -o "$work/out.pb") ;;
  esac
}
for _ in $(seq "$runs"); do
  for name in $names; do
    command_of "$name"
    timed_run "$name" "${command[@]}"
  done
done
for name in $names; do wall[$name]=$(printf '%s' "${wall[$name]}" | best); done
declare -A private=()
twin_size=$(stat -c %s "$twin")
for name in inspect load twin extract; do
  command_of "$name"
  mapped=$size
  [ "$name" = twin ] && mapped=$twin_size
  private[$name]=$(($(peak_private_kib "$mapped" "${command[@]}") * 1024))
done

echo "profiled package: $size bytes, $tiles tiles x $steps planned steps; best of $runs runs"
echo "  cat: ${wall[cat]} s"
# Private memory is peak RSS less the whole file: for a command that leaves most of
# the file untouched it reads low (down to 0), so peak RSS itself is shown as its
# upper bound.
echo "  package-inspect: ${wall[inspect]} s = $(ratio "${wall[inspect]}" "${wall[cat]}")x cat," \
  "private memory ${private[inspect]} bytes = $(ratio "${private[inspect]}" "$size")x file" \
  "(peak RSS ${rss[inspect]} KiB)"
verdict profiled-package/package-inspect/cat "$(ratio "${wall[inspect]}" "${wall[cat]}")" '<=' 1
verdict profiled-package/package-inspect-private/file "$(ratio "${private[inspect]}" "$size")" '<=' 0.05
extra=$(awk -v a="${wall[load]}" -v b="${wall[twin]}" -v c="${wall[cat]}" \
  'BEGIN { printf "%.2f", (c > 0 ? (a - b) / c : 0) }')
echo "  load: ${wall[load]} s against the twin's ${wall[twin]} s: the plan adds ${extra}x cat;" \
  "private memory ${private[load]} against ${private[twin]} bytes" \
  "(peak RSS ${rss[load]} against ${rss[twin]} KiB)"
verdict profiled-package/load-minus-twin/cat "$extra" '<=' 1
verdict profiled-package/load-private-minus-twin/MiB \
  "$(ratio "$((private[load] - private[twin]))" $((1024 * 1024)))" '<=' 16
echo "  profile-extract: ${wall[extract]} s = $(ratio "${wall[extract]}" "${wall[floor]}")x its floor" \
  "(${wall[floor]} s), private memory ${private[extract]} bytes =" \
  "$(ratio "${private[extract]}" "$report_size")x the report ($report_size bytes)"
verdict profiled-package/profile-extract/floor "$(ratio "${wall[extract]}" "${wall[floor]}")" '<=' 1.5
verdict profiled-package/profile-extract-private/report \
  "$(ratio "${private[extract]}" "$report_size")" '<=' 1.1
