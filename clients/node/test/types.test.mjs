// The package's types as an app's TypeScript sees them, the public surface
// written down in api/vesk-detect.api.md, and the helper's codes in it.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import { here, repo } from "./support.mjs";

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

// The files of `dir` and below.
function filesUnder(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? filesUnder(path.join(dir, e.name)) : [path.join(dir, e.name)]);
}

test("the helper's error codes are one closed list: what its sources send, docs/protocol.md's list, and HelperErrorCode", () => {
  const codes = (text) => [...new Set(text.match(/E_[A-Z_]+/g) ?? [])].sort();
  const sources = filesUnder(path.join(repo, "src"))
    .filter((f) => /\.(cc|h|mm)$/.test(f) && !/_test\.cc$/.test(f) && !f.includes(`${path.sep}testing${path.sep}`))
    .flatMap((f) => [...readFileSync(f, "utf8").matchAll(/"(E_[A-Z_]+)"/g)].map((m) => m[1]));
  const sent = codes(sources.join(" "));
  assert.ok(sent.includes("E_MIC_UNKNOWN") && sent.includes("E_WINDOW_LIST"), sent.join(" "));
  const listed = readFileSync(path.join(repo, "docs/protocol.md"), "utf8").match(/The codes this version sends, all of them:([\s\S]*?)A host can rely/);
  assert.ok(listed, "docs/protocol.md lists the codes");
  assert.deepEqual(codes(listed[1]), sent, "docs/protocol.md");
  const type = readFileSync(path.join(root, "api/vesk-detect.api.md"), "utf8").match(/export type HelperErrorCode = (.*);/);
  assert.ok(type, "the API report has HelperErrorCode");
  assert.deepEqual(codes(type[1]), sent, "HelperErrorCode");
  assert.match(type[1], /`\$\{number\}`/, "a failed Core Audio call's OSStatus is a code too");
});
