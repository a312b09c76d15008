#!/usr/bin/env bash
# Profile viewer benchmark on generated 2048 tiles x 2000 samples reports of three
# shapes (interleaved, repetitive, unshared; VIEWER_SHAPES picks others):
# - profile-render against profile-inspect of the same file, best of three;
# - in headless Chromium, the page's own load work (median first complete draw of the
#   page minus that of a page holding only the data constant, and the same measured
#   within each load) against one JSON.parse of its document (median), over
#   VIEWER_LOADS loads of each (default 5), alternated;
# - the JavaScript heap after load and a full collection, less that of the page of the
#   data constant alone, against the document's size;
# - each interaction of the sequence in bench/viewer/browser.mjs, from its input event
#   to the end of the last task it causes, the frame that paints it included: wall
#   time, and the main thread's CPU time in those tasks, which a busy machine inflates
#   far less; with VIEWER_ROUNDS rounds (default 1), also each one's median over them.
# With VIEWER_BASELINE=<git revision>, the page script of that revision is measured
# too, on the same documents, alternating with this one ("before" and "after").
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common/profiles.sh"
cmake --build "$build" --target mox-cli mox-sample-profile >/dev/null
loads=${VIEWER_LOADS:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The page of `page` with the script (after its data line) of revision $1's viewer.
baseline_page() {
  local revision=$1 page=$2 out=$3 parts="$work/parts-$1"
  if [ ! -d "$parts" ]; then
    mkdir -p "$parts"
    git -C "$here/.." archive "$revision" apps/mox-cli/viewer apps/mox-cli/assemble_page.cmake | tar -x -C "$parts"
    cmake -DPARTS="$parts/apps/mox-cli/viewer" -DOUTPUT="$parts/page.html" -P "$parts/apps/mox-cli/assemble_page.cmake"
  fi
  node -e '
    const fs = require("fs");
    const [template, page, out] = process.argv.slice(1).map((p, i) => (i < 2 ? fs.readFileSync(p, "utf8") : p));
    const data = page.slice(page.indexOf("const DATA = "), page.indexOf(";\n", page.indexOf("const DATA = ")) + 2);
    fs.writeFileSync(out, template.replace("const DATA = __PROFILE_JSON__;\n", () => data));
  ' "$parts/page.html" "$page" "$out"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
field() { node -e 'const r = JSON.parse(require("fs").readFileSync(0, "utf8")); console.log(r[process.argv[1]])' "$1"; }

for shape in ${VIEWER_SHAPES:-interleaved repetitive unshared}; do
  echo "== $shape profile"
  profile=$(bench_profile "$shape")
  page="$work/$shape.html"
  declare -A wall=() rss=()
  for round in 1 2 3; do
    timed_run render "$build/bin/mox-cli" profile-render "$profile" -o "$page"
    timed_run inspect "$build/bin/mox-cli" profile-inspect "$profile"
  done
  render_s=$(echo -n "${wall[render]}" | best); inspect_s=$(echo -n "${wall[inspect]}" | best)
  echo "profile-render ${render_s} s / profile-inspect ${inspect_s} s = $(ratio "$render_s" "$inspect_s")x (best of 3)"
  floor="$work/$shape-data-only.html"
  { echo '<!doctype html><script>'; grep -m1 '^const DATA = ' "$page"
    echo 'performance.mark("mox-first-draw");</script>'; } >"$floor"
  versions=(after)
  declare -A pages=([after]="$page" [floor]="$floor")
  if [ -n "${VIEWER_BASELINE:-}" ]; then
    baseline_page "$VIEWER_BASELINE" "$page" "$work/$shape-before.html"
    pages[before]="$work/$shape-before.html"
    versions=(before after)
  fi
  declare -A draw=() parse=() heap=() within=()
  for round in $(seq "$loads"); do
    for version in "${versions[@]}" floor; do
      result=$(node "$here/viewer/browser.mjs" load "${pages[$version]}")
      draw[$version]+="$(field firstDraw <<<"$result")"$'\n'
      heap[$version]+="$(field heap <<<"$result")"$'\n'
      within[$version]+="$(field ownWork <<<"$result")"$'\n'
      parse[$version]+="$(field parse <<<"$result")"$'\n'
      bytes=$(field bytes <<<"$result")
    done
  done
  parse_ms=$(echo -n "${parse[floor]}${parse[after]}" | median)
  floor_draw=$(echo -n "${draw[floor]}" | median)
  floor_heap=$(echo -n "${heap[floor]}" | median)
  echo "document: $bytes bytes; JSON.parse $(printf %.0f "$parse_ms") ms (median); page of the data constant alone: $(printf %.0f "$floor_draw") ms to its end (median of $loads)"
  for version in "${versions[@]}"; do
    own=$(awk -v a="$(echo -n "${draw[$version]}" | median)" -v b="$floor_draw" 'BEGIN { print a - b }')
    own_heap=$(awk -v a="$(echo -n "${heap[$version]}" | median)" -v b="$floor_heap" 'BEGIN { print a - b }')
    # The same measured within each load, from the data constant's value to the first
    # draw: steadier than a difference of two loads of several seconds.
    own_within=$(echo -n "${within[$version]}" | median)
    echo "$version: own load work $(printf %.0f "$own") ms = $(ratio "$own" "$parse_ms")x JSON.parse" \
      "(within the load: $(printf %.0f "$own_within") ms = $(ratio "$own_within" "$parse_ms")x);" \
      "own heap $(awk -v h="$own_heap" 'BEGIN { printf "%.0f", h / 1048576 }') MiB = $(ratio "$own_heap" "$bytes")x the document"
  done
  # Each round's interactions, one JSON line per round and version; then, per version,
  # each interaction's median over the rounds.
  for round in $(seq "${VIEWER_ROUNDS:-1}"); do
    for version in "${versions[@]}"; do
      node "$here/viewer/browser.mjs" interactions "${pages[$version]}" | tee -a "$work/$shape-$version.rounds" |
        VERSION=$version node "$here/viewer/latencies.mjs" round
    done
  done
  for version in "${versions[@]}"; do
    VERSION=$version node "$here/viewer/latencies.mjs" median <"$work/$shape-$version.rounds"
  done
  unset wall rss pages draw parse heap within
done
