
// ---------------------------------------------------------------------------
// The tilewise timeline: one row per tile, each sample's drawing segments over the
// view, coloured by the filters, and the time cursor.

const TimelineView = (() => {
  const { DRAW_KINDS, COLOURS, COMPUTE, UNMATCHED_COLOUR, SELECTED_COLOUR, BACKGROUND_COLOUR, GRID_COLOUR } = Kinds;
  const { PIECE_MAIN, splitPieces, segmentBuffer, drawingKindAt } = Segments;
  const { LOOK_OWN, LOOK_ONE } = Segments;
  const { KEY_BLANK, KEY_GRID, keyOf, keyCount, timelineKeys, paintKeys } = RowPainter;
  const { canvasWidth, sizeCanvas } = Canvas;
  const LEAST_WIDTH = 1024;
  // Rows coloured and put on the canvas at a time.
  const BAND_ROWS = 64;
  // Key pictures kept for views met recently, so that zooming back out, undo and
  // redraws that leave the view as it is reuse them.
  const KEPT_VIEWS = 4;

  // Pixel values of every key for the filter result `matched` (1 per matching step
  // class): a piece of its own kind takes its class's colour, a swept segment the colour
  // of its drawing kind, an unmatched sample grey. `rgba` turns a CSS colour into a
  // pixel value.
  function timelineColours(model, matched, rgba) {
    const kind = Uint32Array.from(DRAW_KINDS, (name) => rgba(COLOURS[name]));
    const unmatched = rgba(UNMATCHED_COLOUR);
    const colours = new Uint32Array(keyCount(model));
    colours[KEY_BLANK] = rgba(BACKGROUND_COLOUR);
    colours[KEY_GRID] = rgba(GRID_COLOUR);
    for (let c = 0; c < model.classStep.length; c++) {
      const own = keyOf(model, c, LOOK_OWN), next = keyOf(model, c + 1, LOOK_OWN);
      if (matched[c] !== 1) {
        colours.fill(unmatched, own, next);
        continue;
      }
      const code = model.stepCode[model.classStep[c]];
      colours[own] = code === COMPUTE ? rgba(model.classColour[c]) : kind[code];
      if (model.classSwept[c] === 1) colours.set(kind, keyOf(model, c, LOOK_ONE));
    }
    return colours;
  }

  // Colours `keys` into 32-bit pixels, one per key.
  function colourTimeline(keys, colours, pixels) {
    for (let k = 0; k < keys.length; k++) pixels[k] = colours[keys[k]];
  }

  // Puts the picture of `keys` (rows of `width`) in `colours` on the canvas of `ctx`, a
  // band of rows at a time through `band` (an ImageData of `width` x BAND_ROWS).
  function putPicture(ctx, band, keys, colours, width) {
    const pixels = new Uint32Array(band.data.buffer);
    const rows = keys.length / width;
    for (let row = 0; row < rows; row += BAND_ROWS) {
      const lines = Math.min(BAND_ROWS, rows - row);
      colourTimeline(keys.subarray(row * width, (row + lines) * width), colours, pixels);
      ctx.putImageData(band, 0, row, 0, 0, width, lines);
    }
  }

  // Puts column x of the picture of `keys` on the canvas of `ctx`.
  function putColumn(ctx, keys, colours, width, x) {
    const rows = keys.length / width;
    const column = ctx.createImageData(1, rows);
    const pixels = new Uint32Array(column.data.buffer);
    for (let row = 0; row < rows; row++) pixels[row] = colours[keys[row * width + x]];
    ctx.putImageData(column, x, 0);
  }

  function createTimelineView(viewer, canvas, wrap, rgba) {
    const { model, state } = viewer;
    // The keys of views met recently, newest first, and of the full view of each
    // timeline, kept as long as the page.
    const views = [], fullViews = new Map();
    // The band the picture is coloured in; the keys and colours of the picture on the
    // canvas and the column of the time cursor drawn over it (or null).
    let colours = null, band = null, drawn = null;
    const segments = segmentBuffer(model.longestSweep);

    const fullViewKey = (width, timeline) => width + ":" + timeline.origin;

    const viewKey = (width, viewStart, viewEnd) => [viewStart, viewEnd, width, model.origin].join(":");

    function viewKeys(width, viewStart, viewEnd) {
      if (viewStart === 0 && viewEnd === model.fullEnd) {
        const key = fullViewKey(width, model.timeline);
        if (!fullViews.has(key)) fullViews.set(key, timelineKeys(model, width, viewStart, viewEnd));
        return fullViews.get(key);
      }
      const key = viewKey(width, viewStart, viewEnd);
      const at = views.findIndex((entry) => entry.key === key);
      let entry;
      if (at >= 0) {
        entry = views.splice(at, 1)[0];
      } else {
        // The oldest view kept gives up its keys to the new one; the picture on the
        // canvas is the newest's.
        const dropped = views.length >= KEPT_VIEWS ? views.pop() : null;
        entry = { key, keys: timelineKeys(model, width, viewStart, viewEnd, dropped && dropped.keys) };
      }
      views.unshift(entry);
      return entry.keys;
    }

    // Computes the keys of the full view of `other` (the model on another timeline), a
    // chunk of rows at a time.
    function* prepare(other) {
      const width = canvasWidth(wrap, LEAST_WIDTH);
      const key = fullViewKey(width, other.timeline);
      if (!fullViews.has(key)) fullViews.set(key, yield* paintKeys(other, width, 0, other.fullEnd));
    }

    // The browser gives a canvas changed after it was shown a second buffer, which for a
    // picture this size takes tens of ms to make: putting back one column of the picture
    // as it is (not the cursor's) has that done now, in idle time, rather than on the
    // first change the user makes.
    function readyForChange() {
      if (drawn === null) return;
      const column = drawn.cursor === 0 ? 1 : 0;
      putColumn(canvas.getContext("2d"), drawn.keys, drawn.colours, canvas.width, column);
    }

    function draw() {
      const width = canvasWidth(wrap, LEAST_WIDTH);
      const rowCount = Math.max(1, model.tiles.length);
      // One line per row, which the page shows rowHeight pixels high: a change of row
      // height leaves the canvas as it is.
      const resized = sizeCanvas(canvas, width, rowCount, rowCount * state.rowHeight);
      const [viewStart, viewEnd] = viewer.view();
      const keys = viewKeys(width, viewStart, viewEnd);
      const matched = viewer.classMatches();
      if (colours === null || colours.matched !== matched) {
        colours = { matched, values: timelineColours(model, matched, rgba) };
      }
      const ctx = canvas.getContext("2d");
      if (resized || drawn === null || drawn.keys !== keys || drawn.colours !== colours.values) {
        if (band === null || band.width !== width) band = ctx.createImageData(width, BAND_ROWS);
        putPicture(ctx, band, keys, colours.values, width);
        drawn = { keys, colours: colours.values, cursor: null };
      }
      const cursor = state.time !== null && state.time >= viewStart && state.time <= viewEnd
        ? Math.floor((state.time - viewStart) * width / (viewEnd - viewStart)) : null;
      if (cursor !== drawn.cursor) {
        // The column under the cursor drawn before is put back from the picture.
        if (drawn.cursor !== null && drawn.cursor < width) putColumn(ctx, keys, drawn.colours, width, drawn.cursor);
        if (cursor !== null) {
          ctx.fillStyle = SELECTED_COLOUR;
          ctx.fillRect(cursor, 0, 1, rowCount);
        }
        drawn.cursor = cursor;
      }
    }

    // The time at canvas pixel x, rounded to a cycle.
    function timeAt(x) {
      const [start, end] = viewer.view();
      return Math.round(start + x * (end - start) / canvas.width);
    }

    // The tile row at canvas pixel y: the canvas holds one line per row.
    function rowAt(y) {
      return Math.floor(y);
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
        splitPieces(s, e, model.classBounds[model.stepClass[model.step[i]]], (piece, start, end) => {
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

    return { draw, prepare, readyForChange, timeAt, rowAt, pieceAt, drawingKind };
  }

  return { timelineColours, colourTimeline, createTimelineView };
})();
