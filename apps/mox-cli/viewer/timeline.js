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
  const out = segmentBuffer(model.segmentRoom);
  const scale = width / model.fullEnd;
  const { offset, duration, step, stepCode, look } = model;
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
    const l = look[i];
    if (l < LOOK_SEVERAL) {
      // One segment over the whole sample.
      cover(coverage[l === LOOK_OWN ? stepCode[step[i]] : l - LOOK_ONE], offset[i], offset[i] + duration[i]);
    } else if (l !== LOOK_NONE) {
      const n = sampleSegments(model, i, out);
      for (let j = 0; j < n; j++) cover(coverage[out.kind[j]], out.start[j], out.end[j]);
    }
  }
  return coverage;
}

// First index in [begin, end) of tile samples that can reach into [viewStart, ...):
// the running maximum of sample ends never decreases, and in a row without overlaps
// it is each sample's own end.
function firstReaching(model, tile, viewStart) {
  const { offset, duration } = model;
  const ends = tile.prefixEnd, begin = tile.begin;
  let low = begin, high = tile.end;
  while (low < high) {
    const middle = (low + high) >>> 1;
    const end = ends === null ? offset[middle] + duration[middle] : ends[middle - begin];
    if (end > viewStart) high = middle;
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
  const out = segmentBuffer(model.segmentRoom);
  const reach = new Int32Array(width);
  for (let r = 0; r < rows; r++) {
    const line = r * width;
    for (const x of grid) keys[line + x] = KEY_GRID;
    const tile = model.tiles[r];
    if (tile) paintTimelineRow(model, tile, keys, line, width, viewStart, viewEnd, out, reach);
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

// The pixels [from, cover) that a piece from x0 to x1 paints, both in view pixels in
// [0, width]: the pixels it touches, at least one, inside the line. x0 and x1 are
// not negative, so truncation is floor.
function pixelFrom(x0, width) {
  const from = x0 | 0;
  return from < width ? from : width - 1;
}

function pixelCover(x1, from, width) {
  const floor1 = x1 | 0;
  const cover = floor1 < x1 ? floor1 + 1 : floor1;
  return cover <= from ? from + 1 : cover < width ? cover : width;
}

// Paints the keys of the drawing segments of `tile`'s samples that overlap
// [viewStart, viewEnd) into pixels[line, line + width) as painting every segment in
// sample order would leave them: each clipped to the view and at least 1 px wide, a
// later one over an earlier one. `out` is a segment buffer; `reach` a scratch line of
// `width` zeros, left as it was found.
function paintTimelineRow(model, tile, pixels, line, width, viewStart, viewEnd, out, reach) {
  if (tile.disjoint) paintDisjointRow(model, tile, pixels, line, width, viewStart, viewEnd, out, reach);
  else paintOverlappingRow(model, tile, pixels, line, width, viewStart, viewEnd, out);
}

// A row whose samples follow each other without overlapping, in two passes and
// without a fill per sample. First each sample (or each of its segments) marks only
// its first pixel with its key and in `reach` how far it reaches; then a sweep along
// the row carries each mark over the pixels up to its reach. As a piece starts no
// earlier than the one before it ends, the last mark at a pixel is the last piece
// painted there, and an unmarked pixel shows the mark before it while that reaches it.
function paintDisjointRow(model, tile, pixels, line, width, viewStart, viewEnd, out, reach) {
  const { offset, duration, step, look } = model;
  const scale = width / (viewEnd - viewStart);
  const last = tile.end;
  let first = -1, end = 0;
  for (let i = firstReaching(model, tile, viewStart); i < last; i++) {
    const s = offset[i];
    if (s >= viewEnd) break;
    const e = s + duration[i];
    // Also drops a zero-length sample at or before the view's start.
    if (e <= viewStart) continue;
    const l = look[i];
    if (l === LOOK_NONE) continue;
    const x0 = ((s > viewStart ? s : viewStart) - viewStart) * scale;
    const x1 = ((e < viewEnd ? e : viewEnd) - viewStart) * scale;
    const from = pixelFrom(x0, width);
    let cover = pixelCover(x1, from, width);
    if (first < 0) first = from;
    if (l < LOOK_SEVERAL) {
      pixels[line + from] = KEY_STEPS + step[i] * KEYS_PER_STEP + l;
      reach[from] = cover;
    } else if (e <= viewEnd && x1 < from + 1) {
      // All its segments start in this one pixel: the last one shows.
      pixels[line + from] = lastSegmentKey(model, i);
      reach[from] = cover;
    } else {
      cover = markSegments(model, i, pixels, line, width, viewStart, viewEnd, out, reach);
    }
    if (cover > end) end = cover;
  }
  // Without branches, as marks and gaps follow no pattern a processor could predict:
  // `marked` is 1 at a mark, `covered` 1 below the reach of the last mark.
  let paint = 0, to = 0;
  for (let c = first < 0 ? end : first; c < end; c++) {
    const r = reach[c];
    reach[c] = 0;
    const marked = (r | -r) >>> 31;
    to += marked * (r - to);
    const key = pixels[line + c];
    paint += marked * (key - paint);
    const covered = (c - to) >>> 31;
    pixels[line + c] = key + covered * (paint - key);
  }
}

// Marks each drawing segment of sample `index` that overlaps the view, as
// `paintDisjointRow` marks a sample; returns the furthest reach.
function markSegments(model, index, pixels, line, width, viewStart, viewEnd, out, reach) {
  const n = sampleSegments(model, index, out);
  const scale = width / (viewEnd - viewStart);
  const base = KEY_STEPS + model.step[index] * KEYS_PER_STEP + 1;
  let end = 0;
  for (let j = 0; j < n; j++) {
    const a = out.start[j], b = out.end[j];
    if (!(a < viewEnd && b > viewStart)) continue;
    const from = pixelFrom(((a > viewStart ? a : viewStart) - viewStart) * scale, width);
    const to = pixelCover(((b < viewEnd ? b : viewEnd) - viewStart) * scale, from, width);
    pixels[line + from] = base + out.kind[j];
    reach[from] = to;
    if (to > end) end = to;
  }
  return end;
}

// A row of samples in any order, some overlapping others. Each sample is held back
// until the next is known and paints only the pixels that one leaves showing (a
// sample of several segments all of its own, or nothing when they are all covered).
// A sample drawn as one piece paints one key; only samples of several segments need
// their segments.
function paintOverlappingRow(model, tile, pixels, line, width, viewStart, viewEnd, out) {
  const { offset, duration, step, look } = model;
  const scale = width / (viewEnd - viewStart);
  const sorted = tile.sorted, last = tile.end;
  // The held-back sample, the pixels [from, to) it could paint (none at first), its
  // paint and whether it has several segments.
  let held = -1, heldFrom = 0, heldTo = 0, heldPaint = 0, heldSeveral = false;
  for (let i = firstReaching(model, tile, viewStart); i < last; i++) {
    const s = offset[i];
    if (s >= viewEnd) {
      if (sorted) break;
      continue;
    }
    const e = s + duration[i];
    // Also drops a zero-length sample at or before the view's start.
    if (e <= viewStart) continue;
    const l = look[i];
    if (l === LOOK_NONE) continue;
    const several = l >= LOOK_SEVERAL;
    const x0 = ((s > viewStart ? s : viewStart) - viewStart) * scale;
    const x1 = ((e < viewEnd ? e : viewEnd) - viewStart) * scale;
    const from = pixelFrom(x0, width);
    const cover = pixelCover(x1, from, width);
    const floor1 = x1 | 0;
    // This sample covers [from, cover) without a gap: the held one shows below `from`
    // when this reaches over its end, else all of it shows.
    const below = from < heldTo ? from : heldTo;
    const shown = cover >= heldTo ? below : heldTo;
    if (!heldSeveral) {
      for (let c = line + heldFrom, stop = line + shown; c < stop; c++) pixels[c] = heldPaint;
    } else if (shown > heldFrom) {
      paintHeldBack(model, held, heldFrom, shown, pixels, line, width, viewStart, viewEnd, out);
    }
    held = i;
    heldFrom = from;
    heldSeveral = several;
    heldPaint = KEY_STEPS + step[i] * KEYS_PER_STEP + l;
    // Segments, each at least 1 px wide, reach no further than floor(x1) + 1.
    heldTo = !several ? cover : floor1 + 1 < width ? floor1 + 1 : width;
  }
  if (!heldSeveral) {
    for (let c = line + heldFrom, stop = line + heldTo; c < stop; c++) pixels[c] = heldPaint;
  } else {
    paintSegments(model, held, pixels, line, width, viewStart, viewEnd, out);
  }
}

// Paints sample `index` of several segments, whose pixels from `shown` on the next
// sample paints over. When only its first pixel shows, that pixel takes the paint of
// the last segment starting there: the sample's last one when all of it that the view
// holds starts in that pixel.
function paintHeldBack(model, index, from, shown, pixels, line, width, viewStart, viewEnd, out) {
  if (shown - from !== 1) {
    paintSegments(model, index, pixels, line, width, viewStart, viewEnd, out);
    return;
  }
  const base = KEY_STEPS + model.step[index] * KEYS_PER_STEP + 1;
  const scale = width / (viewEnd - viewStart);
  const e = model.offset[index] + model.duration[index];
  if (e <= viewEnd && (e - viewStart) * scale < from + 1) {
    pixels[line + from] = lastSegmentKey(model, index);
    return;
  }
  const n = sampleSegments(model, index, out);
  for (let j = n - 1; j >= 0; j--) {
    const a = out.start[j];
    if (!(a < viewEnd && out.end[j] > viewStart)) continue;
    const first = Math.floor(((a > viewStart ? a : viewStart) - viewStart) * scale);
    if ((first < width ? first : width - 1) > from) continue;
    pixels[line + from] = base + out.kind[j];
    return;
  }
}

// The key of the last segment of sample `index`, one of several segments: what its
// one pixel shows when all of it that the view holds starts in that pixel.
function lastSegmentKey(model, index) {
  return KEY_STEPS + model.step[index] * KEYS_PER_STEP + 1 + (model.look[index] & (LOOK_SEVERAL - 1));
}

// Paints each drawing segment of sample `index` that overlaps the view.
function paintSegments(model, index, pixels, line, width, viewStart, viewEnd, out) {
  const n = sampleSegments(model, index, out);
  const scale = width / (viewEnd - viewStart);
  const base = KEY_STEPS + model.step[index] * KEYS_PER_STEP + 1;
  for (let j = 0; j < n; j++) {
    const a = out.start[j], b = out.end[j];
    if (!(a < viewEnd && b > viewStart)) continue;
    const from = pixelFrom(((a > viewStart ? a : viewStart) - viewStart) * scale, width);
    const to = pixelCover(((b < viewEnd ? b : viewEnd) - viewStart) * scale, from, width);
    const paint = base + out.kind[j];
    for (let c = line + from, stop = line + to; c < stop; c++) pixels[c] = paint;
  }
}

