// The client against a stand-in helper that writes bad output, crashes,
// says nothing or will not exit, and against binaries that cannot run.
import assert from "node:assert/strict";
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import { CallTracker, VeskDetect, VeskDetectError, callUnderWay } from "vesk-detect";
import { fakeHelper, next, waitFor } from "./support.mjs";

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
  const exited = { code: "ERR_HELPER_EXITED", exitCode: 1, signal: null,
    lastHelperError: { type: "error", code: "E_TEST", message: "going" }, stderr: "flaky: going down\n" };
  await assert.rejects(snapshots.next(), exited);
  assert.equal((await snapshots.next()).done, true, "after its error, an iterator is done");
  assert.equal(helper.state, "stopped");
  assert.equal(helper.latest, undefined);
  assert.deepEqual(seen.map(([e]) => e), ["hello", "snapshot", "helperError", "stderr", "exit", "giveUp", "error"]);
  await assert.rejects(helper.poll(), exited);
  const again = await helper.start().then(() => undefined, (e) => e);
  assert.deepEqual(again.lastError, again.lastHelperError, "the old name still answers");
  assert.match(again.message, /flaky: going down$/, "the end of its standard error is in the message");
});

test("each side's \"cannot tell\" follows the helper's state lines, and a new run starts whole", async () => {
  const helper = fake("sides", { initialDelayMs: 1 });
  const tracker = new CallTracker();
  const rows = [];
  helper.on("snapshot", (s) =>
    rows.push([s.micUnknown, s.windowsPartial, helper.micUnknown, helper.windowsPartial, callUnderWay(s), tracker.update(s)]));
  await helper.start();
  await waitFor(() => rows.length === 3, 15000, "the first run's snapshots");
  process.kill(helper.pid, "SIGKILL");
  await waitFor(() => rows.length === 6, 15000, "the second run's snapshots");
  const whole = next(helper, "snapshot", (s) => !s.windowsPartial);
  await helper.poll();
  await whole;
  await helper.close();
  // [micUnknown, windowsPartial (both on the snapshot, then on the client), callUnderWay, CallTracker]
  const start = [
    [undefined, undefined, false, false, false, false], // nobody records, as far as it can tell
    [true, undefined, true, false, undefined, undefined], // no audio server: an empty mic is not "nobody"
    [true, true, true, true, undefined, undefined], // a recorder whose windows may be the unseen ones
  ];
  assert.deepEqual(rows, [
    ...start,
    ...start, // the restarted helper starts whole, and says it all again
    [undefined, true, false, true, undefined, undefined], // the mic side is whole again; the windows still partial
    [undefined, undefined, false, false, false, false], // both whole: a recorder without a window is no call
  ]);
  assert.deepEqual([helper.micUnknown, helper.windowsPartial], [false, false]);
});

test("a helper that stops writing is killed as stalled, and the restart policy applies", async (t) => {
  if (process.platform === "win32") {
    t.skip("Windows has no SIGSTOP to stall a process with");
    return;
  }
  for (const restart of [true, false]) {
    const helper = fake("stall", { restart, heartbeatTimeoutMs: 300, initialDelayMs: 60_000 });
    const seen = record(helper);
    await helper.start();
    const polled = helper.poll();
    const ended = await next(helper, restart ? "restart" : "giveUp");
    const error = restart ? ended.error : ended;
    assert.deepEqual([error.code, error.signal], ["ERR_HELPER_STALLED", "SIGKILL"], `restart: ${restart}`);
    assert.equal(seen.find(([e]) => e === "exit")[1].signal, "SIGKILL");
    if (restart) {
      assert.equal(helper.state, "waiting");
      await helper.close();
      await assert.rejects(polled, { code: "ERR_CLOSED" });
    } else {
      assert.equal(helper.state, "stopped");
      await assert.rejects(polled, { code: "ERR_HELPER_STALLED" });
    }
  }
});

test("poll() and start() take a timeout and an AbortSignal", async () => {
  const helper = fake("deaf");
  await helper.start();
  const started = performance.now();
  await assert.rejects(helper.poll({ timeoutMs: 100 }), { code: "ERR_POLL_TIMEOUT" });
  assert.ok(performance.now() - started < 5000);
  const controller = new AbortController();
  const polled = helper.poll({ signal: controller.signal });
  controller.abort("the user went away");
  await assert.rejects(polled, { code: "ERR_ABORTED", cause: "the user went away" });
  await assert.rejects(helper.poll({ signal: AbortSignal.abort() }), { code: "ERR_ABORTED" });
  assert.equal(helper.state, "running", "a poll given up on leaves the client running");
  await helper.close();

  // Aborting start() before the hello closes the client and ends the helper.
  const silent = fake("silent");
  const exited = next(silent, "exit");
  const abort = new AbortController();
  const starting = silent.start({ signal: abort.signal });
  setTimeout(() => abort.abort(), 50);
  await assert.rejects(starting, { code: "ERR_ABORTED" });
  await exited;
  assert.equal(silent.state, "closed");
});

test("a client's ending is never silent: restart: false gives error, and an iterator throws what stopped it", async () => {
  // [why, mode, options, what ends it once a snapshot came (none: it ends by itself), the iterator's error]
  const cases = [
    ["a helper killed without restarts", "stubborn", { restart: false }, (h) => process.kill(h.pid, "SIGKILL"), "ERR_HELPER_EXITED"],
    ["restarts used up", "crash", { initialDelayMs: 1, maxStartFailures: 2 }, undefined, "ERR_RESTARTS_EXHAUSTED"],
    ["closed", "stubborn", { closeTimeoutMs: 300 }, (h) => h.close(), undefined],
  ];
  for (const [why, mode, options, end, code] of cases) {
    const helper = fake(mode, options);
    const seen = record(helper);
    const iterated = [];
    const loop = (async () => {
      for await (const s of helper) iterated.push(s);
    })();
    const started = helper.start();
    if (end) {
      await started;
      await waitFor(() => seen.some(([e]) => e === "snapshot"), 15000, "a snapshot");
      end(helper);
    }
    const stopped = await loop.then(() => undefined, (e) => e);
    assert.equal(stopped?.code, code, why);
    assert.equal(iterated.length, end ? 1 : 0, `${why}: the snapshots it held came first`);
    if (!code) {
      assert.ok(!seen.some(([e]) => e === "error" || e === "giveUp"), why);
      continue;
    }
    const giveUp = seen.find(([e]) => e === "giveUp")?.[1];
    assert.equal(seen.find(([e]) => e === "error")?.[1], giveUp, why);
    assert.equal(giveUp, stopped, why);
    await started.catch(() => {});
  }
});

test("a helper of another protocol is not used, nor anything it wrote after its hello", async () => {
  const helper = fake("protocol2");
  const seen = record(helper);
  await assert.rejects(helper.start(), { code: "ERR_PROTOCOL" });
  await next(helper, "exit");
  // The snapshot, error line, bad line, cut line and standard error that came with the hello: none.
  assert.deepEqual(seen.map(([e]) => e), ["giveUp", "error", "exit"]);
  assert.equal(helper.latest, undefined);
  assert.equal(helper.lastHelperError, undefined);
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
  const elfFor = (machine) => {
    const head = Buffer.alloc(64);
    head.write("\x7fELF\x02\x01\x01", 0, "latin1");
    head.writeUInt16LE(machine, 18);
    return head;
  };
  const other = process.arch === "arm64" ? 62 : 183;
  const notPrograms = [
    ["text", Buffer.from("echo run by the shell\n")],
    ["elf-other-cpu", elfFor(other)],
    ["macho", Buffer.from("cffaedfe0c000001", "hex")],
    ["pe", Buffer.concat([Buffer.from("MZ"), Buffer.alloc(62)])],
  ].map(([name, bytes]) => {
    const file = path.join(dir, name);
    writeFileSync(file, bytes);
    chmodSync(file, 0o755);
    return [file, "ERR_BINARY_UNRUNNABLE", undefined];
  });
  const unpacked = path.join(dir, "resources/app.asar.unpacked/node_modules/@vesk/detect-linux-x64/bin/vesk-detect");
  const cases = [
    [path.join(dir, "none"), "ERR_BINARY_MISSING", "ENOENT"],
    [unpacked, "ERR_BINARY_MISSING", "ENOENT"],
    [dir, "ERR_BINARY_UNRUNNABLE", undefined],
    // Files the system would hand to /bin/sh: refused by their header, never run.
    ...(process.platform === "linux" ? notPrograms : []),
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
    if (path.isAbsolute(binary)) assert.equal(seen.filter(([e]) => e === "exit").length, 0, `${binary}: nothing was run`);
  }
  const { message } = await new VeskDetect({ binary: unpacked }).start().catch((e) => e);
  assert.match(message, /asarUnpack/, "a missing file inside an Electron app says how to unpack it");
});

// A copy of a small program of this system whose library the loader cannot
// find, as when a library the helper links is not installed.
function withMissingLibrary(dir) {
  const program = readFileSync("/bin/true");
  const needed = Buffer.from("libc.so.6\0");
  assert.ok(program.includes(needed), "/bin/true links libc.so.6");
  let at = -1;
  while ((at = program.indexOf(needed, at + 1)) >= 0) program.write("libgone.0", at, "latin1");
  const file = path.join(dir, "needs-a-gone-library");
  writeFileSync(file, program);
  chmodSync(file, 0o755);
  return file;
}

test("a program the loader cannot start fails at once, with the loader's words", async (t) => {
  if (process.platform !== "linux") {
    t.skip("the fixture is an ELF program whose library the Linux loader cannot find");
    return;
  }
  const dir = mkdtempSync(path.join(os.tmpdir(), "vesk-node-loader-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const binary = withMissingLibrary(dir);
  const helper = new VeskDetect({ binary, initialDelayMs: 1000, maxStartFailures: 5 });
  const seen = record(helper);
  const failed = await helper.start().then(() => undefined, (e) => e);
  assert.deepEqual([failed?.code, failed?.exitCode, failed?.binary], ["ERR_BINARY_UNRUNNABLE", 127, binary]);
  assert.match(failed.stderr, /libgone\.0: cannot open shared object file/);
  assert.match(failed.message, /cannot open shared object file/);
  assert.equal(seen.filter(([e]) => e === "restart").length, 0, "no restarts");
  assert.equal(seen.find(([e]) => e === "giveUp")[1], failed);
});
