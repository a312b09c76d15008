// Times the viewer page in headless Chromium at 1280 x 900.
//
//   node bench/viewer/browser.mjs interactions PAGE.html
//       each interaction of the sequence below, from its input event to the end of the
//       last main-thread task it causes (the viewer's deferred work included), in ms:
//       the wall time, and the main thread's CPU time in those tasks (from a trace),
//       which other processes on a busy machine inflate far less.
//   node bench/viewer/browser.mjs load PAGE.html
//       one load: navigation to the first complete draw (the mark "mox-first-draw"),
//       the page's own part of it, JSON.parse of the embedded document alone, its size,
//       and the heap after load and a full collection. A page of the data constant
//       alone sets the mark itself.
import { launch } from "../../tests/browser/chromium.mjs";
import { dragAcross, pointOn } from "../../tests/browser/viewer_input.mjs";

const [mode, pagePath] = process.argv.slice(2);
const browser = await launch({ width: 1280, height: 900 },
  ["--enable-precise-memory-info", "--js-flags=--expose-gc"]);

// In the page before its script: a probe that, once armed for an event type, takes
// the next such event's time stamp and resolves with the time from it to the first
// task after the event and the frame that follows it whose viewer reports no idle work
// outstanding (the test hook's pending()). While work is outstanding the probe looks
// again in the next idle period, after the viewer's own idle slice: a busy loop of
// timers would leave the page no idle time to do that work in.
function installProbe() {
  let armed = null;
  window.moxProbe = {
    arm(type) {
      window.moxProbe.result = new Promise((resolve) => { armed = { type, resolve }; });
    },
    result: null,
  };
  let count = 0;
  const settle = (start, resolve) => {
    const viewer = window.moxViewer;
    // A page of an earlier revision may lack pending(): its idle work goes unmeasured.
    if (viewer && viewer.pending && viewer.pending() > 0) {
      requestIdleCallback(() => settle(start, resolve));
      return;
    }
    performance.mark("moxProbe:end:" + count++);
    resolve(performance.now() - start);
  };
  for (const type of ["keyup", "keydown", "wheel", "mouseup", "contextmenu", "input", "change", "click"]) {
    window.addEventListener(type, (event) => {
      if (!armed || armed.type !== type) return;
      const { resolve } = armed;
      armed = null;
      const start = event.timeStamp;
      performance.mark("moxProbe:start:" + count, { startTime: start });
      // After the next frame, whose main-thread part paints and commits what the
      // event changed.
      requestAnimationFrame(() => setTimeout(() => settle(start, resolve), 0));
    }, true);
  }
}

// Per probe window (the marks moxProbe:start:N and moxProbe:end:N), the CPU time of
// the page's main thread in the tasks that overlap it, in ms.
function mainThreadTime(events, count) {
  const marks = new Map();
  let pid = null;
  for (const e of events) {
    if (typeof e.name === "string" && e.name.startsWith("moxProbe:")) {
      marks.set(e.name, e.ts);
      pid = e.pid;
    }
  }
  const main = events.find((e) => e.ph === "M" && e.name === "thread_name" && e.pid === pid &&
    e.args && e.args.name === "CrRendererMain");
  const tasks = events.filter((e) => main && e.pid === pid && e.tid === main.tid && e.ph === "X" &&
    e.name === "ThreadControllerImpl::RunTask" && typeof e.tdur === "number");
  const times = [];
  for (let n = 0; n < count; n++) {
    const start = marks.get("moxProbe:start:" + n), end = marks.get("moxProbe:end:" + n);
    if (start === undefined || end === undefined) { times.push(null); continue; }
    let cpu = 0;
    for (const task of tasks) if (task.ts < end && task.ts + task.dur > start) cpu += task.tdur;
    times.push(cpu / 1000);
  }
  return times;
}

async function heap(page) {
  return page.evaluate(() => {
    window.gc();
    return performance.memory.usedJSHeapSize;
  });
}

try {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  await page.addInitScript(installProbe);
  await page.goto("file://" + pagePath, { timeout: 600000 });
  await page.waitForFunction(() => performance.getEntriesByName("mox-first-draw").length > 0, null,
    { timeout: 600000, polling: 100 });
  const result = {};
  if (mode === "load") {
    Object.assign(result, await page.evaluate(() => {
      const firstDraw = performance.getEntriesByName("mox-first-draw")[0].startTime;
      // The page's own work within the one load: from the data constant's value being
      // ready (the mark "mox-data", which a page of the data constant alone lacks) to the
      // first complete draw.
      const data = performance.getEntriesByName("mox-data")[0];
      const ownWork = data ? firstDraw - data.startTime : null;
      const text = document.scripts[0].text;
      const start = text.indexOf("const DATA = ") + "const DATA = ".length;
      const documentText = text.slice(start, text.indexOf(";\n", start));
      const t0 = performance.now();
      JSON.parse(documentText);
      return { firstDraw, ownWork, parse: performance.now() - t0, bytes: documentText.length };
    }));
    result.heap = await heap(page);
  } else {
    // The work the page leaves for idle time after its load is the load's, not the
    // first interaction's.
    await page.waitForFunction(() => !window.moxViewer.pending || window.moxViewer.pending() === 0, null,
      { timeout: 600000, polling: 100 });
    result.heap = await heap(page);
    const at = (selector, fx, fy) => pointOn(page, selector, fx, fy);
    // Each entry: name, the event type that causes the redraw, and the input.
    const key = (name) => async () => page.keyboard.press(name);
    // Across the canvas, near its top (the timeline is taller than the window).
    const drag = (selector, from, to) => () => dragAcross(page, selector, from, to, 0.05);
    const blur = () => page.evaluate(() => document.activeElement && document.activeElement.blur());
    const sequence = [
      ["+", "keydown", key("+")], ["+", "keydown", key("+")], ["+", "keydown", key("+")],
      ["Shift+wheel up", "wheel", async () => {
        const p = await at("#timeline", 0.3, 0.05);
        await page.mouse.move(p.x, p.y);
        await page.keyboard.down("Shift");
        await page.mouse.wheel(0, -100);
        await page.keyboard.up("Shift");
      }],
      ["drag on the timeline", "mouseup", drag("#timeline", 0.2, 0.7)],
      ["drag on the overview", "mouseup", drag("#overview", 0.35, 0.6)],
      ["right click (undo)", "contextmenu", async () => {
        const p = await at("#timeline", 0.5, 0.05);
        await page.mouse.click(p.x, p.y, { button: "right" });
      }],
      ["-", "keydown", key("-")],
      ["search, one character", "input", async () => {
        await page.locator("#search").focus();
        await page.keyboard.type("a");
      }],
      ["kind compute", "change", () => page.selectOption("#kind", "compute")],
      ["click on the timeline", "click", async () => {
        const p = await at("#timeline", 0.45, 0.05);
        await page.mouse.click(p.x, p.y);
      }],
      ["row height 2 px", "change", () => page.selectOption("#timelineRowHeight", "2")],
      ["0 (reset)", "keydown", key("0")],
      ["timeline start shared clock", "change", () => page.selectOption("#timelineStart", "shared")],
      ["+", "keydown", key("+")],
    ];
    const cdp = await page.context().newCDPSession(page);
    const events = [];
    cdp.on("Tracing.dataCollected", ({ value }) => events.push(...value));
    const traced = new Promise((resolve) => cdp.once("Tracing.tracingComplete", resolve));
    await cdp.send("Tracing.start", {
      categories: "toplevel,disabled-by-default-devtools.timeline,blink.user_timing,__metadata",
      transferMode: "ReportEvents",
    });
    result.latencies = [];
    for (const [name, type, act] of sequence) {
      if (type === "keydown") await blur();
      // Input outside the measured one (moving the pointer, focusing) settles first.
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
      await page.evaluate((t) => window.moxProbe.arm(t), type);
      await act();
      result.latencies.push([name, await page.evaluate(() => window.moxProbe.result)]);
    }
    await cdp.send("Tracing.end");
    await traced;
    result.cpu = mainThreadTime(events, sequence.length);
  }
  if (errors.length) throw new Error(errors.join("\n"));
  console.log(JSON.stringify(result));
} finally {
  await browser.close();
}
