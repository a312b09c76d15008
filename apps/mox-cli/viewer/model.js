// ---------------------------------------------------------------------------
// Decoded model. Samples are kept column-wise in typed arrays, tiles sorted by
// physical tile; `sampleAt` gives one sample as an object.

function decodeProfile(data) {
  const strings = data.strings;
  const metadataSets = data.metadataSets.map(([start, count]) => {
    const entries = [];
    for (let i = start; i < start + 2 * count; i += 2) {
      entries.push({ name: strings[data.metadata[i]], value: strings[data.metadata[i + 1]] });
    }
    return entries;
  });
  const activitySets = data.activitySets.map((set) =>
    set.map(([kind, start, end]) => ({ kind: kind === 0 ? "send" : "receive", start, end })));
  const steps = data.steps.map(([phase, epoch, operation, kernel, metadata, kind, exchangeEventCycles]) => {
    const entries = metadataSets[metadata];
    let kindName = STEP_KINDS[kind];
    if (kindName === "compute" && entries.some((e) => e.name === "active" && e.value === "false")) kindName = "idle";
    return {
      phase, epoch, operation: strings[operation], kernel: strings[kernel], metadata: entries,
      kind: kindName, exchangeEventCycles,
    };
  });
  const order = data.tiles.map((tile, index) => index);
  order.sort((a, b) => data.tiles[a].physicalTile - data.tiles[b].physicalTile || a - b);
  let count = 0;
  for (const tile of data.tiles) count += tile.samples.length;
  // Offsets and durations are 32-bit cycle counts (an offset moved onto a later
  // origin and a duration cut at it stay below 2^32); only running ends can pass it.
  const model = {
    clockHz: data.clockHz, strings, metadataSets, activitySets, steps, tiles: [], sampleCount: count,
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
      model.step[at] = sample[0];
      model.rawOffset[at] = sample[1];
      model.rawDuration[at] = sample[2];
      model.activities[at] = sample[3];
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
  model.stepCode = model.steps.map((step) => DRAW_KINDS.indexOf(step.kind));
  model.stepPhaseKey = model.steps.map((step) => step.epoch + ":" + step.phase);
  model.stepColour = model.steps.map((step) => sampleColour(step.kind, step.kernel));
  model.activitySweeps = model.activitySets.map(activitySweep);
  // Exchange steps with event cycles: their samples with activities draw as segments
  // of the activities' kinds.
  model.stepSwept = Uint8Array.from(model.steps, (step, index) =>
    (model.stepCode[index] === D_EXCHANGE && hasEventCycles(step.exchangeEventCycles) ? 1 : 0));
  model.setSwept = Uint8Array.from(model.activitySweeps, (sweep) => (sweep === null ? 0 : 1));
  // The most segments one sample can draw as: a piece per event time, plus the
  // synchronization before and after its window.
  let most = 0;
  for (const sweep of model.activitySweeps) if (sweep !== null && sweep.times.length > most) most = sweep.times.length;
  model.segmentRoom = most + 3;
}

function sampleAt(model, index) {
  const step = model.steps[model.step[index]];
  return {
    phase: step.phase, epoch: step.epoch, operation: step.operation, kernel: step.kernel,
    metadata: step.metadata, kind: step.kind, exchangeEventCycles: step.exchangeEventCycles,
    rawOffset: model.rawOffset[index], offset: model.offset[index],
    rawDuration: model.rawDuration[index], duration: model.duration[index],
    exchangeActivities: model.activitySets[model.activities[index]],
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

// Moves every sample onto the timeline of `origin`, then recomputes the full end and
// the exchange phase bounds.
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

function hasEventCycles(value) {
  return Number.isFinite(value) && value > 0;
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

