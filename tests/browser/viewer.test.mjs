// The profile viewer in headless Chromium, on pages rendered by the real mox-cli
// from reports written by viewer-fixtures (tests/viewer/viewer_fixtures.cpp).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { launch } from "./chromium.mjs";
import { decodePng } from "./png.mjs";
import { dragAcross, pointOn } from "./viewer_input.mjs";

const cli = process.env.MOX_CLI, fixtures = process.env.MOX_VIEWER_FIXTURES;
const work = fs.mkdtempSync(path.join(os.tmpdir(), "mox-viewer-pages-"));
let browser;

before(async () => {
  assert.ok(cli && fixtures, "MOX_CLI and MOX_VIEWER_FIXTURES name the binaries");
  execFileSync(fixtures, [work]);
  for (const name of ["basic", "empty", "hostile", "long"]) {
    execFileSync(cli, ["profile-render", path.join(work, name + ".pb"), "-o", path.join(work, name + ".html")],
      { env: { ...process.env, MOX_LOG: "off" } });
  }
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  fs.rmSync(work, { recursive: true, force: true });
});

// Opens a rendered page; fails the test on any script error or dialog.
async function open(name) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(String(error)));
  page.on("dialog", (dialog) => { problems.push("dialog: " + dialog.message()); dialog.dismiss(); });
  page.on("request", (request) => { if (!request.url().startsWith("file:")) problems.push("request " + request.url()); });
  await page.goto("file://" + path.join(work, name + ".html"));
  page.problems = problems;
  return page;
}

const stats = (page) => page.textContent("#stats");
const focus = (page) => page.evaluate(() => JSON.stringify(window.moxViewer.state.focus));
const tooltip = (page) => page.$$eval("#tooltip > div", (lines) => lines.map((line) => line.textContent));
const detail = (page, key) => page.evaluate((wanted) => {
  for (const item of document.querySelectorAll("#details .item")) {
    if (item.querySelector(".key").textContent === wanted) return item.querySelector(".value").textContent;
  }
  return null;
}, key);

// Client point of time t (cycles) on the timeline row `row`, with 16 px rows.
async function timelinePoint(page, t, row) {
  return page.evaluate(([t, row]) => {
    const canvas = document.getElementById("timeline");
    const rect = canvas.getBoundingClientRect();
    const { viewStart } = window.moxViewer.state;
    const viewEnd = window.moxViewer.state.viewEnd ?? 1500;
    return { x: rect.left + (t - viewStart) * rect.width / (viewEnd - viewStart), y: rect.top + row * 16 + 8 };
  }, [t, row]);
}

async function flamePoint(page, x, depth) {
  const box = await page.locator("#flame").boundingBox();
  return { x: box.x + x, y: box.y + 18 + depth * 24 + 10 };
}

test("the stats line, keyboard zoom and the search box", async () => {
  const page = await open("basic");
  assert.equal(await page.title(), "MOX Profile");
  assert.equal(await stats(page), "2 tiles, 7 samples, 100 / 1 600 selected range, 1 500 cycles, 1.50 GHz");
  await page.locator("#search").focus();
  await page.keyboard.type("+");
  assert.equal(await page.inputValue("#search"), "+");
  assert.equal(await stats(page), "2 tiles, 7 samples, 100 / 1 600 selected range, 1 500 cycles, 1.50 GHz");
  await page.locator("h1").click();
  await page.keyboard.press("+");
  assert.equal(await stats(page), "2 tiles, 7 samples, 294 / 1 406 selected range, 1 112 cycles, 1.50 GHz");
  await page.keyboard.press("Escape");
  assert.equal(await page.inputValue("#search"), "");
  assert.equal(await stats(page), "2 tiles, 7 samples, 100 / 1 600 selected range, 1 500 cycles, 1.50 GHz");
  // The shared clock shows the lead-in; the range stays in absolute offsets.
  await page.selectOption("#timelineStart", "shared");
  assert.equal(await stats(page), "2 tiles, 7 samples, 0 / 1 600 selected range, 1 600 cycles, 1.50 GHz");
  assert.deepEqual(page.problems, []);
});

test("flame graph: tooltip, focus by click and widening by right click", async () => {
  const page = await open("basic");
  const root = await flamePoint(page, 10, 0);
  await page.mouse.move(root.x, root.y);
  assert.deepEqual(await tooltip(page), ["profile", "2 800 total", "100.00% shown"]);
  const beta = await flamePoint(page, 10, 2);
  await page.mouse.move(beta.x, beta.y);
  assert.deepEqual(await tooltip(page), ["beta", "1 000 total", "35.71% shown", "compute"]);
  await page.mouse.click(beta.x, beta.y);
  assert.equal(await focus(page), '{"kind":"compute","kernel":"beta"}');
  assert.equal(await detail(page, "Selected total"), "1 000");
  await page.mouse.move(root.x, root.y);
  assert.deepEqual((await tooltip(page)).slice(0, 2), ["beta", "1 000 total"]);
  await page.mouse.click(root.x, root.y, { button: "right" });
  assert.equal(await focus(page), '{"kind":"compute"}');
  await page.mouse.click(root.x, root.y);  // the root is not a focus
  assert.equal(await focus(page), '{"kind":"compute"}');
  await page.mouse.click(root.x, root.y, { button: "right" });
  assert.equal(await focus(page), "null");
  await page.mouse.move(root.x, root.y - 40);
  assert.equal(await page.locator("#tooltip").isVisible(), false);
  assert.deepEqual(page.problems, []);
});

test("timeline: tooltips, drag zoom, undo, the time cursor and details links", async () => {
  const page = await open("basic");
  await page.selectOption("#timelineRowHeight", "16");
  let point = await timelinePoint(page, 350, 1);
  await page.mouse.move(point.x, point.y);
  assert.deepEqual(await tooltip(page),
    ["tile 1", "exchange boundary wait", "synchronization phase 1 epoch 0", "range 300 / 400", "bytes: 4096"]);
  point = await timelinePoint(page, 675, 0);
  await page.mouse.move(point.x, point.y);
  assert.deepEqual(await tooltip(page),
    ["tile 0", "exchange", "sendReceive phase 1 epoch 0", "range 400 / 900", "bytes: 4096"]);

  // Drag over whole pixels from about 300 to about 900 cycles.
  const box = await page.locator("#timeline").boundingBox();
  const width = await page.evaluate(() => document.getElementById("timeline").width);
  const pixel = (t) => Math.round(t * width / 1500);
  const cycles = (x) => Math.round(x * 1500 / width) + 100;
  const to = { x: box.x + pixel(900), y: box.y + 8 };
  await page.mouse.move(box.x + pixel(300), to.y);
  await page.mouse.down();
  await page.mouse.move(to.x, to.y, { steps: 4 });
  assert.equal(await page.locator("#tooltip").isVisible(), false);
  await page.mouse.up();
  const [a, b] = [cycles(pixel(300)), cycles(pixel(900))];
  assert.ok(Math.abs(a - 400) <= 2 && Math.abs(b - 1000) <= 2);
  assert.equal(await stats(page), `2 tiles, 7 samples, ${a} / ${b > 999 ? "1 " + String(b - 1000).padStart(3, "0") : b} selected range, ${b - a} cycles, 1.50 GHz`);
  assert.equal(await page.evaluate(() => window.moxViewer.state.time), null);
  await page.mouse.click(to.x, to.y, { button: "right" });
  assert.equal(await stats(page), "2 tiles, 7 samples, 100 / 1 600 selected range, 1 500 cycles, 1.50 GHz");

  point = await timelinePoint(page, 675, 0);
  await page.mouse.click(point.x, point.y);
  assert.equal(await detail(page, "Offset"), "675");
  assert.equal(await detail(page, "Active tiles"), "2");
  assert.equal(await detail(page, "Active kinds"),
    "compute 0, send 0, receive 0, sendReceive 2, exchangeIdle 0, exchange 0, synchronization 0, idle 0");
  assert.equal(await detail(page, "Top kernels"), "none");
  assert.equal(await detail(page, "Top metadata"), "bytes: 4096 (2)");
  const link = page.locator('#details button[data-profile-focus]');
  assert.equal(await link.textContent(), "exchange (2)");
  await link.click();
  assert.equal(await focus(page), '{"operation":"exchange"}');
  assert.equal(await detail(page, "Selected samples"), "3");
  assert.equal(await detail(page, "Selected total"), "1 100");
  assert.equal(await detail(page, "Longest owner"), "tile 0 exchange");
  // A second click at the cursor removes it.
  point = await timelinePoint(page, 675, 0);
  await page.mouse.click(point.x, point.y);
  assert.equal(await detail(page, "Offset"), null);
  assert.deepEqual(page.problems, []);
});

test("the flame graph and timeline draw coloured pixels where samples are", async () => {
  const page = await open("basic");
  await page.selectOption("#timelineRowHeight", "16");
  const shot = async (selector) => decodePng(await page.locator(selector).screenshot());
  const near = (actual, expected) => actual.every((v, i) => Math.abs(v - expected[i]) <= 2);
  const flame = await shot("#flame");
  assert.ok(near(flame.pixel(3, 18 + 24 + 3), [0xcf, 0x3f, 0x4a]), String(flame.pixel(3, 45)));
  assert.ok(near(flame.pixel(5, 18 + 5 * 24 + 10), [255, 255, 255]));
  const timeline = await shot("#timeline");
  const x = (t) => Math.floor(t * timeline.width / 1500);
  assert.ok(near(timeline.pixel(x(675), 8), [0x6b, 0x55, 0x96]), "tx/rx on tile 0");
  assert.ok(near(timeline.pixel(x(350), 24), [0xc5, 0x8b, 0x24]), "boundary wait on tile 1");
  assert.ok(near(timeline.pixel(x(850), 8), [0x8e, 0xbe, 0xb4]), "exchange idle on tile 0");
  const alpha = timeline.pixel(x(100), 24);
  assert.ok(alpha[0] > alpha[1] + 60 && alpha[0] > alpha[2] + 40, "alpha's red on tile 1: " + alpha);
  // Filtered-out samples turn grey.
  await page.selectOption("#kind", "synchronization");
  assert.ok(near((await shot("#timeline")).pixel(x(100), 24), [0x9b, 0x9b, 0x9b]));
  const overview = await shot("#overview");
  assert.ok(!near(overview.pixel(overview.width >> 1, 90), [255, 255, 255]));
  assert.deepEqual(page.problems, []);
});

test("an empty profile shows no samples and one empty row", async () => {
  const page = await open("empty");
  assert.equal(await stats(page), "0 tiles, 0 samples, 0 / 1 selected range, 1 cycles, 1.50 GHz");
  assert.equal(await page.evaluate(() => document.getElementById("timeline").height), 1);
  assert.equal(await page.evaluate(() => document.getElementById("flame").height), 50);
  assert.equal(await detail(page, "Selected samples"), "0");
  assert.equal(await detail(page, "Longest range"), "none");
  await page.keyboard.press("+");
  await page.mouse.click(20, 20);
  assert.deepEqual(page.problems, []);
});

test("names holding markup and script stay text", async () => {
  const page = await open("hostile");
  const name = "</script><img src=x onerror=\"alert(1)\">'\"&amp;<!--";
  assert.equal(await page.title(), "MOX Profile");
  assert.equal(await page.locator("img").count(), 0);
  assert.equal(await detail(page, "Longest owner"), "tile 0 " + name);
  await page.selectOption("#timelineRowHeight", "16");
  const point = await page.evaluate(() => {
    const rect = document.getElementById("timeline").getBoundingClientRect();
    return { x: rect.left + rect.width / 2, y: rect.top + 8 };
  });
  await page.mouse.move(point.x, point.y);
  assert.deepEqual(await tooltip(page), ["tile 0", name, "compute phase 0 epoch 0", "range 0 / 100", "<b>x</b>: &lt;"]);
  await page.mouse.click(point.x, point.y);
  await page.locator('#details button[data-profile-focus]').first().click();
  assert.equal(await focus(page), JSON.stringify({ operation: name }));
  assert.equal(await page.locator("img").count(), 0);
  assert.deepEqual(page.problems, []);
});

test("names of a million characters are shown cut in the details, whole in their titles", async () => {
  const page = await open("long");
  const name = "n".repeat(1000000);
  const shown = (key) => page.evaluate((wanted) => {
    for (const item of document.querySelectorAll("#details .item")) {
      if (item.querySelector(".key").textContent !== wanted) continue;
      return Array.from(item.querySelectorAll(".value > *"), (e) => ({ text: e.textContent, title: e.title }));
    }
    return null;
  }, key);
  const cut = (prefix) => prefix + "n".repeat(200 - prefix.length) + "\u2026";
  assert.deepEqual(await shown("Longest owner"), [{ text: "tile 0 " + cut("o"), title: "tile 0 o" + name }]);
  await page.selectOption("#timelineRowHeight", "16");
  const point = await page.evaluate(() => {
    const rect = document.getElementById("timeline").getBoundingClientRect();
    return { x: rect.left + rect.width / 2, y: rect.top + 8 };
  });
  await page.mouse.click(point.x, point.y);
  assert.deepEqual(await shown("Top active ops"), [{ text: cut("o") + " (1)", title: "o" + name + " (1)" }]);
  assert.deepEqual(await shown("Top kernels"), [{ text: cut("k") + " (1)", title: "k" + name + " (1)" }]);
  assert.deepEqual(await shown("Top metadata"), [{ text: cut("m: v") + " (1)", title: "m: v" + name + " (1)" }]);
  const width = await page.evaluate(() => document.getElementById("details").scrollWidth);
  assert.ok(width <= await page.evaluate(() => window.innerWidth), "the panel wraps instead of widening the page");
  await page.locator("#details button[data-profile-focus]").first().click();
  assert.equal(await focus(page), JSON.stringify({ operation: "o" + name }));
  assert.deepEqual(page.problems, []);
});

// The timeline against painting every drawing segment of every sample in sample order,
// each clipped to the view and at least 1 px wide, in the colours of the filters, over
// the background and grid, with the time cursor on top: the canvas holds one line per
// tile row, and the page shows each line as a row of the chosen height. Compares the
// canvas's pixels and those of a screenshot of it, both exactly.
async function timelineMismatches(page) {
  const result = await page.evaluate(() => {
    const model = MODEL, state = window.moxViewer.state;
    const rgba = Canvas.pixelValues();
    const canvas = document.getElementById("timeline");
    const width = canvas.width;
    const [viewStart, viewEnd] = ViewState.view(state, model.fullEnd);
    const filters = ViewState.filters(state);
    const pixels = new Uint32Array(canvas.getContext("2d").getImageData(0, 0, width, canvas.height).data.buffer);
    const scale = width / (viewEnd - viewStart);
    const expectedRows = [];
    let mismatches = 0, first = null;
    model.tiles.forEach((tile, row) => {
      const expected = new Uint32Array(width).fill(rgba(Kinds.BACKGROUND_COLOUR));
      for (let g = 0; g <= 10; g++) expected[Math.min(width - 1, Math.round(g * width / 10))] = rgba(Kinds.GRID_COLOUR);
      for (let i = tile.begin; i < tile.end; i++) {
        const sample = Model.sampleAt(model, i);
        const matched = Focus.matchesFilters(sample, filters);
        for (const segment of Segments.displaySegments(sample, model.bounds)) {
          if (!(segment.start < viewEnd && segment.end > viewStart)) continue;
          let from = Math.floor((Math.max(segment.start, viewStart) - viewStart) * scale);
          let to = Math.ceil((Math.min(segment.end, viewEnd) - viewStart) * scale);
          if (to <= from) to = from + 1;
          from = Math.min(from, width - 1);
          to = Math.min(to, width);
          expected.fill(rgba(matched ? Kinds.sampleColour(segment.kind, sample.kernel) : Kinds.UNMATCHED_COLOUR), from, to);
        }
      }
      if (state.time !== null && state.time >= viewStart && state.time <= viewEnd) {
        expected[Math.floor((state.time - viewStart) * scale)] = rgba(Kinds.SELECTED_COLOUR);
      }
      for (let c = 0; c < width; c++) {
        if (pixels[row * width + c] === expected[c]) continue;
        mismatches++;
        if (first === null) first = { row, column: c, actual: pixels[row * width + c], expected: expected[c] };
      }
      expectedRows.push(Array.from(expected));
    });
    const shown = canvas.getBoundingClientRect();
    return { mismatches, first, view: [viewStart, viewEnd], rows: model.tiles.length, canvasRows: canvas.height,
      rowHeight: state.rowHeight, shown: [shown.width, shown.height], width, expectedRows };
  });
  const { expectedRows, rowHeight, width } = result;
  delete result.expectedRows;
  assert.deepEqual(result.shown, [width, result.canvasRows * rowHeight]);
  // What the page shows: each row rowHeight pixels high, each pixel as on the canvas.
  const canvas = page.locator("#timeline");
  await canvas.scrollIntoViewIfNeeded();
  // Nothing over the canvas: no tooltip, and the sticky header above it.
  await page.mouse.move(0, 0);
  assert.equal(await page.locator("#tooltip").isVisible(), false);
  const box = await canvas.boundingBox();
  assert.ok((await page.locator("header").boundingBox()).y + (await page.locator("header").boundingBox()).height <= box.y);
  // The canvas is painted at whole pixels.
  const shot = decodePng(await page.screenshot({
    clip: { x: Math.round(box.x), y: Math.round(box.y), width: result.shown[0], height: result.shown[1] },
  }));
  assert.deepEqual([shot.width, shot.height], result.shown);
  let shownMismatches = 0, firstShown = null;
  expectedRows.forEach((expected, row) => {
    for (let y = row * rowHeight; y < (row + 1) * rowHeight; y++) {
      for (let c = 0; c < width; c++) {
        const value = expected[c], [r, g, b] = shot.pixel(c, y);
        if (r === (value & 0xff) && g === ((value >>> 8) & 0xff) && b === ((value >>> 16) & 0xff)) continue;
        shownMismatches++;
        if (firstShown === null) firstShown = { row, y, column: c, shown: [r, g, b], expected: value };
      }
    }
  });
  return { ...result, shownMismatches, firstShown };
}

// Every kind of interaction, on generated profiles of both shapes: after each the
// timeline shows what painting every segment would.
for (const shape of ["interleaved", "unshared"]) {
  test(`timeline pixels after each interaction, ${shape} profile`, async () => {
    const generator = process.env.MOX_SAMPLE_PROFILE;
    assert.ok(generator, "MOX_SAMPLE_PROFILE names the generator");
    const report = path.join(work, shape + ".pb");
    execFileSync(generator, ["large", report, "40", "1200", shape]);
    execFileSync(cli, ["profile-render", report, "-o", path.join(work, shape + ".html")],
      { env: { ...process.env, MOX_LOG: "off" } });
    const page = await open(shape);
    const at = (selector, fx, fy) => pointOn(page, selector, fx, fy);
    const drag = (selector, from, to) => dragAcross(page, selector, from, to, 0.5);
    const key = async (name) => {
      await page.locator("h1").click();
      await page.keyboard.press(name);
    };
    const steps = [
      // Once the work left for idle time is done, which puts part of the picture back.
      ["load", () => page.waitForFunction(() => window.moxViewer.pending() === 0)],
      ["+", () => key("+")], ["+ again", () => key("+")], ["+ a third time", () => key("+")],
      ["Shift+wheel up", async () => {
        const p = await at("#timeline", 0.3, 0.5);
        await page.mouse.move(p.x, p.y);
        await page.keyboard.down("Shift");
        await page.mouse.wheel(0, -100);
        await page.keyboard.up("Shift");
      }],
      ["drag on the timeline", () => drag("#timeline", 0.2, 0.7)],
      ["drag on the overview", () => drag("#overview", 0.35, 0.6)],
      ["right click on the timeline", async () => {
        const p = await at("#timeline", 0.5, 0.5);
        await page.mouse.click(p.x, p.y, { button: "right" });
      }],
      ["-", () => key("-")],
      ["search", async () => {
        await page.locator("#search").focus();
        await page.keyboard.type("a");
      }],
      ["kind compute", () => page.selectOption("#kind", "compute")],
      ["click on the timeline", async () => {
        const p = await at("#timeline", 0.45, 0.3);
        await page.mouse.click(p.x, p.y);
      }],
      // The cursor moves over the same picture.
      ["another click on the timeline", async () => {
        const p = await at("#timeline", 0.6, 0.3);
        await page.mouse.click(p.x, p.y);
      }],
      ["row height 2 px", () => page.selectOption("#timelineRowHeight", "2")],
      ["0", () => key("0")],
      ["shared clock", () => page.selectOption("#timelineStart", "shared")],
      ["+ after the shared clock", () => key("+")],
      ["row height 8 px", () => page.selectOption("#timelineRowHeight", "8")],
    ];
    const views = new Set();
    for (const [name, act] of steps) {
      await act();
      const result = await timelineMismatches(page);
      assert.equal(result.rows, 40);
      assert.deepEqual([result.mismatches, result.first, result.shownMismatches, result.firstShown], [0, null, 0, null],
        `${shape}, after ${name}`);
      views.add(result.view.join("/"));
    }
    // The interactions reached views of their own.
    assert.ok(views.size >= 9, String(views.size));
    assert.equal(await page.evaluate(() => window.moxViewer.state.rowHeight), 8);
    assert.deepEqual(page.problems, []);
  });
}
