// Debian's Chromium, headless, through playwright-core: never a downloaded browser.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

export const CHROMIUM = process.env.MOX_CHROMIUM || "/usr/bin/chromium";

// A browser context on a fresh profile folder; close() also removes the folder.
// `extraArgs` are further command-line switches of the browser.
export async function launch(viewport = { width: 1300, height: 1000 }, extraArgs = []) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "mox-viewer-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync", ...extraArgs],
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}
