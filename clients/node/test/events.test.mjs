// The client as a Node event emitter, and as a single-use object.
import assert from "node:assert/strict";
import { EventEmitter, once } from "node:events";
import { test } from "node:test";

import { VeskDetect } from "vesk-detect";
import { fakeHelper } from "./support.mjs";

function fake(mode, options = {}) {
  return new VeskDetect({ binary: process.execPath, args: [fakeHelper, mode], ...options });
}

test("events follow Node's conventions: once and off, events.once, helperError apart from error", async () => {
  const helper = fake("malformed", { restart: false });
  assert.ok(helper instanceof EventEmitter);
  let removed = 0;
  const listener = () => (removed += 1);
  helper.once("snapshot", listener);
  helper.off("snapshot", listener);
  const errors = [];
  helper.on("error", (e) => errors.push(e));
  const [hello] = await Promise.all([once(helper, "hello"), helper.start()]);
  assert.equal(hello[0].type, "hello");
  const [line] = await once(helper, "helperError");
  assert.deepEqual(line, { type: "error", code: "E_TEST", message: "after the noise" });
  await helper.poll();
  await helper.close();
  assert.equal(removed, 0, "a listener added with once and removed with off does not fire");
  assert.deepEqual(errors, [], "error lines of the helper are not error events");
});

test("a client that gives up throws at nobody who does not listen for error", async () => {
  const helper = fake("crash", { initialDelayMs: 1, maxStartFailures: 1 });
  assert.equal(helper.listenerCount("error"), 0);
  await assert.rejects(helper.start(), { code: "ERR_RESTARTS_EXHAUSTED" });
  assert.equal(helper.state, "stopped");
});

test("a client runs once: start() and poll() after close() reject and start nothing", async () => {
  const cases = [
    ["closed before it started", async (h) => h.close()],
    ["closed after it ran", async (h) => {
      await h.start();
      await h.close();
    }],
    ["closed while closing", async (h) => {
      await h.start();
      h.close();
    }],
    ["stopped after its helper ended", async (h) => {
      const ended = once(h, "exit");
      await h.start();
      await ended;
    }],
  ];
  for (const [why, before] of cases) {
    const helper = fake(why.startsWith("stopped") ? "flaky" : "stubborn", { restart: false, closeTimeoutMs: 300 });
    await before(helper);
    const state = helper.state;
    const pid = helper.pid;
    let spawned = 0;
    helper.on("hello", () => (spawned += 1));
    const code = state === "stopped" ? "ERR_HELPER_EXITED" : "ERR_CLOSED";
    await assert.rejects(helper.start(), { code }, `${why} (${state})`);
    await assert.rejects(helper.poll(), { code }, `${why} (${state})`);
    assert.equal(helper.pid, pid, why);
    await new Promise((r) => setTimeout(r, 50));
    assert.equal(spawned, 0, why);
    await helper.close();
  }
});
