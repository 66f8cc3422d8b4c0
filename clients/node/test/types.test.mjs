// The package's types as an app's TypeScript sees them, and the public
// surface written down in api/vesk-detect.api.md.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import { here } from "./support.mjs";

const root = path.join(here, "..");
const require = createRequire(import.meta.url);

test("an app written from the README compiles under each module resolution, with Node's types referenced by the package", (t) => {
  // The package as published, installed beside Node's types in an app of its own.
  const dir = mkdtempSync(path.join(os.tmpdir(), "vesk-node-consumer-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const staged = spawnSync(process.execPath, [path.join(root, "scripts/stage.mjs"), path.join(dir, "node_modules/vesk-detect")],
    { encoding: "utf8" });
  assert.equal(staged.status, 0, staged.stderr);
  mkdirSync(path.join(dir, "node_modules/@types"));
  symlinkSync(path.join(root, "node_modules/@types/node"), path.join(dir, "node_modules/@types/node"), "dir");
  copyFileSync(path.join(here, "fixtures/consumer/app.ts"), path.join(dir, "app.ts"));
  const tsc = require.resolve("typescript/bin/tsc");
  const modes = [
    ["nodenext, an ES module app", "module", { module: "nodenext", moduleResolution: "nodenext" }],
    ["nodenext, a CommonJS app", "commonjs", { module: "nodenext", moduleResolution: "nodenext" }],
    ["bundler", "module", { module: "esnext", moduleResolution: "bundler" }],
    ["node10", "commonjs", { module: "commonjs", moduleResolution: "node10" }],
  ];
  for (const [why, type, options] of modes) {
    writeFileSync(path.join(dir, "package.json"), JSON.stringify({ name: "app", private: true, type }));
    writeFileSync(path.join(dir, "tsconfig.json"), JSON.stringify({
      compilerOptions: { target: "ES2022", strict: true, noEmit: true, types: [], ...options },
      files: ["app.ts"],
    }));
    const r = spawnSync(process.execPath, [tsc, "-p", dir], { encoding: "utf8" });
    assert.equal(r.status, 0, `${why}:\n${r.stdout}${r.stderr}`);
  }
});

test("the public surface is the one written down in api/vesk-detect.api.md", () => {
  const extractor = path.join(root, "node_modules/@microsoft/api-extractor/bin/api-extractor");
  const r = spawnSync(process.execPath, [extractor, "run", "-c", path.join(root, "api-extractor.json")], { encoding: "utf8" });
  assert.equal(r.status, 0,
    `${r.stdout}${r.stderr}\nThe public surface changed: if that is meant, run "npm run api" and commit api/vesk-detect.api.md.`);
});
