#!/usr/bin/env bash
# Comparing runs: two runs of the same workload, the second with one kernel made
# 10 % slower, compared group by group; then the CI gate failing on that kernel.
set -euo pipefail
work="$DEMO/diff"
mkdir -p "$work"
cd "$work"
"$BUILD/bin/mox-sample-profile" large base.pb 64 2000 interleaved 1
"$BUILD/bin/mox-sample-profile" large new.pb 64 2000 interleaved 4 softmax_f32_rows
run() {
  echo "\$ mox-cli $*"
  "$MOX_CLI" "$@"
}
run profile-diff base.pb new.pb --limit 4
echo "\$ mox-cli profile-diff base.pb new.pb --json --limit 1"
"$MOX_CLI" profile-diff base.pb new.pb --json --limit 1 >diff.json
head -n 24 diff.json
echo "  ..."
echo "\$ mox-cli profile-diff base.pb new.pb --limit 1 --fail-on-regression"
status=0
"$MOX_CLI" profile-diff base.pb new.pb --limit 1 --fail-on-regression || status=$?
echo "exit status $status (the gate fails on the slower kernel)"
[ "$status" -eq 1 ]
