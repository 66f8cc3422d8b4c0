// The README's quick-start, run as written: with the helper, and without one.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { binary, helperEnv, here } from "./support.mjs";

const root = path.join(here, "..");

test("the README's quick-start runs, and without a helper says why and ends without an unhandled rejection", (t) => {
  const readme = readFileSync(path.join(root, "README.md"), "utf8");
  const code = readme.slice(readme.indexOf("## Use it")).match(/```js\n([\s\S]*?)```/)?.[1];
  assert.ok(code, "the README has a quick-start under \"Use it\"");
  // Inside the package, so that "vesk-detect" names this package.
  const file = path.join(here, `.quickstart-${process.pid}.mjs`);
  writeFileSync(file, code);
  t.after(() => rmSync(file, { force: true }));
  const run = (helper) =>
    spawnSync(process.execPath, [file], { env: helperEnv({ VESK_DETECT_BINARY: helper }), encoding: "utf8", timeout: 60000 });

  const missing = run(path.join(root, "no-such-dir/vesk-detect"));
  assert.equal(missing.status, 1, missing.stderr);
  assert.match(missing.stderr, /^vesk-detect stopped: ERR_BINARY_MISSING /m);
  assert.doesNotMatch(missing.stderr, /Unhandled|\n\s+at /, "no unhandled rejection, no stack");

  if (!existsSync(binary)) return;
  const ran = run(binary);
  assert.equal(ran.status, 0, ran.stderr);
  assert.match(ran.stdout, /^now: /m);
});
