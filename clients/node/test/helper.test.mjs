// The client driving the real helper built by the project.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { test } from "node:test";

import { VeskDetect, callUnderWay, micApps } from "vesk-detect";
import { binary, helperEnv, next, requireTools, startPulse, stop } from "./support.mjs";

const require = createRequire(import.meta.url);

function real(options = {}) {
  return new VeskDetect({ binary, env: helperEnv(), ...options });
}

test("start, hello, first snapshot, close with status 0", async (t) => {
  // No audio server on Linux, not even a system-wide one.
  const helper = real({ env: helperEnv({ PULSE_SERVER: "unix:/nonexistent/native" }) });
  t.after(() => helper.close());
  const errors = [];
  helper.on("helperError", (e) => errors.push(e.code));
  const firstSnapshot = next(helper, "snapshot");
  const hello = await helper.start();
  assert.deepEqual(hello, { type: "hello", protocol: 1, helper: hello.helper, helperVersion: "1.0.0" });
  assert.ok(["linux", "mac", "windows"].includes(hello.helper));
  const snapshot = await firstSnapshot;
  assert.deepEqual(snapshot.mic, []);
  assert.equal(helper.latest, snapshot);
  // No display: the window counts are not known, and an error line said so.
  assert.equal(snapshot.appWindows, undefined);
  assert.ok(errors.includes("E_WINDOW_LIST"));
  if (hello.helper === "linux") {
    // No audio server: an empty mic is "cannot tell", not "nobody".
    assert.deepEqual(errors.filter((c) => c.startsWith("E_MIC_") || c === "E_AUDIO_SERVER"), ["E_AUDIO_SERVER", "E_MIC_UNKNOWN"]);
    assert.deepEqual([snapshot.micUnknown, helper.micUnknown], [true, true]);
    assert.equal(callUnderWay(snapshot), undefined);
  } else {
    assert.equal(callUnderWay(snapshot), snapshot.micUnknown ? undefined : false);
  }

  const exit = await helper.close();
  assert.deepEqual(exit, { pid: exit.pid, exitCode: 0, code: 0, signal: null, expected: true });
  assert.equal(helper.state, "closed");
});

test("1000 polls at once are each answered by a snapshot of their own", async (t) => {
  const helper = real();
  t.after(() => helper.close());  // also when an assertion fails
  await helper.start();
  let snapshots = 0;
  helper.on("snapshot", () => (snapshots += 1));
  const before = snapshots;
  const answers = await Promise.all(Array.from({ length: 1000 }, () => helper.poll()));
  assert.equal(new Set(answers).size, 1000);
  assert.ok(snapshots - before >= 1000);
  assert.equal((await helper.close()).exitCode, 0);
});

test("the CommonJS entry is the same client", async (t) => {
  const cjs = require("vesk-detect");
  assert.equal(cjs.VeskDetect, VeskDetect);
  const helper = new cjs.VeskDetect({ binary, env: helperEnv() });
  t.after(() => helper.close());  // also when an assertion fails
  await helper.start();
  assert.equal((await helper.poll()).type, "snapshot");
  assert.equal((await helper.close()).exitCode, 0);
});

test("a helper killed with SIGKILL is restarted and a waiting poll answered", async (t) => {
  const helper = real({ initialDelayMs: 50 });
  t.after(() => helper.close());  // also when an assertion fails
  await helper.start();
  const firstPid = helper.pid;
  const restart = next(helper, "restart");
  const hello = next(helper, "hello");
  process.kill(firstPid, "SIGKILL");
  const { attempt, delayMs, error } = await restart;
  assert.deepEqual([attempt, delayMs, error.code, error.signal], [1, 50, "ERR_HELPER_EXITED", "SIGKILL"]);
  assert.equal(helper.latest, undefined, "the dead helper's picture is dropped");
  const answer = await helper.poll();
  await hello;
  assert.equal(answer.type, "snapshot");
  assert.notEqual(helper.pid, firstPid);
  assert.equal((await helper.close()).exitCode, 0);
});

test("a recorder appearing under the private audio server is seen, and its going", async (t) => {
  if (!requireTools(t, "pulseaudio", "parecord")) return;
  const pulse = await startPulse();
  t.after(() => pulse.stop());
  const helper = real({ env: helperEnv({ PULSE_SERVER: pulse.server }) });
  const codes = [];
  helper.on("helperError", (e) => codes.push(e.code));
  t.after(() => helper.close());
  await helper.start();
  assert.deepEqual((await helper.poll()).mic, []);

  const recorder = spawn("parecord", ["/dev/null"], { env: { ...process.env, PULSE_SERVER: pulse.server }, stdio: "ignore" });
  t.after(() => stop(recorder));
  // The server announces the stream: a snapshot follows without a poll.
  const seen = await next(helper, "snapshot", (s) => s.mic.some((m) => m.pid === recorder.pid));
  assert.deepEqual(seen.mic, [{ pid: recorder.pid, bundleId: "pacat", name: "parecord" }]);
  assert.deepEqual(micApps(seen), [
    { bundleId: "pacat", name: "parecord", micPids: [recorder.pid], windowPids: [], windows: undefined },
  ]);
  assert.equal(callUnderWay(seen), undefined, "a recorder, and no window list to tell its windows");

  await stop(recorder);
  await next(helper, "snapshot", (s) => s.mic.length === 0);
  assert.ok(!codes.includes("E_AUDIO_SERVER"), `no audio server error: ${codes}`);
});
