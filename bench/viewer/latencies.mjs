// Prints the interaction latencies that bench/viewer/browser.mjs measures, as
// "name wall / main-thread CPU ms" for each interaction of the sequence, and the worst
// of each. Reads JSON lines of browser.mjs on stdin; $VERSION names the page measured.
//
//   node latencies.mjs round     one line per round, as measured
//   node latencies.mjs median    one line: each interaction's median over the rounds
import fs from "node:fs";

const mode = process.argv[2];
const rounds = fs.readFileSync(0, "utf8").split("\n").filter((line) => line !== "").map((line) => JSON.parse(line));

// The median of the numbers among `values` (a missing CPU time is null), or null.
function median(values) {
  const known = values.filter((v) => v !== null).sort((a, b) => a - b);
  if (known.length === 0) return null;
  const middle = known.length >> 1;
  return known.length % 2 ? known[middle] : (known[middle - 1] + known[middle]) / 2;
}

const shown = (ms) => (ms === null ? "?" : ms.toFixed(0));

// One line for the interactions `names` with wall and CPU times `wall` and `cpu`.
function line(label, names, wall, cpu) {
  const worst = (values) => shown(values.some((v) => v !== null) ? Math.max(...values.filter((v) => v !== null)) : null);
  return `${label}, wall / main-thread CPU ms: ` +
    names.map((name, i) => `${name} ${shown(wall[i])} / ${shown(cpu[i])}`).join("; ") +
    `; worst ${worst(wall)} / ${worst(cpu)}`;
}

const version = process.env.VERSION || "page";
const names = rounds.length ? rounds[0].latencies.map(([name]) => name) : [];
if (mode === "round") {
  for (const r of rounds) console.log(line(version, names, r.latencies.map(([, ms]) => ms), r.cpu));
} else if (mode === "median") {
  const over = (pick) => names.map((_, i) => median(rounds.map((r) => pick(r, i))));
  console.log(line(`${version}, median of ${rounds.length}`, names, over((r, i) => r.latencies[i][1]),
    over((r, i) => r.cpu[i])));
} else {
  throw new Error("usage: latencies.mjs round|median");
}
