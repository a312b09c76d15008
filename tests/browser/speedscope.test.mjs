// An exported demo trace opened in speedscope (npm's web app, dist/release) in
// headless Chromium, both served from a local server on 127.0.0.1: the trace loads
// without an error or a warning, speedscope offers one thread per tile, and a known
// sample shows under its name with its duration.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launch } from "./chromium.mjs";
import { exportDemoTrace } from "./demo_trace.mjs";

const app = path.join(path.dirname(fileURLToPath(import.meta.url)), "node_modules/speedscope/dist/release");
const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".json": "application/json",
  ".wasm": "application/wasm", ".png": "image/png", ".woff2": "font/woff2", ".ico": "image/x-icon" };
let demo, server, origin, browser;

before(async () => {
  demo = exportDemoTrace();
  // "/trace.json" is the exported trace; everything else is the speedscope app.
  server = http.createServer((request, response) => {
    const url = new URL(request.url, "http://127.0.0.1");
    const file = url.pathname === "/trace.json" ? demo.trace : path.join(app, path.normalize(url.pathname));
    if (!file.startsWith(app) && file !== demo.trace || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "content-type": types[path.extname(file)] ?? "application/octet-stream" });
    fs.createReadStream(file).pipe(response);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
  if (demo) fs.rmSync(demo.folder, { recursive: true, force: true });
});

// speedscope's own time format for microseconds.
function speedscopeTime(us) {
  const s = us * 1e-6;
  return s >= 1 ? `${s.toFixed(2)}s` : s >= 1e-3 ? `${(s * 1e3).toFixed(2)}ms` : s >= 1e-6 ? `${us.toFixed(2)}µs` : `${(us * 1e3).toFixed(2)}ns`;
}

test("speedscope opens the exported trace with one thread per tile", async () => {
  const trace = JSON.parse(fs.readFileSync(demo.trace, "utf8"));
  const threads = trace.traceEvents.filter((e) => e.name === "thread_name").map((e) => e.args.name);
  assert.equal(threads.length, 16);
  // The known sample: tile 0's first compute step.
  const known = trace.traceEvents.find((e) => e.ph === "X" && e.tid === 0 && e.cat === "compute");

  const page = await browser.context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(String(error)));
  page.on("dialog", (dialog) => { problems.push("dialog: " + dialog.message()); dialog.dismiss(); });
  // speedscope warns of events that do not nest ("Tried to end ..."); the GPU emulation's
  // own performance notes are not about the trace.
  page.on("console", (message) => {
    if (["error", "warning"].includes(message.type()) && !message.text().startsWith("[.WebGL-")) {
      problems.push(`console ${message.type()}: ${message.text()}`);
    }
  });
  page.on("request", (request) => { if (!request.url().startsWith(origin)) problems.push("request " + request.url()); });
  await page.goto(`${origin}/index.html#profileURL=${encodeURIComponent(origin + "/trace.json")}`);

  const toolbar = () => page.evaluate(() => document.body.innerText.split("\n").find((line) => / \(\d+\/\d+\)$/.test(line)));
  await page.waitForFunction(() => / \(1\/16\)\n/.test(document.body.innerText), null, { timeout: 60000 });

  // One profile per thread, in tile order: "n" steps through them all, "p" back.
  const seen = [];
  for (let i = 0; i < threads.length; i++) {
    seen.push(await toolbar());
    await page.keyboard.press("n");
  }
  assert.deepEqual(seen, threads.map((name, i) => `MOX device (pid 1), ${name} (tid ${name.slice(5)}) (${i + 1}/16)`));
  for (let i = 1; i < threads.length; i++) await page.keyboard.press("p");
  assert.equal(await toolbar(), seen[0]);  // back at tile 0

  // The sandwich view of tile 0 lists the known sample under its name with its duration.
  await page.keyboard.press("3");
  const row = await page.waitForFunction((name) => {
    for (const tr of document.querySelectorAll("tr")) {
      const cells = [...tr.querySelectorAll("td")].map((td) => td.innerText.trim());
      if (cells.length === 3 && cells[2].startsWith(name + " {")) return cells;
    }
    return null;
  }, known.name, { timeout: 30000 });
  const [total, self] = await row.jsonValue();
  assert.ok(total.startsWith(speedscopeTime(known.dur) + " "), `${total} for ${known.dur} us`);
  assert.equal(self, total);  // a compute sample has no nested events
  assert.deepEqual(problems, []);
  await page.close();
});
