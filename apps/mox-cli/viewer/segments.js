// ---------------------------------------------------------------------------
// Accounting split: an exchange sample is cut at its phase's bounds into the wait
// before them, the part inside them and the sampling after them.

// Calls visit(piece, start, end) for each piece of [s, e) against bounds b (or null).
function splitPieces(s, e, b, visit) {
  if (b === null || b === undefined) {
    visit(PIECE_MAIN, s, e);
    return;
  }
  let pieces = 0;
  const waitEnd = Math.min(e, b.start);
  if (waitEnd > s) { visit(PIECE_WAIT, s, waitEnd); pieces++; }
  const low = Math.max(s, b.start), high = Math.min(e, b.end);
  if (high > low) { visit(PIECE_MAIN, low, high); pieces++; }
  const samplingStart = Math.max(s, b.end);
  if (e > samplingStart) { visit(PIECE_SAMPLING, samplingStart, e); pieces++; }
  if (pieces === 0) visit(PIECE_MAIN, s, e);
}

function pieceOf(sample, piece, start, end) {
  const result = Object.assign({}, sample, { offset: start, duration: end - start });
  if (piece !== PIECE_MAIN) {
    result.kind = "synchronization";
    result.kernel = piece === PIECE_WAIT ? BOUNDARY_WAIT : BOUNDARY_SAMPLING;
    result.exchangeActivities = [];
  }
  return result;
}

function boundsOf(sample, bounds) {
  return sample.kind === "exchange" ? bounds.get(sample.epoch + ":" + sample.phase) || null : null;
}

function accountingSamples(sample, bounds) {
  const pieces = [];
  splitPieces(sample.offset, sample.offset + sample.duration, boundsOf(sample, bounds),
    (piece, start, end) => pieces.push(pieceOf(sample, piece, start, end)));
  return pieces;
}

// ---------------------------------------------------------------------------
// Drawing segments: what a sample looks like over time. An exchange sample with
// recorded activities shows, inside its phase's exchange window, when it was
// sending, receiving, both or neither.

// The activities as a step function relative to the exchange event's start: the
// distinct event times in order and the drawing kind from each to the next.
function activitySweep(activities) {
  const events = [];
  for (const activity of activities) {
    if (!(activity.end > activity.start)) continue;
    const counter = activity.kind === "send" ? 0 : 1;
    events.push([activity.start, counter, 1], [activity.end, counter, -1]);
  }
  if (events.length === 0) return null;
  events.sort((a, b) => a[0] - b[0]);
  const times = [], kinds = [];
  const counts = [0, 0];
  for (let i = 0; i < events.length;) {
    const time = events[i][0];
    for (; i < events.length && events[i][0] === time; i++) counts[events[i][1]] += events[i][2];
    times.push(time);
    kinds.push(counts[0] > 0 && counts[1] > 0 ? D_SEND_RECEIVE
      : counts[0] > 0 ? D_SEND : counts[1] > 0 ? D_RECEIVE : D_EXCHANGE_IDLE);
  }
  return { times, kinds };
}

// Writes the drawing segments of one sample into `out` ({kind, start, end} typed
// arrays) and returns their number. `code` is the sample's kind, `sweep` its
// activities (null when none), `b` its phase bounds (null when none).
function segmentsInto(out, code, sweep, eventCycles, b, s, e) {
  if (code !== D_EXCHANGE || sweep === null) {
    out.kind[0] = code; out.start[0] = s; out.end[0] = e;
    return 1;
  }
  if (!hasEventCycles(eventCycles)) {
    out.kind[0] = D_EXCHANGE; out.start[0] = s; out.end[0] = e;
    return 1;
  }
  const kind = out.kind, from = out.start, to = out.end;
  let n = 0;
  // The window is kept inside the sample, so no segment reaches beyond it.
  let x = s, y = e, base = s;
  if (b) {
    x = Math.min(e, Math.max(s, b.start));
    y = Math.max(x, Math.min(e, b.end));
    base = b.eventStart;
  }
  if (s < x) { kind[n] = D_SYNCHRONIZATION; from[n] = s; to[n] = x; n++; }
  const times = sweep.times, kinds = sweep.kinds;
  let j = 0;
  while (j < times.length && base + times[j] <= x) j++;
  let current = j === 0 ? D_EXCHANGE_IDLE : kinds[j - 1];
  let cursor = x;
  for (; j < times.length; j++) {
    const t = base + times[j];
    if (t >= y) break;
    kind[n] = current; from[n] = cursor; to[n] = t; n++;
    cursor = t;
    current = kinds[j];
  }
  if (cursor < y) { kind[n] = current; from[n] = cursor; to[n] = y; n++; }
  if (y < e) { kind[n] = D_SYNCHRONIZATION; from[n] = y; to[n] = e; n++; }
  return n;
}

function segmentBuffer(size) {
  return { kind: new Uint8Array(size), start: new Float64Array(size), end: new Float64Array(size) };
}

function displaySegments(sample, bounds) {
  const sweep = activitySweep(sample.exchangeActivities || []);
  const out = segmentBuffer(2 * (sample.exchangeActivities || []).length + 4);
  const n = segmentsInto(out, DRAW_KINDS.indexOf(sample.kind), sweep, sample.exchangeEventCycles,
    boundsOf(sample, bounds), sample.offset, sample.offset + sample.duration);
  const segments = [];
  for (let i = 0; i < n; i++) segments.push({ kind: DRAW_KINDS[out.kind[i]], start: out.start[i], end: out.end[i] });
  return segments;
}

// Segments of model sample `index` (its whole extent) into `out`.
function sampleSegments(model, index, out) {
  const step = model.step[index];
  const s = model.offset[index];
  return segmentsInto(out, model.stepCode[step], model.activitySweeps[model.activities[index]],
    model.steps[step].exchangeEventCycles, model.stepBounds[step], s, s + model.duration[index]);
}

// What each sample looks like on the timeline for the current origin and bounds, one
// byte a sample, so that painting a view needs no segments for nearly every sample:
// LOOK_OWN one piece of its step's own kind; LOOK_ONE + k one segment of drawing kind k
// over the whole sample; LOOK_SEVERAL | k several segments, the last of kind k;
// LOOK_NONE no segments at all (a swept sample of zero length).
const LOOK_OWN = 0, LOOK_ONE = 1, LOOK_SEVERAL = 0x10, LOOK_NONE = 0x20;

function sampleLooks(model) {
  const { look, step, activities, stepSwept, setSwept, offset, duration, stepBounds } = model;
  const out = segmentBuffer(model.segmentRoom);
  for (let i = 0; i < model.sampleCount; i++) {
    const si = step[i];
    if ((stepSwept[si] & setSwept[activities[i]]) === 0) {
      look[i] = LOOK_OWN;
      continue;
    }
    const s = offset[i], e = s + duration[i], b = stepBounds[si];
    if (s === e) {
      look[i] = LOOK_NONE;
    } else if (b !== null && (e <= b.start || s >= b.end)) {
      // Wholly before or after its phase's window: all of it is synchronization.
      look[i] = LOOK_ONE + D_SYNCHRONIZATION;
    } else {
      const n = sampleSegments(model, i, out);
      // Non-empty segments tile the sample end to end, so a single one is all of it.
      look[i] = n === 1 ? LOOK_ONE + out.kind[0] : LOOK_SEVERAL | out.kind[n - 1];
    }
  }
}

// Drawing kind of model sample `index` at time t: that of its segment holding t.
function drawingKindAt(model, index, t, out) {
  const n = sampleSegments(model, index, out);
  for (let i = 0; i < n; i++) if (out.start[i] <= t && t < out.end[i]) return DRAW_KINDS[out.kind[i]];
  return model.steps[model.step[index]].kind;
}

