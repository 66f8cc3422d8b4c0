// Which helper binary the client runs: the one the caller names, else the one
// in $VESK_DETECT_BINARY, else the one carried by the platform package for
// this platform and architecture (@vesk/detect-<platform>-<arch>, an optional
// dependency of this package; on Windows on ARM64, failing that, the x64 one,
// which Windows 11 runs under emulation), found by package name from where
// this code runs, so that a bundler moving the code does not lose it. A path inside an
// Electron app's asar archive leads to the archive's unpacked copy, since a
// child process cannot be started from inside the archive.

import { accessSync, constants, statSync } from "node:fs";
import { createRequire } from "node:module";
import * as path from "node:path";

export const BINARY_ENV = "VESK_DETECT_BINARY";

/** The platform-arch pairs a platform package exists for. */
export const PLATFORM_TARGETS = [
  "darwin-arm64",
  "darwin-x64",
  "linux-arm64",
  "linux-x64",
  "win32-arm64",
  "win32-x64",
] as const;

/**
 * The platform-arch pairs whose package may serve `platform`-`arch`, in the
 * order they are tried: its own, then on Windows on ARM64 the x64 one, whose
 * helper Windows 11 runs under its x64 emulation (slower to start and
 * heavier, but whole), for an app that carries only the x64 package.
 */
export function packageTargets(platform: string = process.platform, arch: string = process.arch): string[] {
  const own = `${platform}-${arch}`;
  return platform === "win32" && arch === "arm64" ? [own, "win32-x64"] : [own];
}

/** The name of the package that carries the helper for `platform` and `arch`. */
export function platformPackage(platform: string = process.platform, arch: string = process.arch): string {
  return `@vesk/detect-${platform}-${arch}`;
}

/** The helper's file name on `platform`. */
export function binaryName(platform: string = process.platform): string {
  return platform === "win32" ? "vesk-detect.exe" : "vesk-detect";
}

/** Where a binary came from, for messages. */
export type BinarySource = "option" | "environment" | "package";

export interface ResolvedBinary {
  path: string;
  source: BinarySource;
}

/**
 * `file` with the first `app.asar` directory of its path replaced by
 * `app.asar.unpacked`; other paths unchanged.
 */
export function asarUnpacked(file: string): string {
  return file.replace(/([\\/])app\.asar([\\/])/, "$1app.asar.unpacked$2");
}

// The files the search starts from: this module's own (moved by a bundler
// into its output), then the program's main module. A bundle written as an
// ES module has no __filename.
function searchBases(): string[] {
  const bases: string[] = [];
  if (typeof __filename === "string") bases.push(__filename);
  const main = typeof require === "function" ? require.main?.filename : undefined;
  if (main && !bases.includes(main)) bases.push(main);
  return bases;
}

/**
 * The helper in the platform package for `platform`-`arch` (default: this
 * machine's), as the client would run it: found by package name from where
 * this code runs and from the program's main module; on Windows on ARM64 the
 * x64 package's when there is no ARM64 one. Undefined when no such package
 * is reachable.
 */
export function packagedBinary(platform: string = process.platform, arch: string = process.arch): string | undefined {
  return findPackagedBinary(platform, arch, searchBases());
}

/**
 * The binary in the platform package for `platform`-`arch` (or, failing it,
 * the next of packageTargets()), looked up from each of `bases` (files whose
 * node_modules folders are searched upwards); undefined when no base finds
 * any of them.
 */
export function findPackagedBinary(platform: string, arch: string, bases: readonly string[]): string | undefined {
  for (const target of packageTargets(platform, arch)) {
    const [os, cpu] = target.split("-");
    const manifest = `${platformPackage(os, cpu)}/package.json`;
    for (const base of bases) {
      try {
        const found = createRequire(base).resolve(manifest);
        return asarUnpacked(path.join(path.dirname(found), "bin", binaryName(os)));
      } catch {
        // Not reachable from this base: try the next.
      }
    }
  }
  return undefined;
}

/**
 * The helper to run: `explicit`, else `env.VESK_DETECT_BINARY`, else the
 * platform package's. Undefined when there is none.
 */
export function resolveBinary(
  explicit: string | undefined,
  env: NodeJS.ProcessEnv = process.env,
  bases: readonly string[] = searchBases(),
): ResolvedBinary | undefined {
  if (explicit) return { path: explicit, source: "option" };
  const fromEnv = env[BINARY_ENV];
  if (fromEnv) return { path: fromEnv, source: "environment" };
  const packaged = findPackagedBinary(process.platform, process.arch, bases);
  return packaged ? { path: packaged, source: "package" } : undefined;
}

/** Why a binary cannot be run: `missing` when there is no file at all. */
export interface Unrunnable {
  missing: boolean;
  reason: string;
  cause?: unknown;
}

/**
 * Why `file` cannot be run, or undefined when it looks runnable. A bare name
 * (no directory) is left to the search of PATH when it is started.
 */
export function unrunnable(file: string, platform: string = process.platform): Unrunnable | undefined {
  if (!/[\\/]/.test(file)) return undefined;
  let isFile: boolean;
  try {
    isFile = statSync(file).isFile();
  } catch (e) {
    const code = (e as NodeJS.ErrnoException).code ?? String(e);
    return { missing: code === "ENOENT", reason: `there is no file at ${file} (${code})`, cause: e };
  }
  if (!isFile) return { missing: false, reason: `${file} is not a file` };
  if (platform === "win32") return undefined;
  try {
    accessSync(file, constants.X_OK);
  } catch (e) {
    return { missing: false, reason: `${file} is not executable`, cause: e };
  }
  return undefined;
}

/** What to say when no binary was found. */
export function noBinaryReason(): string {
  const target = `${process.platform}-${process.arch}`;
  const pkg = packageTargets().map((t) => platformPackage(...(t.split("-") as [string, string]))).join(" or ");
  const hint = `pass "binary" or set ${BINARY_ENV}`;
  if (!(PLATFORM_TARGETS as readonly string[]).includes(target))
    return `no helper binary: no package carries one for ${target}; ${hint}`;
  return (
    `no helper binary: ${pkg} (the optional dependency for ${target}) is not installed ` +
    `or not reachable from ${searchBases().join(" or ") || "this code"}; install it and keep it ` +
    `out of the bundle, or ${hint}`
  );
}
