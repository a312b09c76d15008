#!/usr/bin/env bash
# profile-export on the generated 2048 tiles x 2000 samples reports (4,096,000
# samples; interleaved tile programs, then the repetitive shape) against
# profile-inspect of the same file in the same run: best wall time of several
# interleaved rounds and peak resident memory, and the trace's size against the
# report's. Targets: time at most 3x profile-inspect, peak memory at most
# profile-inspect's + 64 MiB. The trace is written to the build folder and removed;
# the export is also timed into /dev/null, which leaves out the storage.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${BENCH_RUNS:-3}
shapes=${BENCH_SHAPES:-interleaved repetitive}
cmake --build "$build" --target mox-cli mox-sample-profile >/dev/null
source "$(dirname "$0")/common/profiles.sh"
trace="$data/export.trace.json"
trap 'rm -f "$trace"' EXIT

for shape in $shapes; do
  profile=$(bench_profile "$shape")
  declare -A wall=() rss=()
  names="inspect export null"
  for name in $names; do wall[$name]=""; rss[$name]=0; done
  for _ in $(seq "$runs"); do
    for name in $names; do
      case $name in
        inspect) set -- "$build/bin/mox-cli" profile-inspect "$profile" ;;
        export) set -- "$build/bin/mox-cli" profile-export "$profile" -o "$trace" ;;
        null) set -- "$build/bin/mox-cli" profile-export "$profile" -o /dev/null ;;
      esac
      timed_run "$name" "$@"
    done
  done
  for name in $names; do wall[$name]=$(printf '%s' "${wall[$name]}" | best); done
  size=$(stat -L -c %s "$profile")
  trace_size=$(stat -L -c %s "$trace")
  echo "$shape profile: $size bytes; trace: $trace_size bytes = $(ratio "$trace_size" "$size")x the report"
  echo "  profile-inspect: ${wall[inspect]} s, peak RSS ${rss[inspect]} KiB"
  echo "  profile-export:  ${wall[export]} s = $(ratio "${wall[export]}" "${wall[inspect]}")x inspect," \
    "peak RSS ${rss[export]} KiB = inspect + $(( (rss[export] - rss[inspect]) / 1024 )) MiB"
  echo "  profile-export -o /dev/null: ${wall[null]} s = $(ratio "${wall[null]}" "${wall[inspect]}")x inspect"
  # A whole export past 512 MiB says on standard error that browser viewers cannot open it.
  if (( trace_size > 512 * 1024 * 1024 )); then
    warned=$("$build/bin/mox-cli" profile-export "$profile" -o /dev/null 2>&1 >/dev/null |
      grep -c "browser trace viewers cannot open" || true)
    echo "  warning about the 512 MiB browser limit: $([ "$warned" = 1 ] && echo given || echo MISSING)"
    verdict "$shape/profile-export-browser-limit-warnings" "$warned" '>=' 1
  fi
  verdict "$shape/profile-export/profile-inspect" "$(ratio "${wall[export]}" "${wall[inspect]}")" '<=' 3
  verdict "$shape/profile-export-peak-rss-above-inspect-mib" \
    "$(( (rss[export] - rss[inspect]) / 1024 ))" '<=' 64
done
