#!/usr/bin/env node
// A live view of what vesk-detect sees, redrawn on each snapshot: who holds
// the microphone, the app windows, whether that makes a call, the last error.
//   node examples/watch.mjs [--once]
// The helper is $VESK_DETECT_BINARY, else the one this package carries.
// --once prints one view and exits (for scripts and tests).
import { VeskDetect, callUnderWay, micApps } from "vesk-detect";

const once = process.argv.includes("--once");
const tty = process.stdout.isTTY && !once;
const helper = new VeskDetect();
const errors = [];
let status = "starting";

function view(snapshot) {
  const lines = [`vesk-detect ${helper.hello?.helperVersion ?? "?"} (${helper.hello?.helper ?? "?"}, pid ${helper.pid ?? "-"}) ${status}`, ""];
  const call = callUnderWay(snapshot);
  const unknown = snapshot.micUnknown
    ? "the microphone cannot be read in full"
    : snapshot.appWindows ? "window counts partial" : "window counts not known";
  lines.push(`call under way: ${call === undefined ? `unknown (${unknown})` : call ? "yes" : "no"}`, "");
  lines.push("microphone:");
  if (snapshot.micUnknown) lines.push("  (cannot be read in full: an empty list is not \"nobody\")");
  else if (snapshot.mic.length === 0) lines.push("  nobody");
  for (const m of snapshot.mic) lines.push(`  pid ${m.pid}  ${m.bundleId}${m.name !== undefined ? `  "${m.name}"` : ""}`);
  lines.push("", "app windows:");
  if (!snapshot.appWindows) lines.push("  not known in this snapshot");
  else if (snapshot.appWindows.length === 0) lines.push("  none counted");
  else for (const w of snapshot.appWindows) lines.push(`  pid ${w.pid}  ${w.bundleId}  ${w.count} window${w.count === 1 ? "" : "s"}`);
  if (snapshot.windowsPartial) lines.push("  (partial: some windows cannot be listed)");
  lines.push("", "apps holding the microphone:");
  const apps = micApps(snapshot);
  if (apps.length === 0) lines.push("  none");
  for (const a of apps)
    lines.push(`  ${a.bundleId}: recording pid ${a.micPids.join(", ")}; windows ${a.windows === undefined ? "not known" : a.windows}`);
  lines.push("", "errors (each is reported once per run):");
  if (errors.length === 0) lines.push("  none");
  for (const e of errors.slice(-5)) lines.push(`  ${e}`);
  lines.push("", `updated ${new Date().toLocaleTimeString()}${tty ? "   (Ctrl-C to quit)" : ""}`);
  return lines.join("\n");
}

function draw(snapshot) {
  if (tty) process.stdout.write("\x1b[H\x1b[2J");
  process.stdout.write(`${view(snapshot)}\n${tty ? "" : "\n"}`);
}

helper.on("helperError", (e) => errors.push(`${e.code ?? "-"}: ${e.message}`));
helper.on("badLine", (b) => errors.push(`(bad line) ${b.reason}`));
helper.on("restart", (r) => {
  status = `restarting in ${r.delayMs} ms: ${r.reason}`;
  errors.push(`helper ${r.reason}`);
});
helper.on("hello", () => (status = "running"));
helper.on("giveUp", (e) => {
  console.error(`vesk-detect: ${e.code}: ${e.message}`);
  process.exitCode = 1;
});
helper.on("snapshot", (s) => {
  draw(s);
  if (once) helper.close();
});

process.on("SIGINT", () => helper.close().then(() => process.exit(0)));
helper.start().catch(() => {});
