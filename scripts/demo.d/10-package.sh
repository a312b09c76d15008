#!/usr/bin/env bash
# Generates the sample application (a 128-tile package, its bootloader ELF, a
# captured configuration image, and call inputs with the outputs the emulated device
# gives for them) and inspects the package.
set -euo pipefail
app="$DEMO/app"
rm -rf "$app"
mkdir -p "$app"
"$BUILD/bin/mox-sample-package" "$app/sample.pkg" --tiles 128 \
  --bootloader "$app/bootloader.elf" --config "$app/device.cfg" --runs "$app/runs"
echo "sample application in $app: $(cd "$app" && echo sample.pkg bootloader.elf device.cfg runs/*)"
"$MOX_CLI" package-inspect "$app/sample.pkg" --bindings --tile 7
