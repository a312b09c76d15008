#!/usr/bin/env bash
# Profiles: extract a report from a profiled application's device output, then
# inspect it, query it (text and JSON) and calibrate kernel costs from it.
set -euo pipefail
work="$DEMO/profile"
mkdir -p "$work"
cd "$work"
"$BUILD/bin/mox-sample-profile" package profiled.pkg device-output.bin
run() {
  echo "\$ mox-cli $*"
  "$MOX_CLI" "$@"
}
run profile-extract profiled.pkg device-output.bin -o profile.pb
run profile-inspect profile.pb
run profile-query profile.pb --samples 3
run profile-query profile.pb --group-by phase --kind exchange --limit 3 --json
run profile-calibrate profile.pb -o calibration.json --build-id demo-build
echo "calibration.json: $(grep -c '"kernel"' calibration.json) measurements"
