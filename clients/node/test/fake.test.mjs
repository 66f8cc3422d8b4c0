// The client against a stand-in helper that writes bad output, crashes,
// says nothing or will not exit, and against binaries that cannot run.
import assert from "node:assert/strict";
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import { VeskDetect, VeskDetectError, callUnderWay } from "vesk-detect";
import { fakeHelper, next } from "./support.mjs";

function fake(mode, options = {}) {
  return new VeskDetect({ binary: process.execPath, args: [fakeHelper, mode], ...options });
}

const EVENTS = ["hello", "snapshot", "helperError", "badLine", "stderr", "exit", "restart", "giveUp", "error"];

// Everything `helper` emits, in order.
function record(helper) {
  const seen = [];
  for (const event of EVENTS) helper.on(event, (value) => seen.push([event, value]));
  return seen;
}

test("bad lines are reported with their start and skipped; cut lines are put together", async () => {
  const helper = fake("malformed", { restart: false });
  const seen = record(helper);
  await helper.start();
  await next(helper, "helperError", (e) => e.code === "E_TEST");

  const bad = seen.filter(([e]) => e === "badLine").map(([, v]) => [v.reason, v.line.slice(0, 40), Buffer.byteLength(v.line)]);
  assert.deepEqual(bad, [
    ["not JSON", "not json", 8],
    ["not a JSON object", "[1,2]", 5],
    ['"mic" is not an array', '{"type":"snapshot","mic":"none"}', 32],
    ["a mic entry has no valid pid", '{"type":"snapshot","mic":[{"pid":-4,"bun', 53],
    [`a line of ${(3 << 20) + 29} bytes, longer than ${1 << 20}`, '{"type":"error","message":"xxxxxxxxxxxxx', 200],
    ["a character outside printable ASCII at offset 50", '{"type":"snapshot","mic":[{"pid":8,"bund', 56],
    // Cut at 200 bytes, short of the character the cut would split.
    ["a character outside printable ASCII at offset 27", '{"type":"error","message":"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9', 199],
    ["a snapshot line of 60062 bytes, over the limit of 60000", '{"type":"snapshot","mic":[{"pid":9,"bund', 200],
  ]);
  assert.deepEqual(helper.latest, {
    type: "snapshot",
    mic: [{ pid: 7, bundleId: "com.example.caf\u00e9", name: "caf\u00e9" }],
  });
  // The long line cost no memory beyond the limit and the reader went on.
  assert.deepEqual(await helper.poll(), { type: "snapshot", mic: [] });

  const exit = await helper.close();
  assert.deepEqual([exit.code, exit.signal, exit.expected], [0, null, true]);
  const last = seen.findLast(([e]) => e === "badLine")[1];
  assert.match(last.reason, /^output ended inside a line \(27 bytes/);
  assert.equal(last.line, '{"type":"snapshot","mic":[]');
  assert.equal(helper.state, "closed");
  await assert.rejects(helper.poll(), { code: "ERR_CLOSED" });
});

test("a helper that fails at start is restarted with growing delays, then given up", async () => {
  // A start timeout far beyond five starts of Node on a loaded machine.
  const helper = fake("crash", { initialDelayMs: 10, maxDelayMs: 40, maxStartFailures: 5, startTimeoutMs: 120_000 });
  const seen = record(helper);
  const polled = helper.poll();
  const exhausted = { name: "VeskDetectError", code: "ERR_RESTARTS_EXHAUSTED", exitCode: 3, signal: null, binary: process.execPath };
  await assert.rejects(helper.start(), exhausted);
  await assert.rejects(polled, exhausted);

  const restarts = seen.filter(([e]) => e === "restart").map(([, v]) => [v.attempt, v.delayMs, v.error.code, v.error.exitCode]);
  assert.deepEqual(restarts, [
    [1, 10, "ERR_HELPER_EXITED", 3],
    [2, 20, "ERR_HELPER_EXITED", 3],
    [3, 40, "ERR_HELPER_EXITED", 3],
    [4, 40, "ERR_HELPER_EXITED", 3],
  ]);
  assert.equal(seen.filter(([e]) => e === "exit").length, 5);
  // giveUp and error carry the one error start() rejected with; its cause is the last run's end.
  const [[giveUp, given], [error, thrown]] = seen.slice(-2);
  assert.deepEqual([giveUp, error], ["giveUp", "error"]);
  assert.ok(given instanceof VeskDetectError);
  assert.equal(thrown, given);
  assert.equal(given.cause.code, "ERR_HELPER_EXITED");
  await assert.rejects(helper.start(), (e) => e === given, "a stopped client answers with why it stopped");
  assert.equal(helper.state, "stopped");
});

test("a helper that got to its snapshots is restarted however often it ends", async () => {
  const helper = fake("flaky", { initialDelayMs: 1, maxDelayMs: 4, maxStartFailures: 2 });
  const seen = record(helper);
  await helper.start();
  await next(helper, "restart", (r) => r.attempt === 6);
  assert.equal(seen.filter(([e]) => e === "giveUp").length, 0);
  assert.deepEqual(seen.filter(([e]) => e === "restart").slice(0, 4).map(([, v]) => v.delayMs), [1, 2, 4, 4]);
  await helper.close();
  assert.equal(helper.state, "closed");
});

test("run times are measured on a monotonic clock: a wall clock leaping forward resets no backoff", async (t) => {
  const wall = Date.now();
  let calls = 0;
  t.mock.method(Date, "now", () => wall + 3_600_000 * ++calls);
  const helper = fake("flaky", { initialDelayMs: 1, maxDelayMs: 64, stableAfterMs: 60_000 });
  const seen = record(helper);
  await helper.start();
  await next(helper, "restart", (r) => r.attempt === 5);
  await helper.close();
  assert.deepEqual(seen.filter(([e]) => e === "restart").slice(0, 5).map(([, v]) => v.delayMs), [1, 2, 4, 8, 16]);
});

test("without restarts, a helper that ends stops the client", async () => {
  const helper = fake("flaky", { restart: false });
  const seen = record(helper);
  const snapshots = helper.snapshots();
  await helper.start();
  assert.deepEqual((await snapshots.next()).value, { type: "snapshot", mic: [] });
  assert.equal((await snapshots.next()).done, true);
  assert.equal(helper.state, "stopped");
  assert.equal(helper.latest, undefined);
  assert.deepEqual(seen.map(([e]) => e), ["hello", "snapshot", "helperError", "exit"]);
  const exited = { code: "ERR_HELPER_EXITED", exitCode: 1, signal: null,
    lastError: { type: "error", code: "E_TEST", message: "going" } };
  await assert.rejects(helper.poll(), exited);
  await assert.rejects(helper.start(), exited);
});

test("partial window lists: kept as state for the run, and a call that rests on unseen windows is not known", async () => {
  const helper = fake("partial", { initialDelayMs: 1 });
  const snapshots = [];
  helper.on("snapshot", (s) => snapshots.push([s, helper.windowsPartial]));
  await helper.start();
  const counted = next(helper, "snapshot", (s) => s.appWindows.length > 0);
  helper.poll();
  const answer = await counted;
  const answers = snapshots.map(([s, partial]) => [s.windowsPartial, partial, callUnderWay(s)]);
  assert.deepEqual(answers, [
    [undefined, false, false], // whole, as far as it says: no window, no call
    [true, true, undefined], // the recorder's windows may be the ones it cannot see
    [true, true, true], // a window it can see settles it
  ]);
  assert.equal(answer.windowsPartial, true);
  // A new run starts whole.
  process.kill(helper.pid, "SIGKILL");
  const [first] = await new Promise((resolve) => helper.once("snapshot", (s) => resolve([s])));
  assert.equal(first.windowsPartial, undefined);
  await helper.close();
  assert.equal(helper.windowsPartial, false);
});

test("a helper of another protocol is not used, nor anything it wrote after its hello", async () => {
  const helper = fake("protocol2");
  const seen = record(helper);
  await assert.rejects(helper.start(), { code: "ERR_PROTOCOL" });
  await next(helper, "exit");
  // The snapshot, error line, bad line, cut line and standard error that came with the hello: none.
  assert.deepEqual(seen.map(([e]) => e), ["giveUp", "error", "exit"]);
  assert.equal(helper.latest, undefined);
  assert.equal(helper.lastError, undefined);
});

test("close kills a helper that does not exit", async () => {
  const helper = fake("stubborn", { closeTimeoutMs: 300 });
  await helper.start();
  const exit = await helper.close();
  assert.deepEqual([exit.signal, exit.expected], ["SIGKILL", true]);
});

test("start() rejects when no hello comes in time, and the silent helper is killed", async () => {
  const helper = fake("silent", { startTimeoutMs: 300 });
  const seen = record(helper);
  const started = performance.now();
  await assert.rejects(helper.start(), { code: "ERR_START_TIMEOUT", binary: process.execPath });
  assert.ok(performance.now() - started < 3000);
  const exit = await next(helper, "exit");
  assert.equal(exit.signal, "SIGKILL");
  assert.equal(helper.state, "stopped");
  assert.deepEqual(seen.map(([e]) => e), ["giveUp", "error", "exit"]);
});

test("a restarted helper that gives no hello in time is killed and counts as a failure at start", async (t) => {
  const dir = mkdtempSync(path.join(os.tmpdir(), "vesk-node-mute-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const helper = fake("mute-later", {
    env: { ...process.env, FAKE_MARK: path.join(dir, "mark") },
    startTimeoutMs: 5000, // room for Node to start on a loaded machine
    initialDelayMs: 1,
    maxStartFailures: 2,
  });
  const seen = record(helper);
  await helper.start();
  const giveUp = await next(helper, "giveUp");
  assert.deepEqual([giveUp.code, giveUp.cause.code, giveUp.signal], ["ERR_RESTARTS_EXHAUSTED", "ERR_START_TIMEOUT", "SIGKILL"]);
  const restarts = seen.filter(([e]) => e === "restart").map(([, v]) => v.error.code);
  assert.deepEqual(restarts, ["ERR_HELPER_EXITED", "ERR_START_TIMEOUT"]);
});

test("a binary that is missing or cannot run fails at once, without retries", async (t) => {
  const dir = mkdtempSync(path.join(os.tmpdir(), "vesk-node-bin-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const plain = path.join(dir, "plain");
  writeFileSync(plain, "#!/bin/sh\n");
  chmodSync(plain, 0o644);
  const cases = [
    [path.join(dir, "none"), "ERR_BINARY_MISSING", "ENOENT"],
    [dir, "ERR_BINARY_UNRUNNABLE", undefined],
    ...(process.platform === "win32" ? [] : [[plain, "ERR_BINARY_UNRUNNABLE", "EACCES"]]),
    ["vesk-detect-nowhere-on-path", "ERR_BINARY_MISSING", "ENOENT"],
  ];
  for (const [binary, code, cause] of cases) {
    const helper = new VeskDetect({ binary, initialDelayMs: 1000, maxStartFailures: 5 });
    const seen = record(helper);
    const started = performance.now();
    const failed = await helper.start().then(() => undefined, (e) => e);
    assert.deepEqual([failed?.code, failed?.binary, failed?.cause?.code], [code, binary, cause], binary);
    assert.ok(performance.now() - started < 500, binary);
    assert.equal(seen.find(([e]) => e === "giveUp")[1], failed, binary);
    assert.equal(seen.filter(([e]) => e === "restart").length, 0, binary);
    assert.equal(helper.state, "stopped");
  }
});
