#!/usr/bin/env bash
# The profile viewer: render the demo's profile report as one self-contained page.
set -euo pipefail
cd "$DEMO/profile"
echo "\$ mox-cli profile-render profile.pb -o profile.html"
"$MOX_CLI" profile-render profile.pb -o profile.html
echo "open $DEMO/profile/profile.html in a browser to explore the profile"
