
// ---------------------------------------------------------------------------
// The decoded model. Samples are kept column-wise in typed arrays, tiles sorted by
// physical tile; steps are few objects with per-step columns beside them.

const Model = (() => {
  const { STEP_KINDS, DRAW_KINDS, EXCHANGE, FNV_BASIS, FNV_PRIME, sampleColour } = Kinds;
  const { hasEventCycles, activitySweeps, longestSweep, sampleLooks } = Segments;
  const STEP_PHASE = 0, STEP_EPOCH = 1, STEP_OPERATION = 2, STEP_KERNEL = 3, STEP_METADATA = 4, STEP_KIND = 5,
    STEP_EVENT_CYCLES = 6;
  // A step's fields up to its kind make its class.
  const CLASS_FIELDS = STEP_KIND + 1;
  const SAMPLE_STEP = 0, SAMPLE_OFFSET = 1, SAMPLE_DURATION = 2, SAMPLE_ACTIVITIES = 3;

  // The model of data document `data`. It keeps the document's activity sets as they
  // are (they are read only for one sample at a time) and none of its samples.
  function decodeProfile(data) {
    const strings = data.strings;
    const metadataSets = data.metadataSets.map(([start, count]) => {
      const entries = [];
      for (let i = start; i < start + 2 * count; i += 2) {
        entries.push({ name: strings[data.metadata[i]], value: strings[data.metadata[i + 1]] });
      }
      return entries;
    });
    // Steps of a class differ in their event cycles alone: one object per class holds
    // the fields they share, and a column the event cycles of each step.
    const { stepClass, classStep } = stepClasses(data.steps);
    const classItems = Array.from(classStep, (s) => {
      const fields = data.steps[s];
      const entries = metadataSets[fields[STEP_METADATA]];
      let kind = STEP_KINDS[fields[STEP_KIND]];
      if (kind === "compute" && entries.some((e) => e.name === "active" && e.value === "false")) kind = "idle";
      return {
        phase: fields[STEP_PHASE], epoch: fields[STEP_EPOCH], operation: strings[fields[STEP_OPERATION]],
        kernel: strings[fields[STEP_KERNEL]], metadata: entries, kind,
      };
    });
    const order = data.tiles.map((tile, index) => index);
    order.sort((a, b) => data.tiles[a].physicalTile - data.tiles[b].physicalTile || a - b);
    let count = 0;
    for (const tile of data.tiles) count += tile.samples.length;
    const model = {
      clockHz: data.clockHz, strings, metadataSets, activitySets: data.activitySets, tiles: [],
      stepCount: data.steps.length, stepClass, classStep, classItems,
      stepEventCycles: countColumn(data.steps.map((fields) => fields[STEP_EVENT_CYCLES])),
      sampleCount: count,
      step: indexArray(data.steps.length, count), activities: indexArray(data.activitySets.length, count),
      rawOffset: new Uint32Array(count), rawDuration: new Uint32Array(count),
      // The timelines built so far by origin, and the members of the one in use.
      timelines: new Map(), timeline: null,
      origin: 0, offset: null, duration: null, look: null, fullEnd: 1, bounds: new Map(), classBounds: [],
      rowSorted: null, rowDisjoint: null, rowEnds: null, flamePaths: null,
    };
    let at = 0;
    for (const index of order) {
      const tile = data.tiles[index];
      const begin = at;
      const samples = tile.samples;
      for (let j = 0; j < samples.length; j++, at++) {
        const sample = samples[j];
        model.step[at] = sample[SAMPLE_STEP];
        model.rawOffset[at] = sample[SAMPLE_OFFSET];
        model.rawDuration[at] = sample[SAMPLE_DURATION];
        model.activities[at] = sample[SAMPLE_ACTIVITIES];
      }
      model.tiles.push({ physicalTile: tile.physicalTile, begin, end: at });
    }
    prepareSteps(model);
    return model;
  }

  // Steps that differ in their event cycles alone are counted, filtered, coloured and
  // named alike: they form one class. Returns each step's class (`stepClass`) and each
  // class's first step (`classStep`).
  function stepClasses(rawSteps) {
    const count = rawSteps.length;
    let size = 2;
    while (size < 2 * count) size *= 2;
    const table = new Int32Array(size).fill(-1);
    const stepClass = new Uint32Array(count), firsts = [];
    const same = (a, b) => {
      for (let f = 0; f < CLASS_FIELDS; f++) if (a[f] !== b[f]) return false;
      return true;
    };
    for (let s = 0; s < count; s++) {
      const fields = rawSteps[s];
      let hash = FNV_BASIS;
      for (let f = 0; f < CLASS_FIELDS; f++) hash = Math.imul(hash ^ fields[f], FNV_PRIME);
      for (let at = (hash ^ (hash >>> 16)) & (size - 1); ; at = (at + 1) & (size - 1)) {
        const found = table[at];
        if (found < 0) {
          table[at] = firsts.length;
          stepClass[s] = firsts.length;
          firsts.push(s);
          break;
        }
        if (same(fields, rawSteps[firsts[found]])) {
          stepClass[s] = found;
          break;
        }
      }
    }
    return {
      stepClass: indexType(firsts.length).from(stepClass), classStep: Uint32Array.from(firsts),
    };
  }

  // The array type of indices below `size`: two bytes each where they fit.
  function indexType(size) {
    return size <= 0x10000 ? Uint16Array : Uint32Array;
  }

  // A column of `count` indices below `size`.
  function indexArray(size, count) {
    return new (indexType(size))(count);
  }

  // A column of the numbers `values`, four bytes each when all are whole numbers that
  // fit, else as they are.
  function countColumn(values) {
    const fits = values.every((value) => Number.isInteger(value) && value >= 0 && value <= 0xffffffff);
    return fits ? Uint32Array.from(values) : Float64Array.from(values);
  }

  // Per-step and per-class facts every view needs, computed once.
  function prepareSteps(model) {
    const items = model.classItems;
    const classCode = Uint8Array.from(items, (item) => DRAW_KINDS.indexOf(item.kind));
    model.stepCode = Uint8Array.from(model.stepClass, (c) => classCode[c]);
    model.classPhaseKey = items.map((item) => item.epoch + ":" + item.phase);
    model.classColour = items.map((item) => sampleColour(item.kind, item.kernel));
    model.sweeps = activitySweeps(model.activitySets);
    model.longestSweep = longestSweep(model.sweeps);
    // Exchange steps with event cycles: their samples with activities draw as segments
    // of the activities' kinds. A class is swept when any of its steps is.
    model.stepSwept = Uint8Array.from(model.stepCode, (code, s) =>
      (code === EXCHANGE && hasEventCycles(model.stepEventCycles[s]) ? 1 : 0));
    model.classSwept = new Uint8Array(items.length);
    for (let s = 0; s < model.stepCount; s++) model.classSwept[model.stepClass[s]] |= model.stepSwept[s];
  }

  function sampleAt(model, index) {
    const step = model.step[index];
    const item = model.classItems[model.stepClass[step]];
    return {
      phase: item.phase, epoch: item.epoch, operation: item.operation, kernel: item.kernel,
      metadata: item.metadata, kind: item.kind, exchangeEventCycles: model.stepEventCycles[step],
      rawOffset: model.rawOffset[index], offset: model.offset[index],
      rawDuration: model.rawDuration[index], duration: model.duration[index],
      exchangeActivities: model.activitySets[model.activities[index]].map(([kind, start, end]) =>
        ({ kind: kind === 0 ? "send" : "receive", start, end })),
    };
  }

  // Timeline origin: with crop, the latest first raw offset over the tiles (a tile
  // without samples counts 0); without, 0.
  function timelineOrigin(model, crop) {
    if (!crop) return 0;
    let origin = 0;
    for (const tile of model.tiles) {
      const first = tile.end > tile.begin ? model.rawOffset[tile.begin] : 0;
      if (first > origin) origin = first;
    }
    return origin;
  }

  // The fields a timeline sets on the model.
  const TIMELINE_FIELDS = ["origin", "offset", "duration", "look", "fullEnd", "bounds", "classBounds", "rowSorted",
    "rowDisjoint", "rowEnds"];

  // The model as it is on timeline `timeline`: the model's own members, with those of
  // the timeline in place of its current one's.
  function withTimeline(model, timeline) {
    const view = Object.create(model);
    for (const field of TIMELINE_FIELDS) view[field] = timeline[field];
    view.timeline = timeline;
    return view;
  }

  // Everything that depends on the origin, for `origin`: where each sample lies (for
  // origin 0 the raw columns themselves), which rows are in time order and which
  // overlap, the full end, the exchange phase bounds and what each sample looks like.
  // Others join it when first computed (the selection's piece totals).
  function* buildTimeline(model, origin) {
    const count = model.sampleCount, rows = model.tiles.length;
    // Offsets and durations are 32-bit cycle counts: an offset moved onto a later origin
    // and a duration cut at it stay below 2^32; only sample ends can pass it.
    const timeline = {
      origin, offset: origin === 0 ? model.rawOffset : new Uint32Array(count),
      duration: origin === 0 ? model.rawDuration : new Uint32Array(count),
      look: new Uint8Array(count), fullEnd: 1, bounds: new Map(), classBounds: [],
      rowSorted: new Uint8Array(rows), rowDisjoint: new Uint8Array(rows), rowEnds: new Array(rows).fill(null),
    };
    let placed = 0;
    for (let r = 0; r < rows; r++) {
      placeRow(model, timeline, r);
      placed += model.tiles[r].end - model.tiles[r].begin;
      if (placed >= Tasks.CHUNK) { placed = 0; yield; }
    }
    const view = withTimeline(model, timeline);
    const classes = model.classStep.length;
    const latest = {
      start: new Float64Array(classes).fill(-1), end: new Float64Array(classes).fill(-1),
      eventCycles: new Float64Array(classes),
    };
    for (let from = 0; from < count; from += Tasks.CHUNK) {
      latestExchanges(view, latest, from, Math.min(count, from + Tasks.CHUNK));
      yield;
    }
    timeline.bounds = phaseBounds(model, latest);
    timeline.classBounds = model.classItems.map((item, c) =>
      item.kind === "exchange" ? timeline.bounds.get(model.classPhaseKey[c]) || null : null);
    view.classBounds = timeline.classBounds;
    for (let from = 0; from < count; from += Tasks.CHUNK) {
      sampleLooks(view, from, Math.min(count, from + Tasks.CHUNK));
      yield;
    }
    return timeline;
  }

  // Places the samples of row r on the timeline of `timeline.origin` and notes whether
  // they are in time order and whether any overlap.
  function placeRow(model, timeline, r) {
    const { rawOffset, rawDuration } = model;
    const { origin, offset, duration } = timeline;
    const tile = model.tiles[r];
    let fullEnd = timeline.fullEnd;
    let previousStart = -Infinity, runningEnd = -Infinity, sorted = 1, disjoint = 1;
    for (let i = tile.begin; i < tile.end; i++) {
      const raw = rawOffset[i];
      const start = raw > origin ? raw : origin;
      const s = start - origin;
      const d = Math.max(0, raw + rawDuration[i] - start);
      if (origin !== 0) {
        offset[i] = s;
        duration[i] = d;
      }
      if (s < previousStart) sorted = 0;
      if (s < runningEnd) disjoint = 0;
      previousStart = s;
      if (s + d > runningEnd) runningEnd = s + d;
      if (s + d > fullEnd) fullEnd = s + d;
    }
    timeline.fullEnd = fullEnd;
    timeline.rowSorted[r] = sorted;
    // Each sample starts no earlier than every one before it ends.
    timeline.rowDisjoint[r] = disjoint;
    if (!disjoint) timeline.rowEnds[r] = runningEnds(offset, duration, tile);
  }

  // The running maximum of the sample ends of `tile`, from its first sample on: where a
  // view starts in a row whose samples overlap. In other rows every sample's end is it.
  function runningEnds(offset, duration, tile) {
    const ends = new Float64Array(tile.end - tile.begin);
    let runningEnd = -Infinity;
    for (let i = tile.begin; i < tile.end; i++) {
      const e = offset[i] + duration[i];
      if (e > runningEnd) runningEnd = e;
      ends[i - tile.begin] = runningEnd;
    }
    return ends;
  }

  // The timeline of the crop choice, built when first asked for or taken from
  // `timelines`, where it is kept, and made the model's own.
  function setTimelineStart(model, crop) {
    const origin = timelineOrigin(model, crop);
    if (!model.timelines.has(origin)) model.timelines.set(origin, Tasks.finish(buildTimeline(model, origin)));
    const timeline = model.timelines.get(origin);
    for (const field of TIMELINE_FIELDS) model[field] = timeline[field];
    model.timeline = timeline;
  }

  // Builds the timeline of the crop choice and keeps it, a chunk at a time; returns the
  // model as it is on that timeline.
  function* prepareTimelineStart(model, crop) {
    const origin = timelineOrigin(model, crop);
    if (!model.timelines.has(origin)) model.timelines.set(origin, yield* buildTimeline(model, origin));
    return withTimeline(model, model.timelines.get(origin));
  }

  // Per class, over model samples [from, to) of timed exchanges: the latest start and
  // end, and the largest event cycles.
  function latestExchanges(model, latest, from, to) {
    const { step, offset, duration, stepSwept, stepClass, stepEventCycles } = model;
    for (let i = from; i < to; i++) {
      const si = step[i];
      const d = duration[i];
      if (d <= 0 || stepSwept[si] !== 1) continue;
      const c = stepClass[si];
      const s = offset[i];
      if (s > latest.start[c]) latest.start[c] = s;
      if (s + d > latest.end[c]) latest.end[c] = s + d;
      if (stepEventCycles[si] > latest.eventCycles[c]) latest.eventCycles[c] = stepEventCycles[si];
    }
  }

  // Exchange phase bounds by "{epoch}:{phase}": the latest start and end of the phase's
  // timed exchange samples, its scheduled event cycles and where that event began.
  function phaseBounds(model, latest) {
    const bounds = new Map();
    for (let c = 0; c < model.classStep.length; c++) {
      if (latest.end[c] < 0) continue;
      const key = model.classPhaseKey[c];
      const found = bounds.get(key);
      if (!found) {
        bounds.set(key, { start: latest.start[c], end: latest.end[c], eventCycles: latest.eventCycles[c] });
      } else {
        found.start = Math.max(found.start, latest.start[c]);
        found.end = Math.max(found.end, latest.end[c]);
        found.eventCycles = Math.max(found.eventCycles, latest.eventCycles[c]);
      }
    }
    for (const entry of bounds.values()) entry.eventStart = entry.end - entry.eventCycles;
    return bounds;
  }

  // First index in tile row r's samples that can reach into [t, ...): the running
  // maximum of sample ends never decreases, and in a row without overlaps it is each
  // sample's own end.
  function firstReaching(model, r, t) {
    const { offset, duration } = model;
    const tile = model.tiles[r];
    const ends = model.rowEnds[r], begin = tile.begin;
    let low = begin, high = tile.end;
    while (low < high) {
      const middle = (low + high) >>> 1;
      const end = ends === null ? offset[middle] + duration[middle] : ends[middle - begin];
      if (end > t) high = middle;
      else low = middle + 1;
    }
    return low;
  }

  return { indexType, decodeProfile, sampleAt, setTimelineStart, prepareTimelineStart, firstReaching };
})();
