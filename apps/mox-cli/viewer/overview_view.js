
// ---------------------------------------------------------------------------
// The overview strip: device activity over the whole profile, whatever the view, with
// the view marked on it.

const OverviewView = (() => {
  const { DRAW_KINDS, COLOURS, SELECTED_COLOUR } = Kinds;
  const { LOOK_OWN, LOOK_ONE, LOOK_SEVERAL, LOOK_NONE, segmentBuffer, sampleSegments } = Segments;
  const { canvasWidth, sizeCanvas } = Canvas;
  const LEAST_WIDTH = 1024, HEIGHT = 96;
  // Bars leave this many pixels free at the top.
  const HEADROOM = 2;
  const SHADE = "rgba(0, 0, 0, 0.22)", OUTLINE = 2;

  // Per drawing kind and pixel column, how many tiles' worth of the column the kind
  // covers.
  function overviewCoverage(model, width) {
    return Tasks.finish(coverSamples(model, width));
  }

  // The coverage of overviewCoverage, a chunk of samples at a time.
  function* coverSamples(model, width) {
    const coverage = DRAW_KINDS.map(() => new Float64Array(width));
    const out = segmentBuffer(model.longestSweep);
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
    for (let from = 0; from < model.sampleCount; from += Tasks.CHUNK) {
      const to = Math.min(model.sampleCount, from + Tasks.CHUNK);
      for (let i = from; i < to; i++) {
        const l = look[i];
        if (l < LOOK_SEVERAL) {
          // One segment over the whole sample.
          cover(coverage[l === LOOK_OWN ? stepCode[step[i]] : l - LOOK_ONE], offset[i], offset[i] + duration[i]);
        } else if (l !== LOOK_NONE) {
          const n = sampleSegments(model, i, out);
          for (let j = 0; j < n; j++) cover(coverage[out.kind[j]], out.start[j], out.end[j]);
        }
      }
      yield;
    }
    return coverage;
  }

  // The strip of `model` with `coverage` on a canvas of its own, `width` pixels wide.
  function paintStrip(model, coverage, width) {
    const strip = document.createElement("canvas");
    strip.width = width;
    strip.height = HEIGHT;
    const ctx = strip.getContext("2d");
    ctx.fillStyle = "#ffffff";
    ctx.fillRect(0, 0, width, HEIGHT);
    const tiles = Math.max(1, model.tiles.length);
    for (let c = 0; c < width; c++) {
      let bottom = HEIGHT;
      for (let k = 0; k < DRAW_KINDS.length; k++) {
        const h = (HEIGHT - HEADROOM) * coverage[k][c] / tiles;
        if (!(h > 0)) continue;
        ctx.fillStyle = COLOURS[DRAW_KINDS[k]];
        ctx.fillRect(c, bottom - h, 1, h);
        bottom -= h;
      }
    }
    return strip;
  }

  function createOverviewView(viewer, canvas, wrap) {
    const { model } = viewer;
    // The strip of each timeline, by width and origin.
    const strips = new Map();
    const stripKey = (width, other) => width + ":" + other.origin;

    // Paints the strip of `other` (the model on another timeline), a chunk of samples
    // at a time.
    function* prepare(other) {
      const width = canvasWidth(wrap, LEAST_WIDTH);
      const key = stripKey(width, other);
      if (!strips.has(key)) strips.set(key, paintStrip(other, yield* coverSamples(other, width), width));
    }

    function draw() {
      const width = canvasWidth(wrap, LEAST_WIDTH);
      const key = stripKey(width, model);
      if (!strips.has(key)) strips.set(key, paintStrip(model, overviewCoverage(model, width), width));
      // The opaque strip covers every pixel, so a canvas of the right size is kept.
      sizeCanvas(canvas, width, HEIGHT);
      const ctx = canvas.getContext("2d");
      ctx.drawImage(strips.get(key), 0, 0);
      const [start, end] = viewer.view();
      const x0 = start * width / model.fullEnd, x1 = end * width / model.fullEnd;
      ctx.fillStyle = SHADE;
      if (x0 > 0) ctx.fillRect(0, 0, x0, HEIGHT);
      if (x1 < width) ctx.fillRect(x1, 0, width - x1, HEIGHT);
      ctx.strokeStyle = SELECTED_COLOUR;
      ctx.lineWidth = OUTLINE;
      ctx.strokeRect(x0 + OUTLINE / 2, OUTLINE / 2, Math.max(0, x1 - x0 - OUTLINE), HEIGHT - OUTLINE);
    }

    // The time at canvas pixel x: the strip covers the whole profile.
    function timeAt(x) {
      return Math.round(x * model.fullEnd / canvas.width);
    }

    return { draw, prepare, timeAt };
  }

  return { overviewCoverage, createOverviewView };
})();
