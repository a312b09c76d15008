// The demo's profile (written by mox-sample-profile, extracted by mox-cli) exported
// to the Trace Event Format by the real mox-cli, in a fresh temporary folder.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

export const cli = process.env.MOX_CLI;
const sampleProfile = process.env.MOX_SAMPLE_PROFILE;

// Runs mox-cli with `args` in `folder` and returns its standard output.
export function mox(folder, args) {
  return execFileSync(cli, args, { cwd: folder, encoding: "utf8", env: { ...process.env, MOX_LOG: "off" } });
}

// { folder, profile, trace, report }: the paths, and the export's report line.
export function exportDemoTrace() {
  if (!cli || !sampleProfile) throw new Error("MOX_CLI and MOX_SAMPLE_PROFILE name the binaries");
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), "mox-trace-"));
  execFileSync(sampleProfile, ["package", "profiled.pkg", "device-output.bin"], { cwd: folder });
  mox(folder, ["profile-extract", "profiled.pkg", "device-output.bin", "-o", "profile.pb"]);
  const report = mox(folder, ["profile-export", "profile.pb", "-o", "profile.trace.json"]);
  return { folder, profile: path.join(folder, "profile.pb"), trace: path.join(folder, "profile.trace.json"), report };
}
