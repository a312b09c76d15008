#!/usr/bin/env bash
# Trace viewers: export the demo's profile report in the Trace Event Format.
set -euo pipefail
speedscope="$(cd "$(dirname "$0")/../.." && pwd)/tests/browser/node_modules/.bin/speedscope"
cd "$DEMO/profile"
echo "\$ mox-cli profile-export profile.pb -o profile.trace.json"
"$MOX_CLI" profile-export profile.pb -o profile.trace.json
if [ -x "$speedscope" ]; then
  echo "open it in speedscope: $speedscope $DEMO/profile/profile.trace.json"
else
  echo "open it in speedscope (scripts/install-deps installs it into tests/browser)"
fi
echo "or load it in Perfetto UI or chrome://tracing"
