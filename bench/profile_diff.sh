#!/usr/bin/env bash
# profile-diff of two interleaved 2048 tiles x 2000 samples profiles (4,096,000
# samples each; the second run with other timings and one kernel 10 % slower) against
# profile-query of the first in the same run: best wall time of several interleaved
# rounds and peak resident memory. Targets: time at most 2x one query, peak memory at
# most the sum of two queries'.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${BENCH_RUNS:-3}
cmake --build "$build" --target mox-cli mox-sample-profile >/dev/null
source "$(dirname "$0")/common/profiles.sh"
base=$(bench_profile interleaved)
next="${base%-profile.pb}-slower-profile.pb"
if [ ! -s "$next" ]; then
  echo "generating $next" >&2
  "$build/bin/mox-sample-profile" large "$next" "$profile_tiles" "$profile_samples" interleaved 2 \
    softmax_f32_rows >&2
fi
cat "$next" >/dev/null

declare -A wall=() rss=()
names="query diff"
for name in $names; do wall[$name]=""; rss[$name]=0; done
for _ in $(seq "$runs"); do
  timed_run query "$build/bin/mox-cli" profile-query "$base"
  timed_run diff "$build/bin/mox-cli" profile-diff "$base" "$next"
done
for name in $names; do wall[$name]=$(printf '%s' "${wall[$name]}" | best); done
echo "interleaved profile-query: ${wall[query]} s, peak RSS ${rss[query]} KiB"
echo "interleaved profile-diff:  ${wall[diff]} s = $(ratio "${wall[diff]}" "${wall[query]}")x query," \
  "peak RSS ${rss[diff]} KiB = $(ratio "${rss[diff]}" "${rss[query]}")x query"
verdict "interleaved/profile-diff/profile-query" "$(ratio "${wall[diff]}" "${wall[query]}")" '<=' 2
verdict "interleaved/profile-diff-peak-rss/profile-query" "$(ratio "${rss[diff]}" "${rss[query]}")" '<=' 2
