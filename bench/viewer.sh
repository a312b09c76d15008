#!/usr/bin/env bash
# Profile viewer benchmark on generated 2048 tiles x 2000 samples reports of each shape:
# profile-render against profile-inspect of the same file (time and peak memory),
# the page's size against the report's, and in headless Chromium the page's load
# to its first complete draw and its redraws after zooming, a filter change and a
# pan, against JSON.parse of the embedded document alone; and the JavaScript heap
# after load against the document's size, for the page as rendered, for the same
# page keeping its data document (the page before it dropped it), without the
# browser's script compilation cache, and for a page of the data constant alone.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
cmake --build "$build" --target mox-cli mox-sample-profile >/dev/null
data="$build/bench-data"
mkdir -p "$data"
export MOX_LOG=off
measure() { { /usr/bin/time -f "%e %M" "$@" >/dev/null; } 2>&1 | tail -1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
heap_of() { node "$here/viewer/browser.mjs" "$@" | node -e 'console.log(JSON.parse(require("fs").readFileSync(0, "utf8")).heap)'; }

# Both generator shapes: tile programs interleaved, as devices produce, and the
# friendlier repetitive one; VIEWER_SHAPES picks others (random).
for shape in ${VIEWER_SHAPES:-interleaved repetitive}; do
  echo "== $shape profile"
  profile="$data/large-profile-$shape.pb"
  page="$data/large-profile-$shape.html"
  if [ ! -s "$profile" ]; then
    echo "generating $profile"
    "$build/bin/mox-sample-profile" large "$profile" 2048 2000 "$shape"
  fi
  cat "$profile" >/dev/null
  read -r render_s render_kb < <(measure "$build/bin/mox-cli" profile-render "$profile" -o "$page")
  read -r inspect_s inspect_kb < <(measure "$build/bin/mox-cli" profile-inspect "$profile")
  size=$(stat -L -c %s "$profile")
  page_size=$(stat -L -c %s "$page")
  echo "profile-render: ${render_s} s, peak ${render_kb} KB; profile-inspect: ${inspect_s} s, peak ${inspect_kb} KB"
  echo "profile-render / profile-inspect: time $(ratio "$render_s" "$inspect_s")x, memory $(ratio "$render_kb" "$inspect_kb")x"
  echo "page: $page_size bytes = $(ratio "$page_size" "$size")x the report ($size bytes)"
  kept="${page%.html}-keeping-data.html"
  grep -v "delete DATA\[member\]" "$page" >"$kept"
  kept_heap=$(heap_of "$kept")
  rm -f "$kept"
  # The browser keeps the compiled script, and with it the data literal's boilerplate,
  # in its compilation cache; the same page without that cache shows what remains.
  uncached_heap=$(heap_of "$page" --no-compilation-cache)
  # What the page's format alone keeps: a script of nothing but the data constant,
  # whose members are then dropped.
  floor="${page%.html}-data-only.html"
  { echo '<!doctype html><script>'; grep -m1 '^const DATA = ' "$page"
    echo 'performance.mark("mox-data"); for (const m of Object.keys(DATA)) delete DATA[m]; performance.mark("mox-first-draw");</script>'; } >"$floor"
  floor_heap=$(heap_of "$floor")
  rm -f "$floor"
  node "$here/viewer/browser.mjs" "$page" | KEPT_HEAP="$kept_heap" UNCACHED_HEAP="$uncached_heap" FLOOR_HEAP="$floor_heap" node -e '
    const r = JSON.parse(require("fs").readFileSync(0, "utf8"));
    const f = (v) => v.toFixed(0) + " ms";
    const mib = (v) => (v / 1048576).toFixed(0) + " MiB";
    const ratio = (v) => (v / r.bytes).toFixed(2) + "x";
    const kept = Number(process.env.KEPT_HEAP), uncached = Number(process.env.UNCACHED_HEAP);
    const floor = Number(process.env.FLOOR_HEAP);
    console.log(`JSON.parse of the document: ${f(r.parse)}; first complete draw: ${f(r.firstDraw)} = ${(r.firstDraw / r.parse).toFixed(2)}x the parse`);
    console.log(`of it decoding and first draw in the page itself: ${f(r.ownWork)} = ${(r.ownWork / r.parse).toFixed(2)}x the parse`);
    const [in1, in2, out1, out2, kind1, kind2, pan] = r.redraws;
    console.log(`redraws: zoom in ${f(in1)}, ${f(in2)}; zoom out ${f(out1)}, ${f(out2)}; kind filter ${f(kind1)}, ${f(kind2)}; pan ${f(pan)}`);
    console.log(`timeline keys of a new view, warm, best of 5: full view ${f(r.keys[0])}, one zoom step in ${f(r.keys[1])}`);
    console.log(`JavaScript heap after load: ${mib(r.heap)} = ${ratio(r.heap)} the document (${mib(r.bytes)}); keeping the document: ${mib(kept)} = ${ratio(kept)}; without the script compilation cache: ${mib(uncached)} = ${ratio(uncached)}`);
    console.log(`of it the data constant alone, its members dropped: ${mib(floor)} = ${ratio(floor)}; the viewer itself: ${mib(r.heap - floor)} = ${ratio(r.heap - floor)}`);'
done
