// ---------------------------------------------------------------------------
// View arithmetic.

function clampView(start, end, fullEnd) {
  start = Math.min(Math.max(start, 0), fullEnd);
  // At least one cycle wide, even at the very end of the profile.
  end = Math.max(start + 1, Math.min(end, fullEnd));
  return [Math.round(start), Math.round(end)];
}

// The view after zooming by `factor` around `anchor`, which keeps its relative place.
function zoomedView(start, end, factor, anchor, fullEnd) {
  const span = end - start;
  const relative = span > 0 ? (anchor - start) / span : 0.5;
  const next = Math.max(1, Math.min(fullEnd, span / factor));
  let from = anchor - relative * next;
  if (from < 0) from = 0;
  if (from + next > fullEnd) from = fullEnd - next;
  return [from, from + next];
}

// Overview coverage: per drawing kind and pixel column, how many tiles' worth of
// the column the kind covers.
function overviewCoverage(model, width) {
  const coverage = DRAW_KINDS.map(() => new Float64Array(width));
  const out = segmentBuffer(64);
  const scale = width / model.fullEnd;
  const { offset, duration, step, stepCode, sampleSwept } = model;
  const cover = (column, start, end) => {
    const a = Math.min(width, Math.max(0, start * scale));
    const b = Math.min(width, Math.max(0, end * scale));
    if (!(b > a)) return;
    const first = Math.floor(a), last = Math.ceil(b) - 1;
    if (first >= last) {
      column[first] += b - a;
      return;
    }
    column[first] += first + 1 - a;
    column[last] += b - last;
    for (let c = first + 1; c < last; c++) column[c] += 1;
  };
  for (let i = 0; i < model.sampleCount; i++) {
    const si = step[i];
    if (sampleSwept[i] !== 1) {
      // One segment of the sample's own kind.
      cover(coverage[stepCode[si]], offset[i], offset[i] + duration[i]);
      continue;
    }
    const n = sampleSegments(model, i, out);
    for (let j = 0; j < n; j++) cover(coverage[out.kind[j]], out.start[j], out.end[j]);
  }
  return coverage;
}

// First index in [begin, end) of tile samples that can reach into [viewStart, ...):
// prefixEnd is the running maximum of sample ends, so it never decreases.
function firstReaching(model, tile, viewStart) {
  let low = tile.begin, high = tile.end;
  while (low < high) {
    const middle = (low + high) >>> 1;
    if (model.prefixEnd[middle] > viewStart) high = middle;
    else low = middle + 1;
  }
  return low;
}

// ---------------------------------------------------------------------------
// Timeline painting into 32-bit pixels (one row line per tile).

// The timeline is painted as keys, which say what each pixel shows whatever the
// filters: 0 the background, 1 a grid line, and per step one key for a piece of the
// step's own kind and one per drawing kind of its swept segments. A filter change only
// maps the keys to other colours.
const KEY_BLANK = 0, KEY_GRID = 1, KEY_STEPS = 2, KEYS_PER_STEP = 1 + DRAW_KINDS.length;

// Pixel values of every key for the step filter result `matched` (1 per matching
// step): a piece of its own kind takes its step's colour, a swept segment the colour
// of its drawing kind, an unmatched sample grey. `rgba` turns a CSS colour into a
// pixel value.
function timelineColours(model, matched, rgba) {
  const kind = Uint32Array.from(DRAW_KINDS, (name) => rgba(KIND_COLOURS[name]));
  const unmatched = rgba(UNMATCHED_COLOUR);
  const colours = new Uint32Array(KEY_STEPS + model.steps.length * KEYS_PER_STEP);
  colours[KEY_BLANK] = rgba("#ffffff");
  colours[KEY_GRID] = rgba("#777777");
  for (let si = 0; si < model.steps.length; si++) {
    const base = KEY_STEPS + si * KEYS_PER_STEP;
    if (matched[si] !== 1) {
      colours.fill(unmatched, base, base + KEYS_PER_STEP);
      continue;
    }
    const code = model.stepCode[si];
    colours[base] = code === D_COMPUTE ? rgba(model.stepColour[si]) : kind[code];
    colours.set(kind, base + 1);
  }
  return colours;
}

// The keys of the whole timeline for a view, one line of `width` per tile row:
// background, grid lines, then each row as painting every segment would leave it.
// Built once per view and width; filters and row height only change its colouring.
function timelineKeys(model, width, viewStart, viewEnd) {
  const rows = Math.max(1, model.tiles.length);
  const keyCount = KEY_STEPS + model.steps.length * KEYS_PER_STEP;
  const keys = keyCount <= 0x10000 ? new Uint16Array(rows * width) : new Uint32Array(rows * width);
  const grid = [];
  for (let g = 0; g <= 10; g++) grid.push(Math.min(width - 1, Math.round(g * width / 10)));
  const out = segmentBuffer(64);
  for (let r = 0; r < rows; r++) {
    const line = r * width;
    for (const x of grid) keys[line + x] = KEY_GRID;
    const tile = model.tiles[r];
    if (tile) paintTimelineRow(model, tile, keys, line, width, viewStart, viewEnd, out);
  }
  return keys;
}

// Colours `keys` (rows of `width`) into 32-bit pixels, each row `rowHeight` lines high.
function colourTimeline(keys, colours, pixels, width, rowHeight) {
  const rows = keys.length / width;
  for (let r = 0; r < rows; r++) {
    const line = r * rowHeight * width;
    for (let c = 0, k = r * width; c < width; c++, k++) pixels[line + c] = colours[keys[k]];
    for (let y = 1; y < rowHeight; y++) pixels.copyWithin(line + y * width, line, line + width);
  }
}

// Paints the keys of the drawing segments of `tile`'s samples that overlap
// [viewStart, viewEnd) into pixels[line, line + width), in sample order, each clipped to the view and at
// least 1 px wide, a later piece over an earlier one. Each sample is held back until
// the next is known and paints only the pixels that one leaves showing (a swept
// sample all of its own, or nothing when they are all covered), so the row ends
// exactly as painting every sample would leave it. `out` is a segment buffer.
function paintTimelineRow(model, tile, pixels, line, width, viewStart, viewEnd, out) {
  const { offset, duration, step, sampleSwept } = model;
  const scale = width / (viewEnd - viewStart);
  const sorted = tile.sorted, last = tile.end;
  // The held-back sample, the pixels [from, to) it could paint (none at first), its
  // paint and whether it is swept (several segments).
  let held = -1, heldFrom = 0, heldTo = 0, heldPaint = 0, heldSwept = false;
  for (let i = firstReaching(model, tile, viewStart); i < last; i++) {
    const s = offset[i];
    if (s >= viewEnd) {
      if (sorted) break;
      continue;
    }
    const e = s + duration[i];
    // Also drops a zero-length sample at or before the view's start.
    if (e <= viewStart) continue;
    const swept = sampleSwept[i] === 1;
    // A swept sample of zero length has no segments.
    if (swept && s === e) continue;
    const x0 = ((s > viewStart ? s : viewStart) - viewStart) * scale;
    const x1 = ((e < viewEnd ? e : viewEnd) - viewStart) * scale;
    // x0 and x1 lie in [0, width], so truncation is floor.
    let from = x0 | 0;
    const floor1 = x1 | 0;
    let cover = floor1 < x1 ? floor1 + 1 : floor1;
    if (cover <= from) cover = from + 1;
    if (from >= width) from = width - 1;
    if (cover > width) cover = width;
    // This sample covers [from, cover) without a gap: the held one shows below `from`
    // when this reaches over its end, else all of it shows.
    const below = from < heldTo ? from : heldTo;
    const shown = cover >= heldTo ? below : heldTo;
    if (!heldSwept) {
      for (let c = line + heldFrom, stop = line + shown; c < stop; c++) pixels[c] = heldPaint;
    } else if (shown > heldFrom) {
      paintHeldBack(model, held, heldFrom, shown, pixels, line, width, viewStart, viewEnd, out);
    }
    held = i;
    heldFrom = from;
    heldSwept = swept;
    heldPaint = KEY_STEPS + step[i] * KEYS_PER_STEP;
    // A swept sample's segments, each at least 1 px wide, reach no further than floor(x1) + 1.
    heldTo = !swept ? cover : floor1 + 1 < width ? floor1 + 1 : width;
  }
  if (!heldSwept) {
    for (let c = line + heldFrom, stop = line + heldTo; c < stop; c++) pixels[c] = heldPaint;
  } else {
    paintSegments(model, held, pixels, line, width, viewStart, viewEnd, out);
  }
}

// Paints swept sample `index`, whose pixels from `shown` on the next sample paints
// over. When only its first pixel shows, that pixel takes the paint of the last
// segment starting there.
function paintHeldBack(model, index, from, shown, pixels, line, width, viewStart, viewEnd, out) {
  if (shown - from !== 1) {
    paintSegments(model, index, pixels, line, width, viewStart, viewEnd, out);
    return;
  }
  const n = sampleSegments(model, index, out);
  const scale = width / (viewEnd - viewStart);
  for (let j = n - 1; j >= 0; j--) {
    const a = out.start[j];
    if (!(a < viewEnd && out.end[j] > viewStart)) continue;
    const first = Math.floor(((a > viewStart ? a : viewStart) - viewStart) * scale);
    if ((first < width ? first : width - 1) > from) continue;
    pixels[line + from] = KEY_STEPS + model.step[index] * KEYS_PER_STEP + 1 + out.kind[j];
    return;
  }
}

// Paints each drawing segment of sample `index` that overlaps the view.
function paintSegments(model, index, pixels, line, width, viewStart, viewEnd, out) {
  const n = sampleSegments(model, index, out);
  const scale = width / (viewEnd - viewStart);
  const base = KEY_STEPS + model.step[index] * KEYS_PER_STEP + 1;
  for (let j = 0; j < n; j++) {
    const a = out.start[j], b = out.end[j];
    if (!(a < viewEnd && b > viewStart)) continue;
    let from = Math.floor(((a > viewStart ? a : viewStart) - viewStart) * scale);
    let to = Math.ceil(((b < viewEnd ? b : viewEnd) - viewStart) * scale);
    if (to <= from) to = from + 1;
    if (from >= width) from = width - 1;
    if (to > width) to = width;
    const paint = base + out.kind[j];
    for (let c = line + from, stop = line + to; c < stop; c++) pixels[c] = paint;
  }
}

