// The package's types as an app's TypeScript sees them: they bring in Node's
// own (referenced, not assumed), and the events are typed.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createRequire } from "node:module";
import path from "node:path";
import { test } from "node:test";

import { here } from "./support.mjs";

test("an app compiles against the types, with Node's types referenced by the package", () => {
  const tsc = createRequire(import.meta.url).resolve("typescript/bin/tsc");
  const r = spawnSync(process.execPath, [tsc, "-p", path.join(here, "fixtures/consumer")], { encoding: "utf8" });
  assert.equal(r.status, 0, r.stdout + r.stderr);
});
