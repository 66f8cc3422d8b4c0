// What the tests share: where the helper and the golden lines are, bounded
// waits, and private servers (PulseAudio, Xvfb) that each test starts and
// ends itself.
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync, accessSync, constants } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, "../../..");
export const binary = process.env.VESK_DETECT_BINARY || path.join(repo, "build/vesk-detect");
export const fakeHelper = path.join(here, "fixtures/fake-helper.mjs");

/** Resolves once `check()` is truthy (with its value); rejects after `ms`. */
export async function waitFor(check, ms = 15000, what = "a condition") {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`gave up after ${ms} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

/** Resolves with the next `event` of `emitter` for which `accept` holds. */
export function next(emitter, event, accept = () => true, ms = 15000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      emitter.off(event, listener);
      reject(new Error(`no "${event}" within ${ms} ms`));
    }, ms);
    const listener = (value) => {
      if (!accept(value)) return;
      clearTimeout(timer);
      emitter.off(event, listener);
      resolve(value);
    };
    emitter.on(event, listener);
  });
}

function onPath(tool) {
  return (process.env.PATH || "/usr/bin:/bin").split(":").some((dir) => {
    try {
      accessSync(path.join(dir, tool), constants.X_OK);
      return true;
    } catch {
      return false;
    }
  });
}

/** Skips the test when a tool is missing; fails it instead under CI. */
export function requireTools(t, ...tools) {
  const missing = tools.find((tool) => !onPath(tool));
  if (!missing) return true;
  if (process.env.CI) throw new Error(`${missing} is required and not installed`);
  t.skip(`${missing} is not installed`);
  return false;
}

function canConnect(socket) {
  return new Promise((resolve) => {
    const c = net.connect(socket);
    c.on("connect", () => {
      c.destroy();
      resolve(true);
    });
    c.on("error", () => resolve(false));
  });
}

function ended(child) {
  return child.exitCode !== null || child.signalCode !== null;
}

/** Ends `child`: TERM, then KILL if it is still there after 3 s. */
export async function stop(child) {
  if (!child || ended(child)) return;
  const gone = new Promise((r) => child.once("exit", r));
  child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), 3000);
  await gone;
  clearTimeout(timer);
}

/**
 * A PulseAudio server on a private socket with a null sink and a null source
 * (the default one). `server` is for PULSE_SERVER.
 */
export async function startPulse() {
  const dir = mkdtempSync(path.join(os.tmpdir(), "vesk-node-pulse-"));
  const socket = path.join(dir, "native");
  writeFileSync(
    path.join(dir, "default.pa"),
    "load-module module-null-sink sink_name=vsink\n" +
      "load-module module-null-source source_name=vsource\n" +
      "set-default-sink vsink\nset-default-source vsource\n" +
      `load-module module-native-protocol-unix auth-anonymous=1 socket=${socket}\n`,
  );
  const env = { ...process.env, HOME: dir, XDG_RUNTIME_DIR: dir, XDG_CONFIG_HOME: path.join(dir, "config"),
    DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent" };
  delete env.DISPLAY;
  delete env.PULSE_SERVER;
  const daemon = spawn("pulseaudio", ["-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
    "--disallow-module-loading=no", "--log-target=stderr", "-F", path.join(dir, "default.pa")],
    { env, stdio: "ignore" });
  const cleanup = async () => {
    await stop(daemon);
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    await waitFor(async () => ended(daemon) || (await canConnect(socket)), 20000, "PulseAudio's socket");
    if (ended(daemon)) throw new Error("pulseaudio ended at start");
  } catch (e) {
    await cleanup();
    throw e;
  }
  return { server: `unix:${socket}`, stop: cleanup };
}

/** An Xvfb display on a number it picks itself. */
export async function startXvfb() {
  const xvfb = spawn("Xvfb", ["-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"],
    { stdio: ["ignore", "pipe", "ignore"] });
  let out = "";
  xvfb.stdout.setEncoding("utf8");
  xvfb.stdout.on("data", (d) => (out += d));
  try {
    await waitFor(() => ended(xvfb) || out.includes("\n"), 20000, "Xvfb's display number");
    if (ended(xvfb)) throw new Error("Xvfb ended at start");
  } catch (e) {
    await stop(xvfb);
    throw e;
  }
  return { display: `:${out.trim()}`, stop: () => stop(xvfb) };
}

/** The helper's environment: this one without a display or an audio server, plus `extra`. */
export function helperEnv(extra = {}) {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.PULSE_SERVER;
  // No session's audio server either: only the one a test names.
  env.XDG_RUNTIME_DIR = "/nonexistent";
  return { ...env, ...extra };
}

/** Output lines of `binary --golden` (the build's own flavour). */
export function goldenOutput() {
  const r = spawnSync(binary, ["--golden"], { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`--golden exited ${r.status}`);
  return r.stdout.split("\n").slice(0, -1);
}
