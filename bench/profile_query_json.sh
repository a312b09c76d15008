#!/usr/bin/env bash
# Memory of profile-query listing every sample, on the repetitive and interleaved
# 2048-tile profiles of bench/profile.sh: peak resident memory of `--samples ALL`
# (text) and `--samples ALL --json` against the same query without --samples. A
# listed sample is kept as 16 bytes and formatted as it is written; the target is at
# most 24 bytes per listed sample above the query without --samples.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
cmake --build "$build" --target mox-cli mox-sample-profile >/dev/null
source "$(dirname "$0")/common/profiles.sh"
samples=$((profile_tiles * profile_samples))
peak() {  # peak resident KiB of one run, its output discarded
  { /usr/bin/time -f "%M" "$@" >/dev/null; } 2>&1 | tail -1
}
for shape in ${BENCH_SHAPES:-repetitive interleaved}; do
  profile=$(bench_profile "$shape")
  none=$(peak "$build/bin/mox-cli" profile-query "$profile")
  text=$(peak "$build/bin/mox-cli" profile-query "$profile" --samples "$samples")
  json=$(peak "$build/bin/mox-cli" profile-query "$profile" --samples "$samples" --json)
  per() { awk -v a="$1" -v b="$none" -v n="$samples" 'BEGIN { printf "%.1f", (a - b) * 1024 / n }'; }
  echo "$shape profile-query --samples $samples: text ${text} KiB = $(per "$text") bytes" \
    "per listed sample above the query without --samples (${none} KiB)," \
    "--json ${json} KiB = $(per "$json") bytes per listed sample"
  verdict "$shape/profile-query-samples-text-bytes-per-sample" "$(per "$text")" '<=' 24
  verdict "$shape/profile-query-samples-json-bytes-per-sample" "$(per "$json")" '<=' 24
done
