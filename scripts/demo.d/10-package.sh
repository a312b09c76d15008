#!/usr/bin/env bash
# Generates a 128-tile sample application package and inspects it.
set -euo pipefail
"$BUILD/bin/mox-sample-package" "$DEMO/sample.pkg" --tiles 128
"$MOX_CLI" package-inspect "$DEMO/sample.pkg" --bindings --tile 7
