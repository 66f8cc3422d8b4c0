// An app's main process bundled with esbuild into a folder of its own, as
// Electron apps ship it: it finds the helper in the platform package by
// name, whether the client is bundled with it or kept external.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, copyFileSync, cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { buildSync } from "esbuild";

import { binaryName, platformPackage } from "../dist/cjs/binary.js";
import { binary, helperEnv, here } from "./support.mjs";

const root = path.join(here, "..");
const target = `${process.platform}-${process.arch}`;

const MAIN = `
const { VeskDetect, packagedBinary } = require("vesk-detect");
const helper = new VeskDetect();
helper.start().then(async (hello) => {
  const snapshot = await helper.poll();
  const exit = await helper.close();
  console.log(JSON.stringify({ binary: packagedBinary(), hello: hello.type, snapshot: snapshot.type, code: exit.code }));
}, (e) => {
  console.log(JSON.stringify({ failed: e.code, message: e.message }));
});
`;

// An app folder: its source, and node_modules with this package (as built)
// and the platform package holding the helper the project built.
function app(t) {
  const dir = mkdtempSync(path.join(os.tmpdir(), "vesk-node-bundle-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const client = path.join(dir, "app/node_modules/vesk-detect");
  mkdirSync(client, { recursive: true });
  copyFileSync(path.join(root, "package.json"), path.join(client, "package.json"));
  cpSync(path.join(root, "dist"), path.join(client, "dist"), { recursive: true });
  const platform = path.join(dir, "app/node_modules", platformPackage());
  mkdirSync(path.join(platform, "bin"), { recursive: true });
  copyFileSync(path.join(root, "npm", target, "package.json"), path.join(platform, "package.json"));
  const helper = path.join(platform, "bin", binaryName());
  copyFileSync(binary, helper);
  chmodSync(helper, 0o755);
  mkdirSync(path.join(dir, "app/src"));
  writeFileSync(path.join(dir, "app/src/main.js"), MAIN);
  return { dir, helper };
}

function bundle(dir, outfile, external) {
  buildSync({ entryPoints: [path.join(dir, "app/src/main.js")], bundle: true, platform: "node", format: "cjs",
    outfile, external, logLevel: "silent" });
}

function run(file) {
  const env = helperEnv();
  delete env.VESK_DETECT_BINARY;
  const out = execFileSync(process.execPath, [file], { env, encoding: "utf8", timeout: 30000 });
  return JSON.parse(out);
}

test("a bundled main process finds and starts the helper of its platform package", (t) => {
  if (!existsSync(path.join(root, "npm", target, "package.json"))) {
    t.skip(`the helper has no platform package for ${target}`);
    return;
  }
  const { dir, helper } = app(t);
  const cases = [
    ["the client kept external", ["vesk-detect"], ".webpack/main/index.js"],
    ["the client bundled in", [], "dist/main.js"],
  ];
  for (const [why, external, out] of cases) {
    const outfile = path.join(dir, "app", out);
    bundle(dir, outfile, external);
    const bundled = readFileSync(outfile, "utf8");
    assert.equal(bundled.includes("a VeskDetect runs once"), external.length === 0, why);
    assert.deepEqual(run(outfile), { binary: helper, hello: "hello", snapshot: "snapshot", code: 0 }, why);
  }

  // Moved where no node_modules holds the platform package: a clear refusal at once.
  const lost = path.join(dir, "elsewhere/main.js");
  bundle(dir, lost, []);
  const { failed, message } = run(lost);
  assert.equal(failed, "ERR_BINARY_MISSING");
  assert.ok(message.includes(platformPackage()) && message.includes(lost), message);
});
