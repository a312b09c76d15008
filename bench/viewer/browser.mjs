// Times the viewer page in headless Chromium: JSON.parse of its embedded document
// alone, load to the first complete draw (and the page's own part of it, after the
// data constant is ready), and redraws after zooming in and out again, changing the
// kind filter and panning, and the timeline keys of a new view alone, best of five.
// Also the JavaScript heap after load and a full collection (precise memory figures,
// gc exposed).
//   node bench/viewer/browser.mjs PAGE.html [V8 FLAGS]
import { launch } from "../../tests/browser/chromium.mjs";

const page_path = process.argv[2];
const browser = await launch({ width: 1400, height: 1000 },
  ["--enable-precise-memory-info", ["--js-flags=--expose-gc", ...process.argv.slice(3)].join(" ")]);
try {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  await page.goto("file://" + page_path, { timeout: 600000 });
  await page.waitForFunction(() => performance.getEntriesByName("mox-first-draw").length > 0, null, { timeout: 600000 });
  const result = await page.evaluate(() => {
    const firstDraw = performance.getEntriesByName("mox-first-draw")[0].startTime;
    // From the data constant's value being ready to the first complete draw: the page's own work.
    const ownWork = firstDraw - performance.getEntriesByName("mox-data")[0].startTime;
    const text = document.scripts[0].text;
    const start = text.indexOf("const DATA = ") + "const DATA = ".length;
    const document_text = text.slice(start, text.indexOf(";\n", start));
    const t0 = performance.now();
    const parsed = JSON.parse(document_text);
    const parse = performance.now() - t0;
    return { firstDraw, ownWork, parse, samples: parsed.sampleCount, bytes: document_text.length };
  });
  // In calls of their own, so the parsed copy above is garbage by now rather than live.
  result.heap = await page.evaluate(() => {
    window.gc();
    return performance.memory.usedJSHeapSize;
  });
  result.redraws = await page.evaluate(() => {
    const redraws = [];
    // A page without the viewer (the data constant alone) has nothing to redraw.
    if (!document.getElementById("zoomIn")) return redraws;
    const timed = (action) => {
      const t = performance.now();
      action();
      redraws.push(performance.now() - t);
    };
    for (const button of ["zoomIn", "zoomIn", "zoomOut", "zoomOut"]) {
      timed(() => document.getElementById(button).click());
    }
    const kind = document.getElementById("kind");
    for (const value of ["exchange", "all"]) {
      timed(() => { kind.value = value; kind.dispatchEvent(new Event("change")); });
    }
    document.getElementById("zoomIn").click();
    const { state, render } = window.moxViewer;
    timed(() => {
      const span = state.viewEnd - state.viewStart;
      state.viewStart += Math.round(span / 10);
      state.viewEnd += Math.round(span / 10);
      render();
    });
    return redraws;
  });
  // The timeline keys of a new view alone, warm, best of five: steadier than one
  // redraw on a machine whose speed drifts.
  result.keys = await page.evaluate(() => {
    if (typeof timelineKeys !== "function") return [];
    const width = document.getElementById("timeline").width;
    const best = [];
    let [start, end] = [0, MODEL.fullEnd];
    for (let zoom = 0; zoom < 2; zoom++) {
      let fastest = Infinity;
      for (let round = 0; round < 5; round++) {
        const t = performance.now();
        timelineKeys(MODEL, width, start, end);
        fastest = Math.min(fastest, performance.now() - t);
      }
      best.push(fastest);
      [start, end] = clampView(...zoomedView(start, end, ZOOM_STEP, (start + end) / 2, MODEL.fullEnd), MODEL.fullEnd);
    }
    return best;
  });
  if (errors.length) throw new Error(errors.join("\n"));
  console.log(JSON.stringify(result));
} finally {
  await browser.close();
}
