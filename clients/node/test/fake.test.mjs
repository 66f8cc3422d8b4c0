// The client against a stand-in helper that writes bad output, crashes or
// will not exit.
import assert from "node:assert/strict";
import { test } from "node:test";

import { VeskDetect } from "vesk-detect";
import { fakeHelper, next } from "./support.mjs";

function fake(mode, options = {}) {
  return new VeskDetect({ binary: process.execPath, args: [fakeHelper, mode], ...options });
}

// Everything `helper` emits, in order.
function record(helper) {
  const seen = [];
  for (const event of ["hello", "snapshot", "error", "badLine", "exit", "restart", "giveUp"])
    helper.on(event, (value) => seen.push([event, value]));
  return seen;
}

test("bad lines are reported and skipped; cut lines are put together", async () => {
  const helper = fake("malformed", { restart: false });
  const seen = record(helper);
  await helper.start();
  await next(helper, "error", (e) => e.code === "E_TEST");

  const bad = seen.filter(([e]) => e === "badLine").map(([, v]) => v.reason);
  assert.deepEqual(bad, [
    "not JSON",
    "not a JSON object",
    '"mic" is not an array',
    "a mic entry has no valid pid",
    `a line of ${(3 << 20) + 29} bytes, longer than ${1 << 20}`,
  ]);
  assert.deepEqual(helper.latest, {
    type: "snapshot",
    mic: [{ pid: 7, bundleId: "com.example.caf\u00e9", name: "caf\u00e9" }],
  });
  // The long line cost no memory beyond the limit and the reader went on.
  assert.deepEqual(await helper.poll(), { type: "snapshot", mic: [] });

  const exit = await helper.close();
  assert.deepEqual([exit.code, exit.signal, exit.expected], [0, null, true]);
  assert.match(seen.findLast(([e]) => e === "badLine")[1].reason, /^output ended inside a line/);
  assert.equal(helper.state, "closed");
  await assert.rejects(helper.poll(), /closed/);
});

test("a helper that fails at start is restarted with growing delays, then given up", async () => {
  const helper = fake("crash", { initialDelayMs: 10, maxDelayMs: 40, maxStartFailures: 5 });
  const seen = record(helper);
  const polled = helper.poll();
  await assert.rejects(helper.start(), /failed at start 5 times/);
  await assert.rejects(polled, /failed at start/);

  const restarts = seen.filter(([e]) => e === "restart").map(([, v]) => [v.attempt, v.delayMs, v.reason]);
  assert.deepEqual(restarts, [
    [1, 10, "exited with status 3"],
    [2, 20, "exited with status 3"],
    [3, 40, "exited with status 3"],
    [4, 40, "exited with status 3"],
  ]);
  assert.equal(seen.filter(([e]) => e === "exit").length, 5);
  assert.deepEqual(seen.at(-1), ["giveUp", { reason: "the helper failed at start 5 times in a row (last: exited with status 3)" }]);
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

test("without restarts, a helper that ends stops the client", async () => {
  const helper = fake("flaky", { restart: false });
  const seen = record(helper);
  const snapshots = helper.snapshots();
  await helper.start();
  assert.deepEqual((await snapshots.next()).value, { type: "snapshot", mic: [] });
  assert.equal((await snapshots.next()).done, true);
  assert.equal(helper.state, "stopped");
  assert.equal(helper.latest, undefined);
  assert.deepEqual(seen.map(([e]) => e), ["hello", "snapshot", "exit"]);
});

test("a helper of another protocol is not used", async () => {
  const helper = fake("protocol2");
  const seen = record(helper);
  await assert.rejects(helper.start(), /speaks protocol 2/);
  await next(helper, "exit");
  assert.deepEqual(seen.map(([e]) => e), ["giveUp", "exit"]);
});

test("close kills a helper that does not exit", async () => {
  const helper = fake("stubborn", { closeTimeoutMs: 300 });
  await helper.start();
  const exit = await helper.close();
  assert.deepEqual([exit.signal, exit.expected], ["SIGKILL", true]);
});

test("a binary that cannot be started counts as a failure at start", async () => {
  const helper = new VeskDetect({ binary: "/nonexistent/vesk-detect", initialDelayMs: 1, maxStartFailures: 2 });
  const seen = record(helper);
  await assert.rejects(helper.start(), /failed at start 2 times/);
  const exit = seen.find(([e]) => e === "exit")[1];
  assert.match(exit.spawnError, /ENOENT/);
});
