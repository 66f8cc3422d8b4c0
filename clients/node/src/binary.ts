// Which helper binary the client runs: the one the caller names, else the one
// in $VESK_DETECT_BINARY, else the one carried by the platform package for
// this platform and architecture (@vesk/detect-<platform>-<arch>, an optional
// dependency of this package; on Windows on ARM64, failing that, the x64 one,
// which Windows 11 runs under emulation), found by package name from where
// this code runs, so that a bundler moving the code does not lose it. A path inside an
// Electron app's asar archive leads to the archive's unpacked copy, since a
// child process cannot be started from inside the archive.

import { accessSync, closeSync, constants, openSync, readSync, statSync } from "node:fs";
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
 *
 * @public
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

// The machine numbers of ELF programs (e_machine), Mach-O programs (cputype)
// and PE programs (Machine) that each Node architecture runs. Apple silicon
// runs x86-64 programs too (Rosetta), and Windows on Arm x86-64 and x86 ones.
const ELF_MACHINES: Record<string, number[]> = {
  x64: [62], arm64: [183], ia32: [3], arm: [40], riscv64: [243], ppc64: [21], s390x: [22], loong64: [258],
};
const MACHO_CPUS: Record<string, number[]> = { x64: [0x01000007], arm64: [0x0100000c, 0x01000007] };
const PE_MACHINES: Record<string, number[]> = { x64: [0x8664, 0x14c], arm64: [0xaa64, 0x8664, 0x14c], ia32: [0x14c] };

function machineFits(table: Record<string, number[]>, arch: string, machine: number): boolean {
  const fits = table[arch];
  return fits === undefined || fits.includes(machine);
}

/**
 * Why a file that begins with `head` (its first bytes; for a PE program,
 * also those at its header's offset) is not a program `platform` runs on
 * `arch`, or undefined when it is: an ELF program for this machine on Linux
 * and the other Unix systems, a Mach-O program (thin or universal) with a
 * slice for it on macOS, a PE program for it on Windows; on any system but
 * Windows also a script the kernel runs (`#!`). A file that is none is not
 * run: the system would hand it to /bin/sh.
 */
export function notAProgram(head: Buffer, platform: string = process.platform, arch: string = process.arch): string | undefined {
  const size = head.length;
  if (platform === "win32") {
    if (size < 0x40 || head.toString("latin1", 0, 2) !== "MZ") return "not a Windows program (no MZ header)";
    const pe = head.readUInt32LE(0x3c);
    if (pe + 6 > size || head.toString("latin1", pe, pe + 4) !== "PE\0\0") return "not a Windows program (no PE header)";
    const machine = head.readUInt16LE(pe + 4);
    return machineFits(PE_MACHINES, arch, machine) ? undefined : `a Windows program for another processor (machine 0x${machine.toString(16)})`;
  }
  if (size >= 2 && head.toString("latin1", 0, 2) === "#!") return undefined;
  if (platform === "darwin") {
    if (size < 8) return "not a macOS program (too short)";
    const fat = head.readUInt32BE(0);
    if (fat === 0xcafebabe || fat === 0xcafebabf) {
      const entry = fat === 0xcafebabe ? 20 : 32;
      const count = head.readUInt32BE(4);
      for (let i = 0; i < count && 8 + (i + 1) * entry <= size; i++)
        if (machineFits(MACHO_CPUS, arch, head.readUInt32BE(8 + i * entry))) return undefined;
      return "a macOS program without a slice for this processor";
    }
    const magic = head.readUInt32LE(0);
    if (magic !== 0xfeedfacf && magic !== 0xfeedface) return "not a macOS program (no Mach-O header)";
    const cpu = head.readUInt32LE(4);
    return machineFits(MACHO_CPUS, arch, cpu) ? undefined : `a macOS program for another processor (cputype 0x${cpu.toString(16)})`;
  }
  if (size < 20 || head.toString("latin1", 0, 4) !== "\x7fELF") return "not a program for this system (no ELF header)";
  const machine = head[5] === 2 ? head.readUInt16BE(18) : head.readUInt16LE(18);
  return machineFits(ELF_MACHINES, arch, machine) ? undefined : `a program for another processor (ELF machine ${machine})`;
}

// The first bytes of `file`, and for a PE program those up to its header too.
function readHead(file: string): Buffer {
  const fd = openSync(file, "r");
  try {
    const head = Buffer.alloc(4096);
    let size = readSync(fd, head, 0, head.length, 0);
    if (size >= 0x40 && head.toString("latin1", 0, 2) === "MZ") {
      const pe = head.readUInt32LE(0x3c);
      if (pe + 6 > size && pe < 1 << 20) {
        const more = Buffer.alloc(pe + 6);
        size = readSync(fd, more, 0, more.length, 0);
        return more.subarray(0, size);
      }
    }
    return head.subarray(0, size);
  } finally {
    closeSync(fd);
  }
}

// What to add to a message about a missing file inside an Electron app.
export function asarHint(file: string): string {
  if (!/[\\/]app\.asar(\.unpacked)?[\\/]/.test(file)) return "";
  return (
    '; inside an Electron app the platform package must be unpacked from the asar archive ' +
    '(electron-builder: "asarUnpack": ["node_modules/@vesk/detect-*/**"]; Electron Forge: ' +
    'packagerConfig.asar.unpack: "**/node_modules/@vesk/detect-*/**")'
  );
}

/**
 * Why `file` cannot be run, or undefined when it looks runnable: no file, a
 * folder, not executable, or by its header not a program for this system. A
 * bare name (no directory) is left to the search of PATH when it is started.
 */
export function unrunnable(file: string, platform: string = process.platform): Unrunnable | undefined {
  if (!/[\\/]/.test(file)) return undefined;
  let isFile: boolean;
  try {
    isFile = statSync(file).isFile();
  } catch (e) {
    const code = (e as NodeJS.ErrnoException).code ?? String(e);
    return { missing: code === "ENOENT", reason: `there is no file at ${file} (${code})${asarHint(file)}`, cause: e };
  }
  if (!isFile) return { missing: false, reason: `${file} is not a file` };
  if (platform !== "win32") {
    try {
      accessSync(file, constants.X_OK);
    } catch (e) {
      return { missing: false, reason: `${file} is not executable`, cause: e };
    }
  }
  let head: Buffer;
  try {
    head = readHead(file);
  } catch (e) {
    return { missing: false, reason: `${file} cannot be read`, cause: e };
  }
  const why = notAProgram(head, platform);
  return why ? { missing: false, reason: `${file} is ${why}` } : undefined;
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
