// Puts a helper binary into the platform package that carries it:
// npm/<platform>-<arch>/bin/vesk-detect (vesk-detect.exe for win32), the
// package published as @vesk/detect-<platform>-<arch>.
//   node scripts/prebuilt.mjs [BINARY] [--target NAME]
// BINARY defaults to $VESK_DETECT_BINARY, else the project's build/vesk-detect;
// NAME to this machine's platform and architecture in Node's words
// (linux-x64, linux-arm64, win32-x64, win32-arm64, darwin-arm64, darwin-x64).
// darwin-universal puts a macOS universal binary into both macOS packages.
// A Linux copy for this machine's own architecture loses its debug
// information (one for another is stripped where it is built).
import { spawnSync } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), "..");
const args = process.argv.slice(2);
const at = args.indexOf("--target");
const target = at >= 0 ? args.splice(at, 2)[1] : `${process.platform}-${process.arch}`;
const binary = args[0] || process.env.VESK_DETECT_BINARY || path.join(root, "../../build/vesk-detect");

const targets = target === "darwin-universal" ? ["darwin-arm64", "darwin-x64"] : [target];
for (const t of targets) {
  if (!existsSync(path.join(root, "npm", t, "package.json"))) {
    console.error(`prebuilt: no platform package for ${t} (npm/${t}/package.json)`);
    process.exit(2);
  }
}
if (!existsSync(binary)) {
  console.error(`prebuilt: no binary at ${binary}; build the helper first`);
  process.exit(1);
}
for (const t of targets) {
  const dir = path.join(root, "npm", t, "bin");
  mkdirSync(dir, { recursive: true });
  const dest = path.join(dir, t.startsWith("win32-") ? "vesk-detect.exe" : "vesk-detect");
  copyFileSync(binary, dest);
  chmodSync(dest, 0o755);
  // A developer build carries its debug information; the package need not.
  // Only this machine's own architecture: its strip reads no other.
  if (t === `${process.platform}-${process.arch}` && process.platform === "linux")
    spawnSync("strip", ["--strip-debug", dest], { stdio: "inherit" });
  console.log(`prebuilt: ${path.relative(root, dest)} from ${binary}`);
}
