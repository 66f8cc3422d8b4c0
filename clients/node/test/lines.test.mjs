// The line splitter, fed every way a stream can cut its bytes.
import assert from "node:assert/strict";
import { test } from "node:test";

import { LineSplitter, parseLine } from "vesk-detect";

function feed(splitter, chunks) {
  return [...chunks.flatMap((c) => splitter.push(Buffer.from(c))), ...splitter.end()];
}

test("the same lines whatever the cut, multi-byte characters included", () => {
  const text = Buffer.from('{"a":"caf\u00e9 \ud83d\ude00"}\n\n{"b":1}\nrest');
  const expected = [
    { kind: "line", text: '{"a":"caf\u00e9 \ud83d\ude00"}' },
    { kind: "line", text: "" },
    { kind: "line", text: '{"b":1}' },
    { kind: "unterminated", bytes: 4 },
  ];
  for (let i = 0; i <= text.length; i++)
    for (let j = i; j <= text.length; j++)
      assert.deepEqual(feed(new LineSplitter(64), [text.subarray(0, i), text.subarray(i, j), text.subarray(j)]), expected, `${i} ${j}`);
});

test("a line over the limit is skipped to its end, in one piece or many", () => {
  const long = "y".repeat(100);
  for (const chunks of [[`${long}\nok\n`], [long.slice(0, 5), long.slice(5, 60), `${long.slice(60)}\nok\n`], [long, "\n", "ok\n"]])
    assert.deepEqual(feed(new LineSplitter(10), chunks), [{ kind: "tooLong", bytes: 100 }, { kind: "line", text: "ok" }]);
  assert.deepEqual(feed(new LineSplitter(10), ["0123456789\n"]), [{ kind: "line", text: "0123456789" }]);
  assert.deepEqual(feed(new LineSplitter(10), [long]), [{ kind: "unterminated", bytes: 100 }]);
});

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
  ];
  for (const [line, expected] of cases) assert.deepEqual(parseLine(line), expected, line);
});
