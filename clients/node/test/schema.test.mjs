// The JSON Schema files against the golden lines of both flavours, the live
// lines of the real helper, and lines that break the protocol.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import Ajv2020 from "ajv/dist/2020.js";

import { VeskDetect, lineOf } from "vesk-detect";
import { binary, fakeHelper, helperEnv, repo, requireTools, startPulse, startXvfb, stop, waitFor } from "./support.mjs";

const schemaDir = path.join(repo, "schema");
const ajv = new Ajv2020({ strict: true, allErrors: true });
for (const file of readdirSync(schemaDir).filter((f) => f.endsWith(".schema.json")))
  ajv.addSchema(JSON.parse(readFileSync(path.join(schemaDir, file), "utf8")));
const validator = (name) => ajv.getSchema(`urn:vesk-detect:protocol-1:${name}`);
const lineText = validator("line");
const output = validator("output");
const byType = { hello: validator("hello"), snapshot: validator("snapshot"), error: validator("error") };

function sortedByPid(entries) {
  return entries.every((e, i) => i === 0 || entries[i - 1].pid < e.pid);
}

// Every check a line of the helper's output must pass; the failures, or [].
function problems(line) {
  const found = [];
  if (!lineText(line)) found.push(`text: ${ajv.errorsText(lineText.errors)}`);
  let value;
  try {
    value = JSON.parse(line);
  } catch {
    return [...found, "not JSON"];
  }
  if (!output(value)) found.push(`output: ${ajv.errorsText(output.errors)}`);
  const own = byType[value?.type];
  if (own && !own(value)) found.push(`${value.type}: ${ajv.errorsText(own.errors)}`);
  if (value?.type === "snapshot") {
    if (Array.isArray(value.mic) && !sortedByPid(value.mic)) found.push("mic not sorted by pid");
    if (Array.isArray(value.appWindows) && !sortedByPid(value.appWindows)) found.push("appWindows not sorted by pid");
  }
  return found;
}

test("every golden line of both flavours is valid", () => {
  const dir = path.join(repo, "tests/golden");
  for (const file of readdirSync(dir).filter((f) => f.endsWith(".txt"))) {
    const lines = readFileSync(path.join(dir, file), "utf8").split("\n").slice(0, -1);
    assert.ok(lines.length > 0, file);
    for (const line of lines) assert.deepEqual(problems(line), [], `${file}: ${line}`);
    const hello = JSON.parse(lines[0]);
    assert.equal(hello.helper, path.basename(file, ".txt"));
  }
});

test("lines that break the protocol are rejected", () => {
  const longName = "x".repeat(60000);
  const cases = [
    ['{"type":"hello","protocol":2,"helper":"linux","helperVersion":"1.0.0"}', "another protocol number"],
    ['{"type":"hello","protocol":1,"helper":"freebsd","helperVersion":"1.0.0"}', "an unknown flavour"],
    ['{"type":"hello","protocol":1,"helper":"linux"}', "hello without a version"],
    ['{"type":"snapshot"}', "snapshot without mic"],
    ['{"type":"snapshot","mic":[{"pid":-1,"bundleId":"a"}]}', "negative mic pid"],
    ['{"type":"snapshot","mic":[{"pid":2147483648,"bundleId":"a"}]}', "pid beyond 32 bits"],
    ['{"type":"snapshot","mic":[{"pid":1.5,"bundleId":"a"}]}', "fractional pid"],
    ['{"type":"snapshot","mic":[{"pid":1,"bundleId":""}]}', "empty bundleId"],
    ['{"type":"snapshot","mic":[{"pid":1}]}', "mic entry without bundleId"],
    ['{"type":"snapshot","mic":[],"appWindows":[{"pid":1,"bundleId":"a","count":0}]}', "count 0"],
    ['{"type":"snapshot","mic":[],"appWindows":null}', "appWindows null instead of left out"],
    ['{"type":"snapshot","mic":[],"windows":[]}', "a member that snapshots never have"],
    ['{"type":"snapshot","mic":[{"pid":2,"bundleId":"a"},{"pid":1,"bundleId":"b"}]}', "mic out of pid order"],
    ['{"type":"snapshot","mic":[{"pid":1,"bundleId":"caf\u00e9"}]}', "a raw non-ASCII byte"],
    [`{"type":"snapshot","mic":[{"pid":1,"bundleId":"a","name":"${longName}"}]}`, "over the 60000-byte budget"],
    ['{"type":"error","code":"E_WINDOW_LIST"}', "error without message"],
    ['{"type":"error","code":"window list","message":"x"}', "a code of neither kind"],
    ['{"type":"error","code":-50,"message":"x"}', "a numeric code"],
    ['{"type":"poll"}', "a request is not an output line"],
    ['["snapshot"]', "not an object"],
  ];
  for (const [line, why] of cases) assert.notDeepEqual(problems(line), [], why);
});

test("the poll schema takes what the helper takes as a poll", () => {
  const poll = validator("poll");
  for (const line of ['{"type":"poll"}', '  { "type" : "poll" }\r', '{"type":"poll","later":1}'])
    assert.ok(poll(JSON.parse(line)), line);
  for (const line of ['{"type":"polling"}', '"poll"', '["poll"]', '{"type":["poll"]}', '{}'])
    assert.ok(!poll(JSON.parse(line)), line);
});

// Runs the helper with `env`, polls until `enough(lines)`, ends its input and
// returns every line and the exit status.
async function liveLines(env, enough) {
  const child = spawn(binary, [], { env, stdio: ["pipe", "pipe", "inherit"] });
  child.stdin.on("error", () => {}); // a helper that died is caught by its exit status
  let text = "";
  child.stdout.setEncoding("ascii");
  child.stdout.on("data", (d) => (text += d));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  try {
    await waitFor(() => {
      child.stdin.write('{"type":"poll"}\n');
      return enough(text.split("\n").slice(0, -1));
    }, 20000, "the helper's lines");
    child.stdin.end();
    const status = await exited;
    return { lines: text.split("\n").slice(0, -1), status, rest: text.slice(text.lastIndexOf("\n") + 1) };
  } finally {
    await stop(child);
  }
}

test("live lines of the real helper are valid", async (t) => {
  if (!requireTools(t, "pulseaudio", "parecord", "Xvfb", "xlogo")) return;
  const pulse = await startPulse();
  t.after(() => pulse.stop());
  const x = await startXvfb();
  t.after(() => x.stop());
  // A window on the display, so that its list is not empty.
  const logo = spawn("xlogo", [], { env: { ...process.env, DISPLAY: x.display }, stdio: "ignore" });
  t.after(() => stop(logo));
  const recorder = spawn("parecord", ["/dev/null"], { env: { ...process.env, PULSE_SERVER: pulse.server }, stdio: "ignore" });
  t.after(() => stop(recorder));

  const enough = (lines) =>
    lines.some((l) => l.includes(`{"pid":${recorder.pid},`)) && lines.some((l) => l.includes('"appWindows":'));
  const live = await liveLines(helperEnv({ PULSE_SERVER: pulse.server, DISPLAY: x.display }), enough);
  assert.deepEqual(live.status, { code: 0, signal: null });
  assert.equal(live.rest, "", "the last line is whole");
  assert.match(live.lines[0], /^\{"type":"hello"/);
  for (const line of live.lines) assert.deepEqual(problems(line), [], line);
  const mic = live.lines.map((l) => JSON.parse(l)).flatMap((m) => m.mic ?? []);
  assert.ok(mic.some((m) => m.pid === recorder.pid && m.bundleId === "pacat" && m.name === "parecord"));

  // No audio server and no display: error lines, and snapshots without appWindows.
  const bare = await liveLines(helperEnv({ PULSE_SERVER: "unix:/nonexistent/native" }),
    (lines) => lines.filter((l) => l.startsWith('{"type":"snapshot"')).length >= 2);
  for (const line of bare.lines) assert.deepEqual(problems(line), [], line);
  const codes = bare.lines.map((l) => JSON.parse(l)).filter((m) => m.type === "error").map((m) => m.code);
  // The state line that says the mic side cannot be told may come with the audio server's.
  assert.deepEqual([...new Set(codes)].filter((c) => c !== "E_MIC_UNKNOWN").sort(), ["E_AUDIO_SERVER", "E_WINDOW_LIST"]);
  assert.ok(bare.lines.filter((l) => l.startsWith('{"type":"snapshot"')).every((l) => !l.includes("appWindows")));
});

test("the client's snapshots are the line and the two annotations its README names; lineOf gives the line", async () => {
  const helper = new VeskDetect({ binary: process.execPath, args: [fakeHelper, "sides"] });
  const snapshots = [];
  helper.on("snapshot", (s) => snapshots.push(s));
  await helper.start();
  await waitFor(() => snapshots.length === 3, 15000, "three snapshots");
  await helper.close();
  const annotated = snapshots[2];
  assert.deepEqual([annotated.micUnknown, annotated.windowsPartial], [true, true]);
  for (const s of snapshots) {
    const line = lineOf(s);
    assert.deepEqual(problems(JSON.stringify(line)), []);
    const added = Object.keys(s).filter((k) => !(k in line));
    assert.ok(added.every((k) => ["micUnknown", "windowsPartial"].includes(k)), `annotations: ${added}`);
  }
  assert.equal(byType.snapshot(annotated), false, "the line's schema lists no annotation");
});
