// An exported trace checked against the profile it came from, as reported by
// profile-inspect and profile-query: counts, thread names, sample times, nesting of
// the exchange activities and time order per thread.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { exportDemoTrace, mox } from "../browser/demo_trace.mjs";

const demo = exportDemoTrace();
after(() => fs.rmSync(demo.folder, { recursive: true, force: true }));
const trace = JSON.parse(fs.readFileSync(demo.trace, "utf8"));
const inspect = Object.fromEntries(mox(demo.folder, ["profile-inspect", "profile.pb"]).trim().split(" ").map((pair) => pair.split("=")));
const clockHz = Number(inspect.clockHz);
const complete = trace.traceEvents.filter((event) => event.ph === "X");
const isActivity = (event) => event.cat === "exchange" && (event.name === "send" || event.name === "receive") && !event.args;
const samples = complete.filter((event) => !isActivity(event));
const activities = complete.filter(isActivity);

test("the report line counts tiles and events", () => {
  assert.equal(demo.report, `profile=profile.pb tiles=${inspect.tiles} events=${complete.length} output=profile.trace.json\n`);
  assert.equal(trace.displayTimeUnit, "ns");
});

test("one process, one named thread per tile, sorted by tile", () => {
  const metadata = trace.traceEvents.filter((event) => event.ph === "M");
  assert.deepEqual(metadata.filter((e) => e.name === "process_name").map((e) => e.args.name), ["MOX device"]);
  const names = metadata.filter((e) => e.name === "thread_name");
  assert.equal(names.length, Number(inspect.tiles));
  for (const e of names) assert.equal(e.args.name, `tile ${e.tid}`);
  const sortIndex = metadata.filter((e) => e.name === "thread_sort_index");
  assert.deepEqual(sortIndex.map((e) => e.args.sort_index), names.map((e) => e.tid));
  assert.deepEqual(names.map((e) => e.tid), [...names.map((e) => e.tid)].sort((a, b) => a - b));
  assert.ok(complete.every((e) => e.pid === 1 && names.some((n) => n.tid === e.tid)));
});

test("every sample is one event at its offset from the cycle origin", () => {
  assert.equal(samples.length, Number(inspect.samples));
  const query = JSON.parse(mox(demo.folder, ["profile-query", "profile.pb", "--shared-clock", "--samples", inspect.samples, "--json"]));
  assert.equal(query.samples.length, samples.length);  // the demo has no empty samples
  // Times are rounded to less than a cycle: back in cycles they are exact.
  const cycles = (us) => Math.round(us * clockHz / 1e6);
  const key = (tile, name, phase, offset, duration) => `${tile} ${name} ${phase} ${offset} ${duration}`;
  const expected = query.samples.map((s) => key(s.physicalTile, s.operation || s.kind, s.phase, s.offset, s.duration)).sort();
  const actual = samples.map((e) => key(e.tid, e.name, e.args.phase, cycles(e.ts), cycles(e.ts + e.dur) - cycles(e.ts))).sort();
  assert.deepEqual(actual, expected);
});

test("exchange activities nest inside their samples and not across each other", () => {
  assert.ok(activities.length > 0);
  const byThread = new Map();
  for (const e of complete) byThread.set(e.tid, [...(byThread.get(e.tid) ?? []), e]);
  for (const [tid, events] of byThread) {
    const ordered = [...events].sort((a, b) => a.ts - b.ts || b.dur - a.dur || isActivity(a) - isActivity(b));
    const stack = [];
    for (const e of ordered) {
      // Times are decimal fractions: sums of them are compared to within far less than a digit.
      while (stack.length && stack.at(-1).ts + stack.at(-1).dur <= e.ts + 1e-9) stack.pop();
      const parent = stack.at(-1);
      if (isActivity(e)) {
        assert.ok(parent, `tile ${tid}: ${e.name} at ${e.ts} outside every sample`);
        const sample = stack.find((s) => !isActivity(s));
        assert.equal(sample.cat, "exchange", `tile ${tid}: ${e.name} at ${e.ts} inside a ${sample.cat} sample`);
        if (isActivity(parent)) assert.equal(parent.name, "send");  // a receive inside a send
      } else {
        assert.equal(parent, undefined, `tile ${tid}: samples overlap at ${e.ts}`);
      }
      if (parent) assert.ok(e.ts + e.dur <= parent.ts + parent.dur + 1e-9, `tile ${tid}: ${e.name} at ${e.ts} pokes out`);
      stack.push(e);
    }
  }
});

test("sample times rise on every thread in file order", () => {
  const last = new Map();
  for (const e of samples) {
    assert.ok(e.ts >= (last.get(e.tid) ?? 0), `tile ${e.tid}: ${e.ts} after ${last.get(e.tid)}`);
    last.set(e.tid, e.ts);
  }
});
