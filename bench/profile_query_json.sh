#!/usr/bin/env bash
# Memory of profile-query listing every sample: peak resident memory of
# `--samples ALL --json` against `--samples ALL` (text) on the 2048-tile profile of
# bench/profile.sh. The JSON report is streamed, so it should cost about what the text
# report costs; the ratio is the figure.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
cmake --build "$build" --target mox-cli mox-sample-profile >/dev/null
data="$build/bench-data"
mkdir -p "$data"
profile="$data/large-profile.pb"
if [ ! -s "$profile" ]; then
  echo "generating $profile"
  "$build/bin/mox-sample-profile" large "$profile" 2048 2000
fi
samples=4096000
export MOX_LOG=off
peak() {  # peak resident KiB of one run, its output discarded
  { /usr/bin/time -f "%M" "$@" >/dev/null; } 2>&1 | tail -1
}
text=$(peak "$build/bin/mox-cli" profile-query "$profile" --samples "$samples")
json=$(peak "$build/bin/mox-cli" profile-query "$profile" --samples "$samples" --json)
none=$(peak "$build/bin/mox-cli" profile-query "$profile")
echo "profile-query --samples $samples: text ${text} KiB, --json ${json} KiB" \
  "= $(awk -v a="$json" -v b="$text" 'BEGIN { printf "%.2f", a / b }')x text;" \
  "without --samples ${none} KiB"
