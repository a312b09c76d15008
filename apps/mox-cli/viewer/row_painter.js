
// ---------------------------------------------------------------------------
// Painting of timeline rows as keys, one 32-bit or 16-bit value per pixel, which say
// what the pixel shows whatever the filters: 0 the background, 1 a grid line, and per
// step one key for a piece of the step's own kind and one per drawing kind of its
// swept segments. A filter change only maps the keys to other colours.

const RowPainter = (() => {
  const { DRAW_KINDS } = Kinds;
  const { LOOK_ONE, LOOK_SEVERAL, LOOK_NONE, LOOK_KIND, segmentBuffer, sampleSegments } = Segments;
  const { firstReaching, indexType } = Model;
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

  // Pixels past the end of a row's line that painting may write, with what they held:
  // a piece writes the two pixels after its first without testing whether it covers
  // them (see paintPiece).
  const LINE_PADDING = 2;

  // What painting a row of a view needs: the model, the view and its scale in pixels
  // per cycle, a segment buffer, and `line`, the keys of the row being painted
  // (`width` pixels and LINE_PADDING more), which the caller fills beforehand.
  function painterContext(model, width, viewStart, viewEnd) {
    return {
      model, width, viewStart, viewEnd, scale: width / (viewEnd - viewStart), keyBase: keyBases(model),
      out: segmentBuffer(model.longestSweep), line: new (indexType(keyCount(model)))(width + LINE_PADDING),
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
    const context = painterContext(model, width, viewStart, viewEnd);
    const type = context.line.constructor;
    const keys = reuse !== null && reuse.constructor === type && reuse.length === rows * width
      ? reuse : new type(rows * width);
    const background = new type(width + LINE_PADDING).fill(KEY_BLANK);
    for (let g = 0; g <= GRID_PARTS; g++) background[Math.min(width - 1, Math.round(g * width / GRID_PARTS))] = KEY_GRID;
    for (let r = paintRows(context, keys, background, 0); r < rows; r = paintRows(context, keys, background, r)) yield;
    return keys;
  }

  // Paints rows of `keys` from row `first` on, each in the context's line, which starts
  // as `background`, and copied in; stops after the row that takes the samples painted
  // to a chunk's worth. Returns the row to go on from. The painting stays out of the
  // generator, which only yields between calls.
  function paintRows(context, keys, background, first) {
    const { model, line, width } = context;
    const rows = keys.length / width, tiles = model.tiles;
    let r = first;
    for (let painted = 0; r < rows && painted < Tasks.CHUNK; r++) {
      line.set(background);
      if (r < tiles.length) {
        paintRow(context, r);
        painted += tiles[r].end - tiles[r].begin;
      }
      keys.set(line.subarray(0, width), r * width);
    }
    return r;
  }

  // Paints the keys of the drawing segments of the samples of tile row r that overlap
  // the view into the context's line as painting every segment in sample order would
  // leave them: each clipped to the view and at least 1 px wide, a later one over an
  // earlier one.
  function paintRow(context, r) {
    if (context.model.rowDisjoint[r] === 1) paintDisjointRow(context, r);
    else paintOverlappingRow(context, r);
  }

  // Paints `key` over pixels [from, cover) of `line`, cover > from. Pieces one, two and
  // three pixels wide are about equally common at a zoom where a row's samples fill
  // it, so the two pixels after the first are written without a branch, each with
  // `key` or what it held; only wider pieces loop. `line` has LINE_PADDING pixels past
  // the row for them.
  function paintPiece(line, from, cover, key) {
    const second = line[from + 1], third = line[from + 2];
    line[from] = key;
    line[from + 1] = second + (key - second) * ((from + 1 - cover) >>> 31);
    line[from + 2] = third + (key - third) * ((from + 2 - cover) >>> 31);
    for (let c = from + 3; c < cover; c++) line[c] = key;
  }

  // A row whose samples follow each other without overlapping: each sample in turn
  // paints its pixels. A sample drawn as one piece paints one key; only samples of
  // several segments need their segments.
  function paintDisjointRow(context, r) {
    const { model, line, width, viewStart, viewEnd, scale, keyBase } = context;
    const { offset, duration, step, look, stepClass } = model;
    const last = model.tiles[r].end;
    for (let i = firstReaching(model, r, viewStart); i < last; i++) {
      const s = offset[i];
      if (s >= viewEnd) break;
      const e = s + duration[i];
      // Also drops a zero-length sample at or before the view's start.
      if (e <= viewStart) continue;
      const l = look[i];
      const x0 = ((s > viewStart ? s : viewStart) - viewStart) * scale;
      const x1 = ((e < viewEnd ? e : viewEnd) - viewStart) * scale;
      const from = pixelFrom(x0, width);
      if (l < LOOK_SEVERAL) {
        paintPiece(line, from, pixelCover(x1, from, width), stepKey(keyBase, stepClass[step[i]], l));
      } else if (l !== LOOK_NONE) {
        // When all its segments start in this one pixel, the last one shows.
        if (e <= viewEnd && x1 < from + 1) line[from] = lastSegmentKey(context, i);
        else paintSegments(context, i);
      }
    }
  }

  // Paints each drawing segment of sample `index` that overlaps the view.
  function paintSegments(context, index) {
    const { model, line, width, viewStart, viewEnd, scale, out, keyBase } = context;
    const n = sampleSegments(model, index, out);
    const cls = model.stepClass[model.step[index]];
    for (let j = 0; j < n; j++) {
      const a = out.start[j], b = out.end[j];
      if (!(a < viewEnd && b > viewStart)) continue;
      const from = pixelFrom(((a > viewStart ? a : viewStart) - viewStart) * scale, width);
      const cover = pixelCover(((b < viewEnd ? b : viewEnd) - viewStart) * scale, from, width);
      paintPiece(line, from, cover, stepKey(keyBase, cls, LOOK_ONE + out.kind[j]));
    }
  }

  // A row of samples in any order, some overlapping others. Each sample is held back
  // until the next is known and paints only the pixels that one leaves showing (a
  // sample of several segments all of its own, or nothing when they are all covered).
  // A sample drawn as one piece paints one key; only samples of several segments need
  // their segments.
  function paintOverlappingRow(context, r) {
    const { model, line, width, viewStart, viewEnd, scale, keyBase } = context;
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
      if (shown > heldFrom) {
        if (!heldSeveral) paintPiece(line, heldFrom, shown, heldPaint);
        else paintHeldBack(context, held, heldFrom, shown);
      }
      held = i;
      heldFrom = from;
      heldSeveral = several;
      heldPaint = stepKey(keyBase, stepClass[step[i]], l);
      // Segments, each at least 1 px wide, reach no further than floor(x1) + 1.
      heldTo = !several ? cover : floor1 + 1 < width ? floor1 + 1 : width;
    }
    if (!heldSeveral) {
      if (heldTo > heldFrom) paintPiece(line, heldFrom, heldTo, heldPaint);
    } else {
      paintSegments(context, held);
    }
  }

  // Paints sample `index` of several segments, whose pixels from `shown` on the next
  // sample paints over. When only its first pixel shows, that pixel takes the paint of
  // the last segment starting there: the sample's last one when all of it that the view
  // holds starts in that pixel.
  function paintHeldBack(context, index, from, shown) {
    if (shown - from !== 1) {
      paintSegments(context, index);
      return;
    }
    const { model, line, width, viewStart, viewEnd, scale, out } = context;
    const e = model.offset[index] + model.duration[index];
    if (e <= viewEnd && (e - viewStart) * scale < from + 1) {
      line[from] = lastSegmentKey(context, index);
      return;
    }
    const n = sampleSegments(model, index, out);
    for (let j = n - 1; j >= 0; j--) {
      const a = out.start[j];
      if (!(a < viewEnd && out.end[j] > viewStart)) continue;
      if (pixelFrom(((a > viewStart ? a : viewStart) - viewStart) * scale, width) > from) continue;
      line[from] = stepKey(context.keyBase, model.stepClass[model.step[index]], LOOK_ONE + out.kind[j]);
      return;
    }
  }

  // The key of the last segment of sample `index`, one of several segments: what its
  // one pixel shows when all of it that the view holds starts in that pixel.
  function lastSegmentKey(context, index) {
    const model = context.model;
    return stepKey(context.keyBase, model.stepClass[model.step[index]], LOOK_ONE + (model.look[index] & LOOK_KIND));
  }

  return {
    KEY_BLANK, KEY_GRID, LINE_PADDING, keyOf, keyCount, painterContext, paintRow, paintOverlappingRow, timelineKeys,
    paintKeys,
  };
})();
