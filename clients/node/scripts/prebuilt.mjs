// Puts a helper binary into this package's prebuilt folder, where the client
// finds it at run time: prebuilt/<platform>-<arch>/vesk-detect.
//   node scripts/prebuilt.mjs [BINARY] [--target NAME]
// BINARY defaults to $VESK_DETECT_BINARY, else the project's build/vesk-detect;
// NAME to this machine's platform and architecture in Node's words
// (linux-x64, linux-arm64, darwin-universal for a macOS universal binary).
// On Linux the copy loses its debug information.
import { spawnSync } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), "..");
const args = process.argv.slice(2);
const at = args.indexOf("--target");
const target = at >= 0 ? args.splice(at, 2)[1] : `${process.platform}-${process.arch}`;
const binary = args[0] || process.env.VESK_DETECT_BINARY || path.join(root, "../../build/vesk-detect");

if (!target || !/^[a-z0-9]+-[a-z0-9]+$/.test(target)) {
  console.error(`prebuilt: not a platform-arch name: ${target}`);
  process.exit(2);
}
if (!existsSync(binary)) {
  console.error(`prebuilt: no binary at ${binary}; build the helper first`);
  process.exit(1);
}
const dir = path.join(root, "prebuilt", target);
mkdirSync(dir, { recursive: true });
const dest = path.join(dir, "vesk-detect");
copyFileSync(binary, dest);
chmodSync(dest, 0o755);
// A developer build carries its debug information; the package need not.
if (process.platform === "linux") spawnSync("strip", ["--strip-debug", dest], { stdio: "inherit" });
console.log(`prebuilt: ${path.relative(root, dest)} from ${binary}`);
