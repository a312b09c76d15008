
// ---------------------------------------------------------------------------
// Painting of timeline rows as keys, one 32-bit or 16-bit value per pixel, which say
// what the pixel shows whatever the filters: 0 the background, 1 a grid line, and per
// step one key for a piece of the step's own kind and one per drawing kind of its
// swept segments. A filter change only maps the keys to other colours.

const RowPainter = (() => {
  const { DRAW_KINDS } = Kinds;
  const { LOOK_ONE, LOOK_SEVERAL, LOOK_NONE, LOOK_KIND, segmentBuffer, sampleSegments } = Segments;
  const { firstReaching } = Model;
  const KEY_BLANK = 0, KEY_GRID = 1, KEY_STEPS = 2;
  // A swept step's keys: its own kind, then one per drawing kind (LOOK_ONE + kind);
  // other steps only show their own kind.
  const SWEPT_KEYS = LOOK_ONE + DRAW_KINDS.length;
  // Grid lines at every tenth of the width, both edges included.
  const GRID_PARTS = 10;

  // The first key of each step class, and after them the number of keys: kept on the
  // model. Steps of a class look alike, so they share their keys.
  function keyBases(model) {
    if (!model.keyBase) {
      const classes = model.classStep.length;
      const base = new Uint32Array(classes + 1);
      let next = KEY_STEPS;
      for (let c = 0; c < classes; c++) {
        base[c] = next;
        next += model.classSwept[c] === 1 ? SWEPT_KEYS : 1;
      }
      base[classes] = next;
      model.keyBase = base;
    }
    return model.keyBase;
  }

  // The key of class `cls` in slot `slot`, with `keyBase` the first keys of classes:
  // slot 0 (LOOK_OWN) for a piece of the class's own kind, LOOK_ONE + k for a segment
  // of drawing kind k of a swept class.
  function stepKey(keyBase, cls, slot) {
    return keyBase[cls] + slot;
  }

  function keyOf(model, cls, slot) {
    return stepKey(keyBases(model), cls, slot);
  }

  function keyCount(model) {
    return keyBases(model)[model.classStep.length];
  }

  // What painting a view needs: the model, the key line `keys`, the view and its
  // scale in pixels per cycle, a segment buffer and a scratch line of `width` zeros.
  function painterContext(model, keys, width, viewStart, viewEnd) {
    return {
      model, keys, width, viewStart, viewEnd, scale: width / (viewEnd - viewStart), keyBase: keyBases(model),
      out: segmentBuffer(model.longestSweep), reach: new Int32Array(width),
    };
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

  // The keys of the whole timeline for a view, one line of `width` per tile row:
  // background, grid lines, then each row as painting every segment would leave it.
  // They go into `reuse` (keys of another view, overwritten) when it has the size and
  // type needed: a picture's worth of memory taken anew for each view would soon make
  // the browser collect its whole heap.
  function timelineKeys(model, width, viewStart, viewEnd, reuse = null) {
    return Tasks.finish(paintKeys(model, width, viewStart, viewEnd, reuse));
  }

  // The keys of timelineKeys, a chunk of rows at a time.
  function* paintKeys(model, width, viewStart, viewEnd, reuse = null) {
    const rows = Math.max(1, model.tiles.length);
    const type = keyCount(model) <= 0x10000 ? Uint16Array : Uint32Array;
    const fits = reuse !== null && reuse.constructor === type && reuse.length === rows * width;
    const keys = fits ? reuse.fill(KEY_BLANK) : new type(rows * width);
    const grid = [];
    for (let g = 0; g <= GRID_PARTS; g++) grid.push(Math.min(width - 1, Math.round(g * width / GRID_PARTS)));
    const context = painterContext(model, keys, width, viewStart, viewEnd);
    let painted = 0;
    for (let r = 0; r < rows; r++) {
      const line = r * width;
      for (const x of grid) keys[line + x] = KEY_GRID;
      if (r < model.tiles.length) {
        paintRow(context, r, line);
        painted += model.tiles[r].end - model.tiles[r].begin;
        if (painted >= Tasks.CHUNK) { painted = 0; yield; }
      }
    }
    return keys;
  }

  // Paints the keys of the drawing segments of the samples of tile row r that overlap
  // the view into keys[line, line + width) as painting every segment in sample order
  // would leave them: each clipped to the view and at least 1 px wide, a later one over
  // an earlier one.
  function paintRow(context, r, line) {
    if (context.model.rowDisjoint[r] === 1) paintDisjointRow(context, r, line);
    else paintOverlappingRow(context, r, line);
  }

  // A row whose samples follow each other without overlapping, in two passes and
  // without a fill per sample. First each sample (or each of its segments) marks only
  // its first pixel with its key and in `reach` how far it reaches; then a sweep along
  // the row carries each mark over the pixels up to its reach. As a piece starts no
  // earlier than the one before it ends, the last mark at a pixel is the last piece
  // painted there, and an unmarked pixel shows the mark before it while that reaches it.
  function paintDisjointRow(context, r, line) {
    const { model, keys, width, viewStart, viewEnd, scale, reach, keyBase } = context;
    const { offset, duration, step, look, stepClass } = model;
    const last = model.tiles[r].end;
    let first = -1, end = 0;
    for (let i = firstReaching(model, r, viewStart); i < last; i++) {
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
        keys[line + from] = stepKey(keyBase, stepClass[step[i]], l);
        reach[from] = cover;
      } else if (e <= viewEnd && x1 < from + 1) {
        // All its segments start in this one pixel: the last one shows.
        keys[line + from] = lastSegmentKey(context, i);
        reach[from] = cover;
      } else {
        cover = markSegments(context, i, line);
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
      const key = keys[line + c];
      paint += marked * (key - paint);
      const covered = (c - to) >>> 31;
      keys[line + c] = key + covered * (paint - key);
    }
  }

  // Each drawing segment of sample `index` that overlaps the view, as its pixels
  // [from, to) and its key, to `visit`; returns the furthest `to`.
  function forEachSegment(context, index, visit) {
    const { model, width, viewStart, viewEnd, scale, out, keyBase } = context;
    const n = sampleSegments(model, index, out);
    const cls = model.stepClass[model.step[index]];
    let end = 0;
    for (let j = 0; j < n; j++) {
      const a = out.start[j], b = out.end[j];
      if (!(a < viewEnd && b > viewStart)) continue;
      const from = pixelFrom(((a > viewStart ? a : viewStart) - viewStart) * scale, width);
      const to = pixelCover(((b < viewEnd ? b : viewEnd) - viewStart) * scale, from, width);
      visit(from, to, stepKey(keyBase, cls, LOOK_ONE + out.kind[j]));
      if (to > end) end = to;
    }
    return end;
  }

  // Marks each drawing segment of sample `index` that overlaps the view, as
  // `paintDisjointRow` marks a sample; returns the furthest reach.
  function markSegments(context, index, line) {
    const { keys, reach } = context;
    return forEachSegment(context, index, (from, to, key) => {
      keys[line + from] = key;
      reach[from] = to;
    });
  }

  // Paints each drawing segment of sample `index` that overlaps the view.
  function paintSegments(context, index, line) {
    const keys = context.keys;
    forEachSegment(context, index, (from, to, key) => keys.fill(key, line + from, line + to));
  }

  // A row of samples in any order, some overlapping others. Each sample is held back
  // until the next is known and paints only the pixels that one leaves showing (a
  // sample of several segments all of its own, or nothing when they are all covered).
  // A sample drawn as one piece paints one key; only samples of several segments need
  // their segments.
  function paintOverlappingRow(context, r, line) {
    const { model, keys, width, viewStart, viewEnd, scale, keyBase } = context;
    const { offset, duration, step, look, stepClass } = model;
    const sorted = model.rowSorted[r] === 1, last = model.tiles[r].end;
    // The held-back sample, the pixels [from, to) it could paint (none at first), its
    // paint and whether it has several segments.
    let held = -1, heldFrom = 0, heldTo = 0, heldPaint = 0, heldSeveral = false;
    for (let i = firstReaching(model, r, viewStart); i < last; i++) {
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
        for (let c = line + heldFrom, stop = line + shown; c < stop; c++) keys[c] = heldPaint;
      } else if (shown > heldFrom) {
        paintHeldBack(context, held, heldFrom, shown, line);
      }
      held = i;
      heldFrom = from;
      heldSeveral = several;
      heldPaint = stepKey(keyBase, stepClass[step[i]], l);
      // Segments, each at least 1 px wide, reach no further than floor(x1) + 1.
      heldTo = !several ? cover : floor1 + 1 < width ? floor1 + 1 : width;
    }
    if (!heldSeveral) {
      for (let c = line + heldFrom, stop = line + heldTo; c < stop; c++) keys[c] = heldPaint;
    } else {
      paintSegments(context, held, line);
    }
  }

  // Paints sample `index` of several segments, whose pixels from `shown` on the next
  // sample paints over. When only its first pixel shows, that pixel takes the paint of
  // the last segment starting there: the sample's last one when all of it that the view
  // holds starts in that pixel.
  function paintHeldBack(context, index, from, shown, line) {
    if (shown - from !== 1) {
      paintSegments(context, index, line);
      return;
    }
    const { model, keys, width, viewStart, viewEnd, scale, out } = context;
    const e = model.offset[index] + model.duration[index];
    if (e <= viewEnd && (e - viewStart) * scale < from + 1) {
      keys[line + from] = lastSegmentKey(context, index);
      return;
    }
    const n = sampleSegments(model, index, out);
    for (let j = n - 1; j >= 0; j--) {
      const a = out.start[j];
      if (!(a < viewEnd && out.end[j] > viewStart)) continue;
      if (pixelFrom(((a > viewStart ? a : viewStart) - viewStart) * scale, width) > from) continue;
      keys[line + from] = stepKey(context.keyBase, model.stepClass[model.step[index]], LOOK_ONE + out.kind[j]);
      return;
    }
  }

  // The key of the last segment of sample `index`, one of several segments: what its
  // one pixel shows when all of it that the view holds starts in that pixel.
  function lastSegmentKey(context, index) {
    const model = context.model;
    return stepKey(context.keyBase, model.stepClass[model.step[index]], LOOK_ONE + (model.look[index] & LOOK_KIND));
  }

  return { KEY_BLANK, KEY_GRID, keyOf, keyCount, painterContext, paintRow, paintOverlappingRow, timelineKeys, paintKeys };
})();
