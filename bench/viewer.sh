#!/usr/bin/env bash
# Profile viewer benchmark on the generated 2048 tiles x 2000 samples report:
# profile-render against profile-inspect of the same file (time and peak memory),
# the page's size against the report's, and in headless Chromium the page's load
# to its first complete draw and its redraw after a zoom, against JSON.parse of
# the embedded document alone.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
cmake --build "$build" --target mox-cli mox-sample-profile >/dev/null
data="$build/bench-data"
mkdir -p "$data"
# Interleaved tile programs by default, as devices produce; VIEWER_SHAPE=repetitive or
# random for the generator's other shapes.
shape=${VIEWER_SHAPE:-interleaved}
profile="$data/large-profile-$shape.pb"
page="$data/large-profile-$shape.html"
if [ ! -s "$profile" ]; then
  echo "generating $profile"
  "$build/bin/mox-sample-profile" large "$profile" 2048 2000 "$shape"
fi
cat "$profile" >/dev/null
export MOX_LOG=off
measure() { { /usr/bin/time -f "%e %M" "$@" >/dev/null; } 2>&1 | tail -1; }
read -r render_s render_kb < <(measure "$build/bin/mox-cli" profile-render "$profile" -o "$page")
read -r inspect_s inspect_kb < <(measure "$build/bin/mox-cli" profile-inspect "$profile")
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
size=$(stat -L -c %s "$profile")
page_size=$(stat -L -c %s "$page")
echo "profile-render: ${render_s} s, peak ${render_kb} KB; profile-inspect: ${inspect_s} s, peak ${inspect_kb} KB"
echo "profile-render / profile-inspect: time $(ratio "$render_s" "$inspect_s")x, memory $(ratio "$render_kb" "$inspect_kb")x"
echo "page: $page_size bytes = $(ratio "$page_size" "$size")x the report ($size bytes)"
node "$here/viewer/browser.mjs" "$page" | node -e '
  const r = JSON.parse(require("fs").readFileSync(0, "utf8"));
  const f = (v) => v.toFixed(0) + " ms";
  console.log(`JSON.parse of the document: ${f(r.parse)}; first complete draw: ${f(r.firstDraw)} = ${(r.firstDraw / r.parse).toFixed(2)}x the parse`);
  console.log(`of it decoding and first draw in the page itself: ${f(r.ownWork)} = ${(r.ownWork / r.parse).toFixed(2)}x the parse`);
  console.log(`redraws after zoom: ${r.redraws.map(f).join(", ")}`);'
