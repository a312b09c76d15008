
// ---------------------------------------------------------------------------
// The tilewise timeline: one row per tile, each sample's drawing segments over the
// view, coloured by the filters, and the time cursor.

const TimelineView = (() => {
  const { DRAW_KINDS, COLOURS, COMPUTE, UNMATCHED_COLOUR, SELECTED_COLOUR, BACKGROUND_COLOUR, GRID_COLOUR } = Kinds;
  const { PIECE_MAIN, splitPieces, segmentBuffer, drawingKindAt } = Segments;
  const { KEY_BLANK, KEY_GRID, KEYS_PER_STEP, keyOf, keyCount, timelineKeys } = RowPainter;
  const { canvasWidth, sizeCanvas } = Canvas;
  const LEAST_WIDTH = 1024;
  // Key pictures kept for views met recently, so that zooming back out, undo and
  // redraws that leave the view as it is reuse them.
  const KEPT_VIEWS = 4;

  // Pixel values of every key for the step filter result `matched` (1 per matching
  // step): a piece of its own kind takes its step's colour, a swept segment the colour
  // of its drawing kind, an unmatched sample grey. `rgba` turns a CSS colour into a
  // pixel value.
  function timelineColours(model, matched, rgba) {
    const kind = Uint32Array.from(DRAW_KINDS, (name) => rgba(COLOURS[name]));
    const unmatched = rgba(UNMATCHED_COLOUR);
    const colours = new Uint32Array(keyCount(model));
    colours[KEY_BLANK] = rgba(BACKGROUND_COLOUR);
    colours[KEY_GRID] = rgba(GRID_COLOUR);
    for (let si = 0; si < model.steps.length; si++) {
      const own = keyOf(si, 0);
      if (matched[si] !== 1) {
        colours.fill(unmatched, own, own + KEYS_PER_STEP);
        continue;
      }
      const code = model.stepCode[si];
      colours[own] = code === COMPUTE ? rgba(model.stepColour[si]) : kind[code];
      colours.set(kind, keyOf(si, 1));
    }
    return colours;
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

  function createTimelineView(viewer, canvas, wrap, rgba) {
    const { model, state } = viewer;
    const views = [];
    let colours = null, image = null, drawn = null;
    const segments = segmentBuffer(model.longestSweep);

    function viewKeys(width, viewStart, viewEnd) {
      const key = [viewStart, viewEnd, width, model.origin].join(":");
      const at = views.findIndex((entry) => entry.key === key);
      const entry = at >= 0 ? views.splice(at, 1)[0] : { key, keys: timelineKeys(model, width, viewStart, viewEnd) };
      views.unshift(entry);
      views.length = Math.min(views.length, KEPT_VIEWS);
      return entry.keys;
    }

    function draw() {
      const width = canvasWidth(wrap, LEAST_WIDTH);
      const rowHeight = state.rowHeight;
      const height = rowHeight * Math.max(1, model.tiles.length);
      // Every pixel is written below, so a canvas of the right size is kept rather than
      // reallocated.
      sizeCanvas(canvas, width, height);
      const ctx = canvas.getContext("2d");
      const [viewStart, viewEnd] = viewer.view();
      const keys = viewKeys(width, viewStart, viewEnd);
      const matched = viewer.stepMatches();
      if (colours === null || colours.matched !== matched) {
        colours = { matched, values: timelineColours(model, matched, rgba) };
      }
      if (drawn === null || drawn.keys !== keys || drawn.colours !== colours.values || drawn.rowHeight !== rowHeight) {
        if (!image || image.width !== width || image.height !== height) image = ctx.createImageData(width, height);
        colourTimeline(keys, colours.values, new Uint32Array(image.data.buffer), width, rowHeight);
        drawn = { keys, colours: colours.values, rowHeight };
      }
      ctx.putImageData(image, 0, 0);
      if (state.time !== null && state.time >= viewStart && state.time <= viewEnd) {
        ctx.fillStyle = SELECTED_COLOUR;
        ctx.fillRect(Math.floor((state.time - viewStart) * width / (viewEnd - viewStart)), 0, 1, height);
      }
    }

    // The time at canvas pixel x, rounded to a cycle.
    function timeAt(x) {
      const [start, end] = viewer.view();
      return Math.round(start + x * (end - start) / canvas.width);
    }

    // The tile row at canvas pixel y.
    function rowAt(y) {
      return Math.floor(y / state.rowHeight);
    }

    // The first accounting piece of tile row `row` active at time t: its sample, piece
    // and extent; or null.
    function pieceAt(row, t) {
      const tile = model.tiles[row];
      if (!tile) return null;
      for (let i = tile.begin; i < tile.end; i++) {
        const s = model.offset[i], e = s + model.duration[i];
        if (!(s <= t && t < e)) continue;
        let found = null;
        splitPieces(s, e, model.stepBounds[model.step[i]], (piece, start, end) => {
          if (found === null && start <= t && t < end) found = { index: i, piece, start, end };
        });
        if (found) return found;
      }
      return null;
    }

    // The drawing kind of piece `found` at time t.
    function drawingKind(found, t) {
      return found.piece === PIECE_MAIN ? drawingKindAt(model, found.index, t, segments) : "synchronization";
    }

    return { draw, timeAt, rowAt, pieceAt, drawingKind };
  }

  return { timelineColours, colourTimeline, createTimelineView };
})();
