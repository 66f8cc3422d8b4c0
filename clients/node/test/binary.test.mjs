// Which helper the client runs.
import assert from "node:assert/strict";
import path from "node:path";
import { test } from "node:test";

import { asarUnpacked, prebuiltCandidates, resolveBinary } from "vesk-detect";
import { here } from "./support.mjs";

test("the option, else the environment, else the package's prebuilt helper", () => {
  const env = { VESK_DETECT_BINARY: "/from/env" };
  assert.equal(resolveBinary("/from/option", env), "/from/option");
  assert.equal(resolveBinary(undefined, env), "/from/env");
  const fallback = resolveBinary(undefined, { VESK_DETECT_BINARY: "" });
  assert.ok(fallback === undefined || prebuiltCandidates().includes(fallback), fallback);
  const prebuilt = path.join(here, "..", "prebuilt");
  assert.deepEqual(prebuiltCandidates("linux", "arm64"), [path.join(prebuilt, "linux-arm64/vesk-detect")]);
  assert.deepEqual(prebuiltCandidates("darwin", "arm64"),
    [path.join(prebuilt, "darwin-arm64/vesk-detect"), path.join(prebuilt, "darwin-universal/vesk-detect")]);
});

test("a path inside an Electron app's asar archive leads to its unpacked copy", () => {
  const cases = [
    ["/Applications/A.app/Contents/Resources/app.asar/node_modules/vesk-detect/prebuilt/darwin-universal/vesk-detect",
      "/Applications/A.app/Contents/Resources/app.asar.unpacked/node_modules/vesk-detect/prebuilt/darwin-universal/vesk-detect"],
    ["C:\\A\\resources\\app.asar\\node_modules\\x", "C:\\A\\resources\\app.asar.unpacked\\node_modules\\x"],
    ["/opt/a/resources/app.asar.unpacked/x", "/opt/a/resources/app.asar.unpacked/x"],
    ["/home/me/my.app.asar/x", "/home/me/my.app.asar/x"],
  ];
  for (const [from, to] of cases) assert.equal(asarUnpacked(from), to);
});
