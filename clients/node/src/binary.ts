// Where the helper binary is: the option, else VESK_DETECT_BINARY, else the
// one shipped in this package for the running platform and architecture.

import * as fs from "node:fs";
import * as path from "node:path";

export const BINARY_ENV = "VESK_DETECT_BINARY";

/** The package's folder of prebuilt helpers. */
export function prebuiltDir(): string {
  return path.join(__dirname, "..", "..", "prebuilt");
}

/**
 * The prebuilt helpers this package may carry for `platform` and `arch`
 * (Node's names), most specific first: "linux-x64", or on macOS also the
 * universal binary.
 */
export function prebuiltCandidates(platform: string = process.platform, arch: string = process.arch): string[] {
  const dir = prebuiltDir();
  const names = [`${platform}-${arch}`];
  if (platform === "darwin") names.push("darwin-universal");
  return names.map((n) => asarUnpacked(path.join(dir, n, "vesk-detect")));
}

/**
 * Inside an Electron app the package may sit in app.asar, which a child
 * process cannot be run from: the path of the bundler's unpacked copy.
 */
export function asarUnpacked(file: string): string {
  return file.replace(/([\\/])app\.asar([\\/])/, "$1app.asar.unpacked$2");
}

/**
 * The helper to run, or undefined when none is named and this package carries
 * none for this platform.
 */
export function resolveBinary(explicit?: string, env: NodeJS.ProcessEnv = process.env): string | undefined {
  if (explicit) return explicit;
  const fromEnv = env[BINARY_ENV];
  if (fromEnv) return fromEnv;
  return prebuiltCandidates().find((f) => fs.existsSync(f));
}
