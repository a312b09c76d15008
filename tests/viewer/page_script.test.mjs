// The viewer page's pure computations, run from the page's script files
// (apps/mox-cli/viewer, in the order scripts.txt gives) with a data document made here.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import vm from "node:vm";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const parts = process.env.MOX_VIEWER_PARTS || path.join(here, "../../apps/mox-cli/viewer");
const read = (name) => fs.readFileSync(path.join(parts, name), "utf8");
const scriptFiles = read("scripts.txt").split("\n").filter((name) => name !== "");
const script = scriptFiles.map(read).join("");

// A fresh script context holding `doc` as its data; returns a name -> value lookup.
function page(doc) {
  const context = vm.createContext({ performance });
  vm.runInContext(script.replace("__PROFILE_JSON__", JSON.stringify(doc)), context);
  return (name) => vm.runInContext(name, context);
}

// Builds a data document the way the renderer lays it out, from readable steps.
// step: {phase, epoch, operation, kernel, metadata: [[name, value]], kind, eventCycles, activities: [[kind, start, end]]}
function documentOf(tiles, clockHz = 1500000000) {
  const strings = [], stringIndex = new Map();
  const intern = (text) => {
    if (!stringIndex.has(text)) { stringIndex.set(text, strings.length); strings.push(text); }
    return stringIndex.get(text);
  };
  const metadata = [], metadataSets = [], steps = [], activitySets = [];
  // Each table holds an entry once, as the renderer's do.
  const indices = new Map();
  const once = (table, key, add) => {
    const text = table + JSON.stringify(key);
    if (!indices.has(text)) indices.set(text, add());
    return indices.get(text);
  };
  const tilesOut = tiles.map(({ tile, samples }) => ({
    physicalTile: tile,
    samples: samples.map(([step, offset, duration]) => {
      const pairs = (step.metadata || []).flatMap(([n, v]) => [intern(n), intern(v)]);
      const set = once("metadata", pairs, () => {
        metadataSets.push([metadata.length, pairs.length / 2]);
        metadata.push(...pairs);
        return metadataSets.length - 1;
      });
      const fields = [step.phase || 0, step.epoch || 0, intern(step.operation || "op"), intern(step.kernel || ""),
        set, ["exchange", "compute", "synchronization", "idle"].indexOf(step.kind), step.eventCycles || 0];
      const activities = step.activities || [];
      return [once("step", fields, () => steps.push(fields) - 1), offset, duration,
        once("activities", activities, () => activitySets.push(activities) - 1)];
    }),
  }));
  const sampleCount = tilesOut.reduce((n, t) => n + t.samples.length, 0);
  return { activitySets, clockHz, metadata, metadataSets, sampleCount, steps, strings,
    tileCount: tiles.length, tiles: tilesOut };
}

const compute = (kernel, extra = {}) => ({ kind: "compute", kernel, operation: "op/" + kernel, ...extra });
const exchange = (phase, eventCycles, activities = [], extra = {}) =>
  ({ kind: "exchange", phase, eventCycles, activities, operation: "exchange/" + phase, ...extra });
const plain = (value) => JSON.parse(JSON.stringify(value));

test("the page has one script, which opens with the data placeholder, found nowhere else", () => {
  const skeleton = read("skeleton.html");
  assert.equal(skeleton.split("<script>").length, 2);
  assert.equal(skeleton.split("@VIEWER_SCRIPT@").length, 2);
  const everything = [skeleton, read("style.css"), script].join("");
  assert.equal(everything.split("__PROFILE_JSON__").length, 2);
  assert.match(script, /^const DATA = __PROFILE_JSON__;/);
});

test("decoding rebuilds steps, metadata, activities and sorts tiles", () => {
  const doc = documentOf([
    { tile: 7, samples: [[compute("k", { metadata: [["active", "false"], ["m", "1"]] }), 5, 10]] },
    { tile: 2, samples: [[exchange(3, 40, [[0, 1, 5], [1, 2, 9]], { epoch: 1 }), 0, 20],
      [compute("k", { metadata: [["active", "true"]] }), 20, 5]] },
  ]);
  const get = page(doc);
  const model = get("MODEL");
  // Once decoded, the page keeps nothing of the document itself.
  assert.deepEqual(Object.keys(get("DATA")), []);
  get("Model.setTimelineStart")(model, false);
  assert.deepEqual(plain(model.tiles.map((t) => t.physicalTile)), [2, 7]);
  assert.equal(model.sampleCount, 3);
  assert.deepEqual(plain(get("Model.sampleAt")(model, 0)), {
    phase: 3, epoch: 1, operation: "exchange/3", kernel: "", metadata: [], kind: "exchange",
    exchangeEventCycles: 40, rawOffset: 0, offset: 0, rawDuration: 20, duration: 20,
    exchangeActivities: [{ kind: "send", start: 1, end: 5 }, { kind: "receive", start: 2, end: 9 }],
  });
  assert.equal(get("Model.sampleAt")(model, 1).kind, "compute");
  const idle = get("Model.sampleAt")(model, 2);
  assert.equal(idle.kind, "idle");
  assert.deepEqual(plain(idle.metadata), [{ name: "active", value: "false" }, { name: "m", value: "1" }]);
});

test("an empty profile decodes to no tiles and a full end of 1", () => {
  const get = page(documentOf([]));
  const model = get("MODEL");
  get("Model.setTimelineStart")(model, true);
  assert.equal(model.tiles.length, 0);
  assert.equal(model.fullEnd, 1);
  assert.equal(get("Formats.statsLine")(0, 0, 0, 1, 0, 0), "0 tiles, 0 samples, 0 / 1 selected range, 1 cycles, clock unknown");
});

test("timeline start crops the shared lead-in without moving later samples", () => {
  const get = page(documentOf([
    { tile: 0, samples: [[compute("a"), 0, 100], [compute("b"), 100, 50]] },
    { tile: 1, samples: [[compute("a"), 40, 30], [compute("b"), 70, 10]] },
    { tile: 2, samples: [] },
  ]));
  const model = get("MODEL");
  const rows = () => Array.from(model.offset, (o, i) => [o, model.duration[i]]);
  get("Model.setTimelineStart")(model, true);
  assert.equal(model.origin, 40);
  assert.deepEqual(rows(), [[0, 60], [60, 50], [0, 30], [30, 10]]);
  assert.equal(model.fullEnd, 110);
  get("Model.setTimelineStart")(model, false);
  assert.equal(model.origin, 0);
  assert.deepEqual(rows(), [[0, 100], [100, 50], [40, 30], [70, 10]]);
});

test("phase bounds take the latest start, end and event cycles of timed exchanges", () => {
  const get = page(documentOf([
    { tile: 0, samples: [[exchange(1, 30, [], { epoch: 2 }), 0, 100], [exchange(4, 0), 100, 10]] },
    { tile: 1, samples: [[exchange(1, 50, [], { epoch: 2 }), 20, 90], [exchange(1, 90, [], { epoch: 2 }), 200, 0]] },
  ]));
  const model = get("MODEL");
  get("Model.setTimelineStart")(model, false);
  assert.deepEqual(plain(Object.fromEntries(model.bounds)),
    { "2:1": { start: 20, end: 110, eventCycles: 50, eventStart: 60 } });
});

test("the accounting split cuts an exchange at its phase bounds", () => {
  const get = page(documentOf([]));
  const split = (offset, duration, bounds) =>
    get("Segments.accountingSamples")({ kind: "exchange", phase: 1, epoch: 0, kernel: "", operation: "x", metadata: [],
      offset, duration, exchangeActivities: [{ kind: "send", start: 0, end: 5 }] },
    new Map(Object.entries(bounds))).map((p) => [p.kind, p.kernel, p.offset, p.duration, p.exchangeActivities.length]);
  const splitPlain = (...args) => plain(split(...args));
  const b = { "0:1": { start: 100, end: 200, eventCycles: 50, eventStart: 150 } };
  assert.deepEqual(splitPlain(50, 200, b), [
    ["synchronization", "exchange boundary wait", 50, 50, 0], ["exchange", "", 100, 100, 1],
    ["synchronization", "exchange boundary sampling", 200, 50, 0]]);
  assert.deepEqual(splitPlain(120, 30, b), [["exchange", "", 120, 30, 1]]);
  assert.deepEqual(splitPlain(10, 20, b), [["synchronization", "exchange boundary wait", 10, 20, 0]]);
  assert.deepEqual(splitPlain(150, 0, b), [["exchange", "", 150, 0, 1]]);
  assert.deepEqual(splitPlain(50, 200, {}), [["exchange", "", 50, 200, 1]]);
});

test("drawing segments sweep send and receive activities inside the exchange window", () => {
  const get = page(documentOf([]));
  const segments = (sample, bounds = {}) => get("Segments.displaySegments")(
    { kind: "exchange", phase: 1, epoch: 0, exchangeEventCycles: 60, ...sample }, new Map(Object.entries(bounds)))
    .map((s) => [s.kind, s.start, s.end]);
  const segmentsPlain = (...args) => plain(segments(...args));
  const b = { "0:1": { start: 100, end: 200, eventCycles: 60, eventStart: 140 } };
  const acts = [{ kind: "send", start: 0, end: 20 }, { kind: "receive", start: 10, end: 30 },
    { kind: "send", start: 40, end: 50 }];
  assert.deepEqual(segmentsPlain({ offset: 50, duration: 170, exchangeActivities: acts }, b), [
    ["synchronization", 50, 100], ["exchangeIdle", 100, 140], ["send", 140, 150], ["sendReceive", 150, 160],
    ["receive", 160, 170], ["exchangeIdle", 170, 180], ["send", 180, 190], ["exchangeIdle", 190, 200],
    ["synchronization", 200, 220]]);
  // Without bounds the activities count from the sample's start.
  assert.deepEqual(segmentsPlain({ offset: 10, duration: 40, exchangeActivities: acts.slice(0, 1) }),
    [["send", 10, 30], ["exchangeIdle", 30, 50]]);
  // No event cycles, no activities, another kind: one segment of the sample.
  assert.deepEqual(segmentsPlain({ offset: 0, duration: 9, exchangeEventCycles: 0, exchangeActivities: acts }),
    [["exchange", 0, 9]]);
  assert.deepEqual(segmentsPlain({ offset: 0, duration: 9, exchangeActivities: [] }), [["exchange", 0, 9]]);
  assert.deepEqual(segmentsPlain({ kind: "idle", offset: 3, duration: 4, exchangeActivities: acts }), [["idle", 3, 7]]);
  // A sample wholly before its phase's window stays within its own extent.
  assert.deepEqual(segmentsPlain({ offset: 0, duration: 10, exchangeActivities: acts }, b), [["synchronization", 0, 10]]);
});

test("the model's columns keep activity times and event cycles of any size", () => {
  // Times and cycles past two and four bytes, and a fraction, beside small ones.
  const wide = [[0, 10, 70000], [1, 65535, 65536]];
  const cases = [[exchange(1, 60, [[0, 0, 20]]), 0, 100], [exchange(2, 2 ** 32 + 5, wide), 100, 2 ** 31],
    [exchange(3, 90000.5, wide), 200, 100000], [exchange(4, 70000, wide), 300, 100000]];
  for (const samples of [cases.slice(0, 1), cases]) {
    const get = page(documentOf([{ tile: 0, samples }]));
    const model = get("MODEL");
    get("Model.setTimelineStart")(model, false);
    const out = get("Segments.segmentBuffer")(model.longestSweep);
    for (let i = 0; i < model.sampleCount; i++) {
      const n = get("Segments.sampleSegments")(model, i, out);
      const drawn = Array.from({ length: n }, (_, j) => [get("Kinds.DRAW_KINDS")[out.kind[j]], out.start[j], out.end[j]]);
      const sample = get("Model.sampleAt")(model, i);
      assert.equal(sample.exchangeEventCycles, samples[i][0].eventCycles);
      assert.deepEqual(drawn, plain(get("Segments.displaySegments")(sample, model.bounds).map((g) => [g.kind, g.start, g.end])),
        `sample ${i} of ${samples.length}`);
      // Its phase's window is the sample itself; the event began 70000 cycles before its end.
      if (i === 3) {
        assert.deepEqual(drawn, [["exchangeIdle", 300, 30310], ["send", 30310, 95835], ["sendReceive", 95835, 95836],
          ["send", 95836, 100300]]);
      }
    }
  }
});

test("kernel colours are FNV-1a hues near red, the same for the same kernel", () => {
  const get = page(documentOf([]));
  const fnv1a = get("Kinds.fnv1a");
  // Published FNV-1a 32-bit test vectors.
  assert.equal(fnv1a(""), 0x811c9dc5);
  assert.equal(fnv1a("a"), 0xe40c292c);
  assert.equal(fnv1a("foobar"), 0xbf9cf968);
  const colour = get("Kinds.sampleColour");
  const h = 0xbf9cf968;
  assert.equal(colour("compute", "foobar"), `hsl(${350 + (h % 41) - 20} 76% ${43 + ((h >>> 8) % 11) - 5}%)`);
  assert.equal(colour("compute", ""), "#cf3f4a");
  assert.equal(colour("synchronization", "foobar"), "#c58b24");
  assert.equal(colour("sendReceive"), "#6b5596");
  assert.equal(colour("unknown"), "#17854c");
  for (const kernel of ["matmul", "softmax", "\u00e9\u{1f600}"]) {
    const [, hue, light] = colour("compute", kernel).match(/^hsl\((\d+) 76% (\d+)%\)$/).map(Number);
    assert.ok(hue >= 330 && hue <= 370 && light >= 38 && light <= 48, kernel);
  }
});

test("numbers group in threes and the stats line reads the view", () => {
  const get = page(documentOf([]));
  const count = get("Formats.formatCount");
  for (const [value, text] of [[0, "0"], [999, "999"], [1000, "1 000"], [1234567.6, "1 234 568"],
    [4294967295, "4 294 967 295"]]) assert.equal(count(value), text);
  assert.equal(get("Formats.formatRange")(5, 12000), "5 / 12 000");
  const clock = get("Formats.formatClock");
  assert.deepEqual([0, 999, 1e6, 2345678, 1e9, 1500000000].map((hz) => clock(hz)),
    ["clock unknown", "999 Hz", "1.0 MHz", "2.3 MHz", "1.00 GHz", "1.50 GHz"]);
  assert.equal(get("Formats.statsLine")(2048, 4096000, 100, 2100, 40, 1500000000),
    "2 048 tiles, 4 096 000 samples, 140 / 2 140 selected range, 2 000 cycles, 1.50 GHz");
  assert.equal(get("Formats.escapeHtml")(`<a href="x">'&'</a>`), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
});

test("zoom keeps its anchor in place and views stay inside the profile", () => {
  const get = page(documentOf([]));
  const zoomed = (...args) => plain(get("ViewState.zoomedView")(...args));
  const clamp = (...args) => plain(get("ViewState.clampView")(...args));
  const [a, b] = zoomed(0, 1000, 2, 250, 1000);
  assert.deepEqual([a, b], [125, 625]);
  assert.equal((250 - a) / (b - a), 0.25);
  assert.deepEqual(zoomed(0, 1000, 1 / 2, 500, 1000), [0, 1000]);
  assert.deepEqual(zoomed(800, 1000, 1 / 2, 1000, 1000), [600, 1000]);
  assert.deepEqual(zoomed(10, 11, 4, 10, 1000), [10, 11]);
  assert.deepEqual(clamp(-5, 2000, 1000), [0, 1000]);
  assert.deepEqual(clamp(40.4, 40.2, 1000), [40, 41]);
  assert.deepEqual(clamp(1200, 1300, 1000), [1000, 1001]);
});

test("focus matching, labels and widening", () => {
  const get = page(documentOf([]));
  const item = { kind: "compute", kernel: "k", phase: 2, epoch: 1, operation: "op",
    metadata: [{ name: "", value: "" }, { name: "m", value: "1" }] };
  const matches = get("Focus.matchesFilters");
  const filters = (focus, kind = "all", query = "") => ({ focus, kind, query });
  assert.ok(matches(item, filters({ kernel: "k", metadata: "m: 1" })));
  assert.ok(!matches(item, filters({ metadata: ": " })));
  assert.ok(!matches(item, filters({ phase: 2, epoch: 0 })));
  assert.ok(!matches(item, filters(null, "idle")));
  assert.ok(matches(item, filters(null, "compute", "o")));
  assert.ok(!matches(item, filters(null, "all", "x")));
  const widen = get("Focus.widenFocus");
  const steps = [];
  for (let f = { kind: "compute", kernel: "k", phase: 2, epoch: 1, operation: "op", metadata: "m: 1" }; f; f = widen(f)) {
    steps.push(get("Focus.focusLabel")(f));
  }
  assert.deepEqual(steps, ["m: 1", "op", "phase 2 epoch 1", "k", "compute"]);
  assert.equal(widen({ operation: "op" }), null);
  const levels = get("Focus.flameLevels");
  assert.deepEqual(plain(levels(item, null)).map(JSON.stringify), [
    '{"kind":"compute"}', '{"kind":"compute","kernel":"k"}', '{"kind":"compute","kernel":"k","phase":2,"epoch":1}',
    '{"kind":"compute","kernel":"k","phase":2,"epoch":1,"operation":"op"}']);
  assert.deepEqual(plain(levels(item, { operation: "op" })),
    [{ kind: "compute", kernel: "k", phase: 2, epoch: 1, operation: "op", metadata: "m: 1" }]);
  assert.equal(levels(item, { kernel: "k" }).length, 2);
  assert.equal(levels(item, { kind: "idle" }).length, 4);
});

// A profile with interleaved kinds, shared steps, exchanges around their phase
// bounds and activities, on tiles listed out of order.
function variedDocument() {
  let seed = 7;
  const random = (n) => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n; };
  const stepsPool = [
    compute("mm", { metadata: [["m", "64"], ["", ""]] }), compute("mm", { phase: 1 }), compute("sm", { epoch: 1 }),
    compute("mm", { metadata: [["active", "false"]] }), { kind: "synchronization", operation: "barrier" },
    { kind: "idle", operation: "wait" },
    exchange(1, 40, [[0, 0, 15], [1, 5, 30], [0, 28, 35]], { metadata: [["bytes", "4096"]] }),
    // The same step but for its event cycles and activities: one class with the one above.
    exchange(1, 55, [[1, 3, 50]], { metadata: [["bytes", "4096"]] }),
    exchange(1, 25, [[1, 0, 10]]), exchange(2, 0, [[0, 0, 10]]), exchange(3, 30),
  ];
  const tiles = [];
  for (const tile of [5, 1, 3, 0]) {
    let now = random(50);
    const samples = [];
    for (let i = 0; i < 60; i++) {
      const duration = random(5) === 0 ? 0 : 1 + random(80);
      samples.push([stepsPool[random(stepsPool.length)], now, duration]);
      now += duration + random(3);
    }
    tiles.push({ tile, samples });
  }
  return documentOf(tiles);
}

test("the flame graph and details selection equal a sum over every accounting piece", () => {
  const get = page(variedDocument());
  const model = get("MODEL");
  const sampleAt = get("Model.sampleAt"), accounting = get("Segments.accountingSamples"), levels = get("Focus.flameLevels");
  const matches = get("Focus.matchesFilters");
  // Steps that differ in their event cycles alone share a class.
  assert.ok(model.classStep.length < model.stepCount);
  for (const crop of [true, false]) {
    get("Model.setTimelineStart")(model, crop);
    for (const filters of [{ focus: null, kind: "all", query: "" }, { focus: null, kind: "synchronization", query: "" },
      { focus: { kind: "compute", kernel: "mm" }, kind: "all", query: "op" }, { focus: { operation: "exchange/1" }, kind: "all", query: "" },
      { focus: { kernel: "exchange boundary wait" }, kind: "all", query: "" }]) {
      // Straightforward reading: every piece of every sample, in tile order.
      const expected = new Map();
      let samples = 0, total = 0, longest = null;
      model.tiles.forEach((tile) => {
        for (let i = tile.begin; i < tile.end; i++) {
          for (const piece of accounting(sampleAt(model, i), model.bounds)) {
            if (!matches(piece, filters)) continue;
            samples++;
            total += piece.duration;
            if (!longest || piece.duration > longest.end - longest.start) {
              longest = { start: piece.offset, end: piece.offset + piece.duration, tile: tile.physicalTile, operation: piece.operation };
            }
            let key = "";
            for (const level of levels(piece, filters.focus)) {
              key += JSON.stringify(level) + "/";
              expected.set(key, (expected.get(key) || 0) + piece.duration);
            }
          }
        }
      });
      const chosen = get("Selection.selection")(model, filters);
      assert.equal(chosen.samples, samples);
      assert.equal(chosen.total, total);
      assert.deepEqual(plain(chosen.longest), longest);
      const root = get("Selection.flameTree")(model, chosen, filters.focus);
      assert.equal(root.value, total);
      const actual = new Map();
      const walk = (node, prefix) => node.children.forEach((child, key) => {
        actual.set(prefix + key + "/", child.value);
        walk(child, prefix + key + "/");
      });
      walk(root, "");
      assert.deepEqual(actual, expected);
    }
  }
});

test("overview coverage adds each segment's share of every pixel column", () => {
  const get = page(variedDocument());
  const model = get("MODEL");
  get("Model.setTimelineStart")(model, true);
  const width = 97;
  const coverage = get("OverviewView.overviewCoverage")(model, width);
  const kinds = get("Kinds.DRAW_KINDS");
  const expected = kinds.map(() => new Float64Array(width));
  for (let i = 0; i < model.sampleCount; i++) {
    for (const segment of get("Segments.displaySegments")(get("Model.sampleAt")(model, i), model.bounds)) {
      const a = segment.start * width / model.fullEnd, b = segment.end * width / model.fullEnd;
      for (let c = 0; c < width; c++) {
        const covered = Math.min(b, c + 1) - Math.max(a, c);
        if (covered > 0) expected[kinds.indexOf(segment.kind)][c] += covered;
      }
    }
  }
  let total = 0;
  kinds.forEach((kind, k) => expected[k].forEach((value, c) => {
    assert.ok(Math.abs(coverage[k][c] - value) < 1e-9, `${kind} column ${c}`);
    total += value;
  }));
  // Every tile's samples lie end to end with small gaps, so the strip is mostly covered.
  assert.ok(total > 0.5 * width * model.tiles.length);
});

// Samples of several segments, each its phase's only one, so that the phase's window
// is the whole sample: short ones end to end or with small gaps, many fitting in one
// pixel beside their neighbours, and one of a hundred segments.
function severalSegments() {
  const samples = [];
  let now = 0;
  for (let k = 0; k < 48; k++) {
    const duration = 40 + (k * 11) % 20;
    samples.push([exchange(10 + k, 40, k % 3 === 0 ? [[0, 0, 15], [1, 5, 40]] : [[0, 0, 15], [1, 5, 30], [0, 28, 35]]),
      now, duration]);
    now += duration + (k % 4 === 0 ? 0 : k % 7);
  }
  const many = Array.from({ length: 50 }, (_, k) => [k % 2, 8 * k, 8 * k + 5]);
  samples.push([exchange(99, 400, many), now + 3, 400]);
  return samples;
}

// The varied profile plus a tile out of time order, with samples inside and across
// others and zero-length ones, and a tile of samples of several segments.
function mixedDocument() {
  const doc = variedDocument();
  const long = compute("mm"), sync = { kind: "synchronization", operation: "barrier" };
  const swept = exchange(1, 40, [[0, 0, 15], [1, 5, 30], [0, 28, 35]]);
  const unsorted = documentOf([{ tile: 9, samples: [[long, 100, 2000], [sync, 150, 3], [swept, 160, 90], [sync, 40, 0],
    [long, 20, 400], [swept, 700, 0], [sync, 1200, 1], [compute("sm"), 90, 30], [swept, 1000, 60], [swept, 1400, 200],
    [sync, 1400, 2]] },
    { tile: 11, samples: severalSegments() }]);
  const shift = doc.steps.length;
  doc.steps.push(...unsorted.steps.map((step) => [...step.slice(0, 2), step[2] + doc.strings.length,
    step[3] + doc.strings.length, step[4] + doc.metadataSets.length, ...step.slice(5)]));
  doc.metadataSets.push(...unsorted.metadataSets.map(([start, count]) => [start + doc.metadata.length, count]));
  doc.metadata.push(...unsorted.metadata.map((index) => index + doc.strings.length));
  doc.strings.push(...unsorted.strings);
  const sets = doc.activitySets.length;
  doc.activitySets.push(...unsorted.activitySets);
  doc.tiles.push(...unsorted.tiles.map((tile) => ({ physicalTile: tile.physicalTile,
    samples: tile.samples.map(([step, offset, duration, activities]) => [step + shift, offset, duration, activities + sets]) })));
  doc.tileCount = doc.tiles.length;
  doc.sampleCount += unsorted.sampleCount;

  return doc;
}

test("the details at the time cursor count every accounting piece active then", () => {
  const get = page(mixedDocument());
  const model = get("MODEL");
  const sampleAt = get("Model.sampleAt"), accounting = get("Segments.accountingSamples");
  const segmentsOf = get("Segments.displaySegments");
  const top = (counts) => [...counts].sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : 1)).slice(0, 4);
  let active = 0;
  for (const crop of [true, false]) {
    get("Model.setTimelineStart")(model, crop);
    const out = get("Segments.segmentBuffer")(model.longestSweep);
    for (const t of [0, 1, 37, 160, 161, 1000, 1399, 1400, Math.floor(model.fullEnd / 2), model.fullEnd - 1, model.fullEnd]) {
      const kinds = new Map(get("Kinds.DRAW_KINDS").map((kind) => [kind, 0]));
      const operations = new Map(), kernels = new Map(), metadata = new Map();
      const bump = (map, name) => map.set(name, (map.get(name) || 0) + 1);
      let count = 0;
      for (let i = 0; i < model.sampleCount; i++) {
        const sample = sampleAt(model, i);
        for (const piece of accounting(sample, model.bounds)) {
          if (!(piece.offset <= t && t < piece.offset + piece.duration)) continue;
          count++;
          const segment = segmentsOf(piece.kind === "exchange" ? sample : piece, model.bounds)
            .find((s) => s.start <= t && t < s.end);
          bump(kinds, segment ? segment.kind : piece.kind);
          bump(operations, piece.operation);
          if (piece.kernel) bump(kernels, piece.kernel);
          for (const entry of piece.metadata) if (entry.name || entry.value) bump(metadata, entry.name + ": " + entry.value);
        }
      }
      const facts = get("DetailsView.cursorFacts")(model, t, out);
      const at = `t ${t}, crop ${crop}`;
      assert.equal(facts.active, count, at);
      assert.deepEqual(plain([...facts.kinds]), [...kinds], at);
      assert.deepEqual(plain(facts.operations), top(operations), at);
      assert.deepEqual(plain(facts.kernels), top(kernels), at);
      assert.deepEqual(plain(facts.metadata), top(metadata), at);
      active += count;
    }
  }
  assert.ok(active > 50, String(active));
});

// The views the interactions lead to from the full view of a timeline ending at
// `full`, in the order a user might take them, as the input handlers reach them.
function interactionViews(get, full) {
  const { createState, view, zoom, applyView, undo, reset, restart, ZOOM_STEP, WHEEL_STEP } = get("ViewState");
  const state = createState();
  restart(state, true, full);
  const steps = [
    () => zoom(state, full, ZOOM_STEP), () => zoom(state, full, ZOOM_STEP),
    // The wheel zooms around the time under the pointer.
    () => zoom(state, full, WHEEL_STEP, full * 0.3),
    // A drag selects the range it swept.
    () => applyView(state, full, full * 0.57, full * 0.61),
    () => undo(state, full), () => zoom(state, full, 1 / ZOOM_STEP),
    // The time cursor anchors the zooms after it.
    () => { state.time = Math.round(full * 0.8); zoom(state, full, ZOOM_STEP); },
    () => reset(state, full), () => zoom(state, full, ZOOM_STEP),
  ];
  return steps.map((step) => {
    step();
    return view(state, full);
  });
}

test("timeline rows paint what painting every segment of every sample in order leaves", () => {
  const doc = mixedDocument();
  const get = page(doc);
  const model = get("MODEL");
  const sampleAt = get("Model.sampleAt"), segmentsOf = get("Segments.displaySegments"), matches = get("Focus.matchesFilters");
  const colourOf = get("Kinds.sampleColour"), unmatched = get("Kinds.UNMATCHED_COLOUR");
  const ids = new Map();
  const rgba = (css) => { if (!ids.has(css)) ids.set(css, ids.size + 1); return ids.get(css); };
  // Painting every segment of every sample in order, each clipped to the view and at
  // least 1 px wide; 0 where nothing is painted.
  const everySegment = (tile, width, viewStart, viewEnd, filters) => {
    const expected = new Uint32Array(width);
    for (let i = tile.begin; i < tile.end; i++) {
      const sample = sampleAt(model, i);
      for (const segment of segmentsOf(sample, model.bounds)) {
        if (!(segment.start < viewEnd && segment.end > viewStart)) continue;
        const scale = width / (viewEnd - viewStart);
        let from = Math.floor((Math.max(segment.start, viewStart) - viewStart) * scale);
        let to = Math.ceil((Math.min(segment.end, viewEnd) - viewStart) * scale);
        if (to <= from) to = from + 1;
        from = Math.min(from, width - 1);
        to = Math.min(to, width);
        const paint = rgba(matches(sample, filters) ? colourOf(segment.kind, sample.kernel) : unmatched);
        expected.fill(paint, from, to);
      }
    }
    return expected;
  };
  const filterCases = [{ focus: null, kind: "all", query: "" }, { focus: { kind: "compute", kernel: "mm" }, kind: "all", query: "" },
    { focus: null, kind: "exchange", query: "" }];
  const coloursOf = (filters) =>
    get("TimelineView.timelineColours")(model,
      Uint8Array.from(model.classItems, (item) => (matches(item, filters) ? 1 : 0)), rgba);
  let painted = 0;
  for (const crop of [true, false]) {
    get("Model.setTimelineStart")(model, crop);
    assert.deepEqual(plain(model.tiles.filter((tile, r) => model.rowDisjoint[r] !== 1).map((tile) => tile.physicalTile)), [9]);
    const full = model.fullEnd;
    const views = [[0, full], [Math.round(full * 0.3), Math.round(full * 0.45)], [1310, 1317], [full - 3, full], [0, 1],
      [150, 1250], ...interactionViews(get, full)];
    for (const filters of filterCases) {
      const colours = coloursOf(filters);
      for (const width of [7, 37, 230, 1024]) {
        for (const [viewStart, viewEnd] of views) {
          model.tiles.forEach((tile, r) => {
            const expected = everySegment(tile, width, viewStart, viewEnd, filters);
            // Rows whose samples do not overlap take a way of their own; the general one
            // must paint them alike.
            for (const paint of model.rowDisjoint[r] === 1 ? ["paintRow", "paintOverlappingRow"] : ["paintRow"]) {
              // Blank, the padding past the row's end included, which must stay so.
              const context = get("RowPainter.painterContext")(model, width, viewStart, viewEnd);
              get("RowPainter." + paint)(context, r);
              const actual = Uint32Array.from(context.line, (key) => (key === 0 ? 0 : colours[key]));
              assert.deepEqual(actual, Uint32Array.of(...expected, ...new Array(get("RowPainter.LINE_PADDING")).fill(0)),
                `${paint}: tile ${tile.physicalTile}, width ${width}, view ${viewStart} / ${viewEnd}, crop ${crop}`);
            }
            painted += expected.filter((value) => value !== 0).length;
          });
        }
      }
    }
    // The whole picture: keys built once per view, coloured for each filter, one line
    // per row over a white background with grid lines every tenth. Each view after the
    // first is painted over the keys of the view before.
    for (const width of [37, 230]) {
      let previous = null;
      for (const [viewStart, viewEnd] of views.slice(0, 4)) {
        const keys = get("RowPainter.timelineKeys")(model, width, viewStart, viewEnd, previous);
        if (previous !== null) assert.equal(keys, previous);
        previous = keys;
        for (const filters of filterCases) {
          const pixels = new Uint32Array(width * model.tiles.length);
          get("TimelineView.colourTimeline")(keys, coloursOf(filters), pixels);
          model.tiles.forEach((tile, row) => {
            const expected = new Uint32Array(width).fill(rgba("#ffffff"));
            for (let g = 0; g <= 10; g++) expected[Math.min(width - 1, Math.round(g * width / 10))] = rgba("#777777");
            everySegment(tile, width, viewStart, viewEnd, filters).forEach((paint, c) => { if (paint !== 0) expected[c] = paint; });
            assert.deepEqual(pixels.subarray(row * width, (row + 1) * width), expected,
              `row ${row}, width ${width}, view ${viewStart} / ${viewEnd}, crop ${crop}`);
          });
        }
      }
    }
  }
  assert.ok(painted > 10000);
  // Every drawing kind and the unmatched grey took part.
  for (const kind of get("Kinds.DRAW_KINDS").filter((kind) => kind !== "compute")) assert.ok(ids.has(colourOf(kind, "")), kind);
  assert.ok(ids.has(unmatched));
});
