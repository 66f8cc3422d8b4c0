// The line splitter, fed every way a stream can cut its bytes.
import assert from "node:assert/strict";
import { test } from "node:test";

import { readFileSync } from "node:fs";
import path from "node:path";

import { HEAD_BYTES, LineSplitter } from "../dist/cjs/lines.js";
import { limits, parseLine } from "../dist/cjs/messages.js";
import { repo } from "./support.mjs";

const MAX_SNAPSHOT_BYTES = limits.snapshotBytes;

test("the protocol's numbers are the helper's, as the file both sides' tests read states them", () => {
  const shared = JSON.parse(readFileSync(path.join(repo, "tests/data/shared_rules.json"), "utf8")).limits;
  assert.deepEqual({ protocol: limits.protocol, snapshotBytes: limits.snapshotBytes },
    { protocol: shared.protocol, snapshotBytes: shared.snapshotBytes });
});

function feed(splitter, chunks) {
  return [...chunks.flatMap((c) => splitter.push(Buffer.from(c))), ...splitter.end()];
}

test("the same lines whatever the cut, multi-byte characters included", () => {
  const text = Buffer.from('{"a":"caf\u00e9 \ud83d\ude00"}\n\n{"b":1}\nrest');
  const expected = [
    { kind: "line", text: '{"a":"caf\u00e9 \ud83d\ude00"}' },
    { kind: "line", text: "" },
    { kind: "line", text: '{"b":1}' },
    { kind: "unterminated", bytes: 4, head: "rest" },
  ];
  for (let i = 0; i <= text.length; i++)
    for (let j = i; j <= text.length; j++)
      assert.deepEqual(feed(new LineSplitter(64), [text.subarray(0, i), text.subarray(i, j), text.subarray(j)]), expected, `${i} ${j}`);
});

test("a line over the limit is skipped to its end, in one piece or many, and keeps its start", () => {
  const long = Array.from({ length: 300 }, (_, i) => String.fromCharCode(97 + (i % 26))).join("");
  const head = long.slice(0, HEAD_BYTES);
  const splits = [
    [`${long}\nok\n`],
    [long.slice(0, 5), long.slice(5, 60), `${long.slice(60)}\nok\n`],
    [long.slice(0, 5), long.slice(5, 250), `${long.slice(250)}\nok\n`],
    [long, "\n", "ok\n"],
  ];
  for (const chunks of splits)
    assert.deepEqual(feed(new LineSplitter(10), chunks), [{ kind: "tooLong", bytes: 300, head }, { kind: "line", text: "ok" }]);
  assert.deepEqual(feed(new LineSplitter(10), ["0123456789\n"]), [{ kind: "line", text: "0123456789" }]);
  assert.deepEqual(feed(new LineSplitter(400), [long.slice(0, 7), long.slice(7)]), [{ kind: "unterminated", bytes: 300, head }]);
  assert.deepEqual(feed(new LineSplitter(10), [long]), [{ kind: "unterminated", bytes: 300, head }]);
  assert.deepEqual(feed(new LineSplitter(10), ["abc", "def"]), [{ kind: "unterminated", bytes: 6, head: "abcdef" }]);
});

// A snapshot line of exactly `bytes` bytes.
function snapshotOf(bytes) {
  const line = `{"type":"snapshot","mic":[{"pid":1,"bundleId":"a","name":"${"n".repeat(bytes - 62)}"}]}`;
  assert.equal(line.length, bytes);
  return line;
}

test("parseLine keeps what protocol 1 has and tells what it cannot use", () => {
  const cases = [
    ['{"type":"snapshot","mic":[{"pid":1,"bundleId":"a","extra":2}],"later":[]}',
      { kind: "message", message: { type: "snapshot", mic: [{ pid: 1, bundleId: "a" }] } }],
    ['{"type":"error","message":"m"}', { kind: "message", message: { type: "error", message: "m" } }],
    ['{"type":"status","x":1}', { kind: "unknown", type: "status" }],
    ['{"type":"snapshot","mic":[],"appWindows":[{"pid":1,"bundleId":"a","count":0}]}',
      { kind: "bad", reason: "an appWindows entry's count is not a positive integer" }],
    ['{"type":"snapshot","mic":[],"appWindows":null}', { kind: "bad", reason: '"appWindows" is not an array' }],
    ['{"type":7}', { kind: "bad", reason: 'no string "type" member' }],
    ['{"type":"hello","protocol":"1","helper":"linux","helperVersion":"1.0.0"}',
      { kind: "bad", reason: "a hello line without a protocol number" }],
    ["", { kind: "bad", reason: "not JSON" }],
    ['{"type":"snapshot","mic":[{"pid":1,"bundleId":"caf\u00e9"}]}',
      { kind: "bad", reason: "a character outside printable ASCII at offset 50" }],
    ['{"type":"error","message":"tab\there"}', { kind: "bad", reason: "a character outside printable ASCII at offset 30" }],
    ['{"type":"snapshot","mic":[{"pid":1,"bundleId":"caf\\u00e9"}]}',
      { kind: "message", message: { type: "snapshot", mic: [{ pid: 1, bundleId: "caf\u00e9" }] } }],
    [snapshotOf(MAX_SNAPSHOT_BYTES), { kind: "message", message: { type: "snapshot", mic: [{ pid: 1, bundleId: "a", name: "n".repeat(MAX_SNAPSHOT_BYTES - 62) }] } }],
    [snapshotOf(MAX_SNAPSHOT_BYTES + 1), { kind: "bad", reason: "a snapshot line of 60001 bytes, over the limit of 60000" }],
    [`{"type":"error","message":"${"x".repeat(MAX_SNAPSHOT_BYTES)}"}`,
      { kind: "message", message: { type: "error", message: "x".repeat(MAX_SNAPSHOT_BYTES) } }],
  ];
  for (const [line, expected] of cases) assert.deepEqual(parseLine(line), expected, line);
});
