
// ---------------------------------------------------------------------------
// The decoded model. Samples are kept column-wise in typed arrays, tiles sorted by
// physical tile; steps are few objects with per-step columns beside them.

const Model = (() => {
  const { STEP_KINDS, DRAW_KINDS, EXCHANGE, sampleColour } = Kinds;
  const { hasEventCycles, activitySweeps, longestSweep, sampleLooks } = Segments;
  const STEP_PHASE = 0, STEP_EPOCH = 1, STEP_OPERATION = 2, STEP_KERNEL = 3, STEP_METADATA = 4, STEP_KIND = 5,
    STEP_EVENT_CYCLES = 6;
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
    const steps = data.steps.map((fields) => {
      const entries = metadataSets[fields[STEP_METADATA]];
      let kind = STEP_KINDS[fields[STEP_KIND]];
      if (kind === "compute" && entries.some((e) => e.name === "active" && e.value === "false")) kind = "idle";
      return {
        phase: fields[STEP_PHASE], epoch: fields[STEP_EPOCH], operation: strings[fields[STEP_OPERATION]],
        kernel: strings[fields[STEP_KERNEL]], metadata: entries, kind, exchangeEventCycles: fields[STEP_EVENT_CYCLES],
      };
    });
    const order = data.tiles.map((tile, index) => index);
    order.sort((a, b) => data.tiles[a].physicalTile - data.tiles[b].physicalTile || a - b);
    let count = 0;
    for (const tile of data.tiles) count += tile.samples.length;
    // Offsets and durations are 32-bit cycle counts (an offset moved onto a later
    // origin and a duration cut at it stay below 2^32); only running ends can pass it.
    const model = {
      clockHz: data.clockHz, strings, metadataSets, steps, activitySets: data.activitySets, tiles: [],
      sampleCount: count,
      step: indexArray(data.steps.length, count), activities: indexArray(data.activitySets.length, count),
      rawOffset: new Uint32Array(count), rawDuration: new Uint32Array(count),
      offset: new Uint32Array(count), duration: new Uint32Array(count),
      look: new Uint8Array(count),
      origin: 0, fullEnd: 1, bounds: new Map(), stepBounds: [], pieceTotals: null, flamePaths: null,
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
      model.tiles.push({ physicalTile: tile.physicalTile, begin, end: at, sorted: true, disjoint: true, prefixEnd: null });
    }
    prepareSteps(model);
    return model;
  }

  // A column of `count` indices below `size`, two bytes each where they fit.
  function indexArray(size, count) {
    return size <= 0x10000 ? new Uint16Array(count) : new Uint32Array(count);
  }

  // Per-step facts every view needs, computed once.
  function prepareSteps(model) {
    const steps = model.steps;
    model.stepCode = Uint8Array.from(steps, (step) => DRAW_KINDS.indexOf(step.kind));
    model.stepEventCycles = Float64Array.from(steps, (step) => step.exchangeEventCycles);
    model.stepPhaseKey = steps.map((step) => step.epoch + ":" + step.phase);
    model.stepColour = steps.map((step) => sampleColour(step.kind, step.kernel));
    model.sweeps = activitySweeps(model.activitySets);
    model.longestSweep = longestSweep(model.sweeps);
    // Exchange steps with event cycles: their samples with activities draw as segments
    // of the activities' kinds.
    model.stepSwept = Uint8Array.from(steps, (step, index) =>
      (model.stepCode[index] === EXCHANGE && hasEventCycles(step.exchangeEventCycles) ? 1 : 0));
  }

  function sampleAt(model, index) {
    const step = model.steps[model.step[index]];
    return {
      phase: step.phase, epoch: step.epoch, operation: step.operation, kernel: step.kernel,
      metadata: step.metadata, kind: step.kind, exchangeEventCycles: step.exchangeEventCycles,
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

  // Moves every sample onto the timeline of `origin`, then recomputes the full end, the
  // exchange phase bounds and what each sample looks like.
  function applyOrigin(model, origin) {
    const { rawOffset, rawDuration, offset, duration } = model;
    let fullEnd = 1;
    for (const tile of model.tiles) {
      let previousStart = -Infinity, runningEnd = -Infinity, sorted = true, disjoint = true;
      for (let i = tile.begin; i < tile.end; i++) {
        const raw = rawOffset[i];
        const start = raw > origin ? raw : origin;
        const s = start - origin;
        const d = Math.max(0, raw + rawDuration[i] - start);
        offset[i] = s;
        duration[i] = d;
        if (s < previousStart) sorted = false;
        if (s < runningEnd) disjoint = false;
        previousStart = s;
        if (s + d > runningEnd) runningEnd = s + d;
        if (s + d > fullEnd) fullEnd = s + d;
      }
      tile.sorted = sorted;
      // Each sample starts no earlier than every one before it ends.
      tile.disjoint = disjoint;
      tile.prefixEnd = disjoint ? null : runningEnds(model, tile);
    }
    model.origin = origin;
    model.fullEnd = fullEnd;
    model.bounds = phaseBounds(model);
    model.stepBounds = model.steps.map((step, index) =>
      step.kind === "exchange" ? model.bounds.get(model.stepPhaseKey[index]) || null : null);
    sampleLooks(model);
  }

  // The running maximum of the sample ends of `tile`, from its first sample on: where a
  // view starts in a row whose samples overlap. In other rows every sample's end is it.
  function runningEnds(model, tile) {
    const ends = new Float64Array(tile.end - tile.begin);
    let runningEnd = -Infinity;
    for (let i = tile.begin; i < tile.end; i++) {
      const e = model.offset[i] + model.duration[i];
      if (e > runningEnd) runningEnd = e;
      ends[i - tile.begin] = runningEnd;
    }
    return ends;
  }

  function setTimelineStart(model, crop) {
    applyOrigin(model, timelineOrigin(model, crop));
  }

  // Exchange phase bounds by "{epoch}:{phase}": the latest start and end of the phase's
  // timed exchange samples, its scheduled event cycles and where that event began.
  function phaseBounds(model) {
    const steps = model.steps;
    const latestStart = new Float64Array(steps.length).fill(-1);
    const latestEnd = new Float64Array(steps.length).fill(-1);
    for (let i = 0; i < model.sampleCount; i++) {
      const step = model.step[i];
      const d = model.duration[i];
      if (d <= 0 || model.stepSwept[step] !== 1) continue;
      const s = model.offset[i];
      if (s > latestStart[step]) latestStart[step] = s;
      if (s + d > latestEnd[step]) latestEnd[step] = s + d;
    }
    const bounds = new Map();
    steps.forEach((step, index) => {
      if (latestEnd[index] < 0) return;
      const key = model.stepPhaseKey[index];
      const found = bounds.get(key);
      if (!found) {
        bounds.set(key, { start: latestStart[index], end: latestEnd[index], eventCycles: step.exchangeEventCycles });
      } else {
        found.start = Math.max(found.start, latestStart[index]);
        found.end = Math.max(found.end, latestEnd[index]);
        found.eventCycles = Math.max(found.eventCycles, step.exchangeEventCycles);
      }
    });
    for (const entry of bounds.values()) entry.eventStart = entry.end - entry.eventCycles;
    return bounds;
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

  return { decodeProfile, sampleAt, setTimelineStart, firstReaching };
})();
