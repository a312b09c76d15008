
// ---------------------------------------------------------------------------
// What a sample stands for: the accounting pieces that the flame graph and the details
// count, and the drawing segments that the overview and the timeline paint.

const Segments = (() => {
  const { EXCHANGE, SEND, RECEIVE, SEND_RECEIVE, EXCHANGE_IDLE, SYNCHRONIZATION, DRAW_KINDS } = Kinds;

  function hasEventCycles(value) {
    return Number.isFinite(value) && value > 0;
  }

  // --- Accounting split: an exchange sample is cut at its phase's bounds into the wait
  // before them, the part inside them and the sampling after them.

  const PIECE_MAIN = 0, PIECE_WAIT = 1, PIECE_SAMPLING = 2, PIECES = 3;
  const BOUNDARY_WAIT = "exchange boundary wait";
  const BOUNDARY_SAMPLING = "exchange boundary sampling";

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

  // The fields a piece of `item` (a step or a sample) shows.
  function pieceFields(item, piece) {
    if (piece === PIECE_MAIN) return item;
    return Object.assign({}, item, {
      kind: "synchronization", kernel: piece === PIECE_WAIT ? BOUNDARY_WAIT : BOUNDARY_SAMPLING,
      exchangeActivities: [],
    });
  }

  function boundsOf(sample, bounds) {
    return sample.kind === "exchange" ? bounds.get(sample.epoch + ":" + sample.phase) || null : null;
  }

  // The accounting pieces of a sample object, each a sample object of its own.
  function accountingSamples(sample, bounds) {
    const pieces = [];
    splitPieces(sample.offset, sample.offset + sample.duration, boundsOf(sample, bounds), (piece, start, end) =>
      pieces.push(Object.assign({}, pieceFields(sample, piece), { offset: start, duration: end - start })));
    return pieces;
  }

  // --- Drawing segments: inside its phase's exchange window an exchange sample with
  // activities shows when it was sending, receiving, both or neither.

  // An activity set holds [kind, start, end] triples.
  const ACTIVITY_KIND = 0, ACTIVITY_START = 1, ACTIVITY_END = 2;

  // The activity sets as step functions relative to the exchange event's start, in
  // flat columns: set k's distinct event times are time[first[k]] .. time[first[k + 1] - 1],
  // kind[j] the drawing kind from time[j] to the next; times take two bytes each when
  // they all fit. `sets` holds per set its [kind, start, end] triples, kind 0 a send and
  // 1 a receive.
  function activitySweeps(sets) {
    const first = new Uint32Array(sets.length + 1);
    let room = 0, longest = 0;
    for (const set of sets) {
      room += 2 * set.length;
      longest = Math.max(longest, set.length);
    }
    const time = new Uint32Array(room), kind = new Uint8Array(room);
    // One set's events, kept sorted by time as they come (insertion, so stable):
    // their times and their changes of the send and receive counters.
    const eventTime = new Float64Array(2 * longest), sendStep = new Int8Array(2 * longest);
    const receiveStep = new Int8Array(2 * longest);
    let at = 0, events = 0, latest = 0;
    const add = (t, send, receive) => {
      let i = events++;
      for (; i > 0 && eventTime[i - 1] > t; i--) {
        eventTime[i] = eventTime[i - 1]; sendStep[i] = sendStep[i - 1]; receiveStep[i] = receiveStep[i - 1];
      }
      eventTime[i] = t; sendStep[i] = send; receiveStep[i] = receive;
    };
    for (let k = 0; k < sets.length; k++) {
      first[k] = at;
      events = 0;
      const set = sets[k];
      for (let a = 0; a < set.length; a++) {
        const activity = set[a];
        const start = activity[ACTIVITY_START], end = activity[ACTIVITY_END];
        if (!(end > start)) continue;
        const send = activity[ACTIVITY_KIND] === 0 ? 1 : 0;
        add(start, send, 1 - send);
        add(end, -send, send - 1);
      }
      let sends = 0, receives = 0;
      for (let i = 0; i < events;) {
        const t = eventTime[i];
        for (; i < events && eventTime[i] === t; i++) {
          sends += sendStep[i];
          receives += receiveStep[i];
        }
        time[at] = t;
        if (time[at] > latest) latest = time[at];
        kind[at] = sends > 0 && receives > 0 ? SEND_RECEIVE : sends > 0 ? SEND : receives > 0 ? RECEIVE : EXCHANGE_IDLE;
        at++;
      }
    }
    first[sets.length] = at;
    const times = time.subarray(0, at);
    return { first, time: latest <= 0xffff ? Uint16Array.from(times) : times.slice(), kind: kind.slice(0, at) };
  }

  // The most event times of one set.
  function longestSweep(sweeps) {
    let most = 0;
    for (let k = 0; k + 1 < sweeps.first.length; k++) most = Math.max(most, sweeps.first[k + 1] - sweeps.first[k]);
    return most;
  }

  // Writes the drawing segments of one sample into `out` ({kind, start, end} typed
  // arrays) and returns their number. `code` is the sample's kind, `set` its activity
  // set in `sweeps`, `b` its phase bounds (null when none).
  function segmentsInto(out, code, sweeps, set, eventCycles, b, s, e) {
    const j0 = sweeps.first[set], j1 = sweeps.first[set + 1];
    if (code !== EXCHANGE || j0 === j1 || !hasEventCycles(eventCycles)) {
      out.kind[0] = code; out.start[0] = s; out.end[0] = e;
      return 1;
    }
    const kind = out.kind, from = out.start, to = out.end;
    const times = sweeps.time, kinds = sweeps.kind;
    let n = 0;
    // The window is kept inside the sample, so no segment reaches beyond it.
    let x = s, y = e, base = s;
    if (b) {
      x = Math.min(e, Math.max(s, b.start));
      y = Math.max(x, Math.min(e, b.end));
      base = b.eventStart;
    }
    if (s < x) { kind[n] = SYNCHRONIZATION; from[n] = s; to[n] = x; n++; }
    let j = j0;
    while (j < j1 && base + times[j] <= x) j++;
    let current = j === j0 ? EXCHANGE_IDLE : kinds[j - 1];
    let cursor = x;
    for (; j < j1; j++) {
      const t = base + times[j];
      if (t >= y) break;
      kind[n] = current; from[n] = cursor; to[n] = t; n++;
      cursor = t;
      current = kinds[j];
    }
    if (cursor < y) { kind[n] = current; from[n] = cursor; to[n] = y; n++; }
    if (y < e) { kind[n] = SYNCHRONIZATION; from[n] = y; to[n] = e; n++; }
    return n;
  }

  // Segments a swept sample has besides one per event time: the one before the first
  // event time and the synchronization before and after the window.
  const SEGMENTS_BESIDE_EVENTS = 3;

  // Room for the segments of a sample whose set has `times` event times.
  function segmentBuffer(times) {
    const size = times + SEGMENTS_BESIDE_EVENTS;
    return { kind: new Uint8Array(size), start: new Float64Array(size), end: new Float64Array(size) };
  }

  // The drawing segments of a sample object, as {kind, start, end} objects.
  function displaySegments(sample, bounds) {
    const activities = sample.exchangeActivities || [];
    const sweeps = activitySweeps([activities.map((a) => [a.kind === "send" ? 0 : 1, a.start, a.end])]);
    const out = segmentBuffer(sweeps.first[1]);
    const n = segmentsInto(out, DRAW_KINDS.indexOf(sample.kind), sweeps, 0, sample.exchangeEventCycles,
      boundsOf(sample, bounds), sample.offset, sample.offset + sample.duration);
    const segments = [];
    for (let i = 0; i < n; i++) segments.push({ kind: DRAW_KINDS[out.kind[i]], start: out.start[i], end: out.end[i] });
    return segments;
  }

  // Segments of model sample `index` (its whole extent) into `out`.
  function sampleSegments(model, index, out) {
    const step = model.step[index];
    const s = model.offset[index];
    return segmentsInto(out, model.stepCode[step], model.sweeps, model.activities[index],
      model.stepEventCycles[step], model.classBounds[model.stepClass[step]], s, s + model.duration[index]);
  }

  // What each sample looks like on the timeline for the current origin and bounds, one
  // byte a sample, so that painting a view needs no segments for nearly every sample:
  // LOOK_OWN one piece of its step's own kind; LOOK_ONE + k one segment of drawing kind k
  // over the whole sample; LOOK_SEVERAL | k several segments, the last of kind k;
  // LOOK_NONE no segments at all (a swept sample of zero length).
  const LOOK_OWN = 0, LOOK_ONE = 1, LOOK_SEVERAL = 0x10, LOOK_NONE = 0x20, LOOK_KIND = LOOK_SEVERAL - 1;

  // Sets the looks of model samples [from, to).
  function sampleLooks(model, from, to) {
    const { look, step, activities, stepSwept, offset, duration, classBounds, stepClass } = model;
    const first = model.sweeps.first;
    const out = segmentBuffer(model.longestSweep);
    for (let i = from; i < to; i++) {
      const si = step[i], set = activities[i];
      if (stepSwept[si] === 0 || first[set] === first[set + 1]) {
        look[i] = LOOK_OWN;
        continue;
      }
      const s = offset[i], e = s + duration[i], b = classBounds[stepClass[si]];
      if (s === e) {
        look[i] = LOOK_NONE;
      } else if (b !== null && (e <= b.start || s >= b.end)) {
        // Wholly before or after its phase's window: all of it is synchronization.
        look[i] = LOOK_ONE + SYNCHRONIZATION;
      } else {
        const n = sampleSegments(model, i, out);
        // Non-empty segments tile the sample end to end, so a single one is all of it.
        look[i] = n === 1 ? LOOK_ONE + out.kind[0] : LOOK_SEVERAL | out.kind[n - 1];
      }
    }
  }

  // Drawing kind name of model sample `index` at time t: that of its segment holding t.
  function drawingKindAt(model, index, t, out) {
    const n = sampleSegments(model, index, out);
    for (let i = 0; i < n; i++) if (out.start[i] <= t && t < out.end[i]) return DRAW_KINDS[out.kind[i]];
    return DRAW_KINDS[model.stepCode[model.step[index]]];
  }

  return {
    PIECE_MAIN, PIECE_WAIT, PIECE_SAMPLING, PIECES, BOUNDARY_WAIT, BOUNDARY_SAMPLING,
    LOOK_OWN, LOOK_ONE, LOOK_SEVERAL, LOOK_NONE, LOOK_KIND,
    hasEventCycles, splitPieces, pieceFields, accountingSamples,
    activitySweeps, longestSweep, segmentsInto, segmentBuffer, displaySegments, sampleSegments, sampleLooks,
    drawingKindAt,
  };
})();
