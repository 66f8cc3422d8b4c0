// Which helper the client runs, and the packages that carry it.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import { packagedBinary as publicPackagedBinary } from "vesk-detect";
import {
  asarUnpacked,
  binaryName,
  findPackagedBinary,
  notAProgram,
  PLATFORM_TARGETS,
  platformPackage,
  resolveBinary,
} from "../dist/cjs/binary.js";
import { here } from "./support.mjs";

const packagedBinary = (platform, arch, bases) => findPackagedBinary(platform, arch, bases);

const root = path.join(here, "..");
const manifest = (dir) => JSON.parse(readFileSync(path.join(root, dir, "package.json"), "utf8"));

// A folder with node_modules/@vesk/detect-<target> for each of `targets`, under `at` inside it.
function installed(t, targets, at = "app") {
  const dir = mkdtempSync(path.join(os.tmpdir(), "vesk-node-resolve-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  for (const target of targets) {
    const pkg = path.join(dir, at, "node_modules", platformPackage(...target.split("-")));
    mkdirSync(path.join(pkg, "bin"), { recursive: true });
    writeFileSync(path.join(pkg, "package.json"), JSON.stringify(manifest(`npm/${target}`)));
  }
  return path.join(dir, at);
}

test("the option, else the environment, else the platform package, else none", (t) => {
  const target = `${process.platform}-${process.arch}`;
  const app = installed(t, PLATFORM_TARGETS.includes(target) ? [target] : []);
  const base = path.join(app, "main.js");
  const env = { VESK_DETECT_BINARY: "/from/env" };
  const unset = { VESK_DETECT_BINARY: "" };
  assert.deepEqual(resolveBinary("/from/option", env, [base]), { path: "/from/option", source: "option" });
  assert.deepEqual(resolveBinary(undefined, env, [base]), { path: "/from/env", source: "environment" });
  if (PLATFORM_TARGETS.includes(target))
    assert.deepEqual(resolveBinary(undefined, unset, [base]),
      { path: path.join(app, "node_modules", platformPackage(), "bin", binaryName()), source: "package" });
  assert.equal(resolveBinary(undefined, unset, [path.join(os.tmpdir(), "elsewhere/x.js")]), undefined);
  // The development checkout has no platform package installed: the public
  // lookup, from this package's own files, finds none.
  assert.equal(publicPackagedBinary(), undefined);
});

test("each platform's package is found by name from a file below the node_modules that holds it", (t) => {
  const app = installed(t, PLATFORM_TARGETS);
  const base = path.join(app, "dist/main/index.js"); // where a bundler put the code
  const cases = [
    ["linux", "x64", "vesk-detect"],
    ["linux", "arm64", "vesk-detect"],
    ["darwin", "arm64", "vesk-detect"],
    ["darwin", "x64", "vesk-detect"],
    ["win32", "x64", "vesk-detect.exe"],
    ["win32", "arm64", "vesk-detect.exe"],
  ];
  for (const [platform, arch, name] of cases) {
    assert.equal(binaryName(platform), name);
    assert.equal(packagedBinary(platform, arch, [base]),
      path.join(app, "node_modules/@vesk", `detect-${platform}-${arch}`, "bin", name));
  }
  assert.equal(packagedBinary("freebsd", "x64", [base]), undefined, "no package for freebsd-x64");
  assert.equal(packagedBinary("linux", "x64", [path.join(os.tmpdir(), "elsewhere/x.js")]), undefined);
  // The first base that reaches the package wins.
  assert.equal(packagedBinary("linux", "x64", ["/nonexistent/x.js", base]),
    path.join(app, "node_modules/@vesk/detect-linux-x64/bin/vesk-detect"));
});

// Windows 11 on ARM64 runs x64 programs under emulation; no other system
// takes another architecture's package.
test("Windows on ARM64 falls back to the x64 package, and only there", (t) => {
  const cases = [
    // installed, platform, arch, the package whose helper runs (undefined: none)
    [["win32-arm64", "win32-x64"], "win32", "arm64", "win32-arm64"],
    [["win32-x64"], "win32", "arm64", "win32-x64"],
    [["win32-arm64"], "win32", "x64", undefined],
    [["linux-x64"], "linux", "arm64", undefined],
    [["darwin-x64"], "darwin", "arm64", undefined],
  ];
  for (const [targets, platform, arch, want] of cases) {
    const base = path.join(installed(t, targets), "main.js");
    assert.equal(packagedBinary(platform, arch, [base]),
      want && path.join(path.dirname(base), "node_modules/@vesk", `detect-${want}`, "bin", binaryName(platform)),
      `${targets} on ${platform}-${arch}`);
  }
});

test("a package inside an Electron app's asar archive leads to its unpacked copy", (t) => {
  const app = installed(t, ["darwin-arm64"], "A.app/Contents/Resources/app.asar");
  assert.equal(packagedBinary("darwin", "arm64", [path.join(app, ".vite/build/main.js")]),
    path.join(path.dirname(app), "app.asar.unpacked/node_modules/@vesk/detect-darwin-arm64/bin/vesk-detect"));
  const cases = [
    ["/Applications/A.app/Contents/Resources/app.asar/node_modules/@vesk/detect-darwin-arm64/bin/vesk-detect",
      "/Applications/A.app/Contents/Resources/app.asar.unpacked/node_modules/@vesk/detect-darwin-arm64/bin/vesk-detect"],
    ["C:\\A\\resources\\app.asar\\node_modules\\x.exe", "C:\\A\\resources\\app.asar.unpacked\\node_modules\\x.exe"],
    ["/opt/a/resources/app.asar.unpacked/x", "/opt/a/resources/app.asar.unpacked/x"],
    ["/home/me/my.app.asar/x", "/home/me/my.app.asar/x"],
  ];
  for (const [from, to] of cases) assert.equal(asarUnpacked(from), to);
});

test("the published package lists one platform package per target, each marked for its system", (t) => {
  const dir = mkdtempSync(path.join(os.tmpdir(), "vesk-node-stage-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const staged = spawnSync(process.execPath, [path.join(root, "scripts/stage.mjs"), dir], { encoding: "utf8" });
  assert.equal(staged.status, 0, staged.stderr);
  const main = JSON.parse(readFileSync(path.join(dir, "package.json"), "utf8"));
  assert.equal(main.private, undefined);
  assert.equal(main.scripts, undefined);
  assert.equal(main.devDependencies, undefined);
  assert.equal(main.license, "MIT");
  assert.equal(main.repository.directory, "clients/node");
  assert.ok(main.keywords.length > 0);
  assert.equal(main.engines.node, ">=18");
  assert.deepEqual(main.peerDependenciesMeta["@types/node"], { optional: true });
  for (const file of ["docs/protocol.md", "schema/snapshot.schema.json", "schema/hello.schema.json", "README.md", "dist/cjs/index.d.ts",
    "api/vesk-detect.api.md"])
    assert.ok(existsSync(path.join(dir, file)), file);
  // The relative links of the packed docs lead to files in the package.
  const links = (doc) => [...readFileSync(path.join(dir, doc), "utf8").matchAll(/\]\(([^)#]+)(#[^)]*)?\)/g)]
    .map((m) => m[1]).filter((l) => !/^[a-z]+:/.test(l));
  assert.ok(links("README.md").includes("docs/protocol.md"), links("README.md").join(" "));
  for (const doc of ["README.md", "docs/protocol.md"])
    for (const link of links(doc))
      assert.ok(existsSync(path.join(dir, path.dirname(doc), link)), `${doc} links ${link}, not in the package`);
  assert.match(readFileSync(path.join(dir, "dist/cjs/index.d.ts"), "utf8"), /^\/\/\/ <reference types="node"/);
  assert.deepEqual(Object.keys(main.optionalDependencies).sort(), PLATFORM_TARGETS.map((t) => `@vesk/detect-${t}`).sort());
  for (const target of PLATFORM_TARGETS) {
    const [os, cpu] = target.split("-");
    const pkg = manifest(`npm/${target}`);
    assert.equal(pkg.name, platformPackage(os, cpu));
    assert.equal(pkg.version, main.version, target);
    assert.equal(main.optionalDependencies[pkg.name], main.version, target);
    assert.deepEqual([pkg.os, pkg.cpu, pkg.license], [[os], [cpu], "MIT"], target);
    assert.equal(pkg.repository.directory, `clients/node/npm/${target}`);
    assert.deepEqual(pkg.files, [`bin/${binaryName(os)}`, "README.md", "LICENSE", "THIRD_PARTY_NOTICES"], target);
  }
});

test("a program is told by its header, for each system and processor", () => {
  const elf = (machine, bigEndian = false) => {
    const head = Buffer.alloc(64);
    head.write("\x7fELF\x02", 0, "latin1");
    head[5] = bigEndian ? 2 : 1;
    if (bigEndian) head.writeUInt16BE(machine, 18);
    else head.writeUInt16LE(machine, 18);
    return head;
  };
  const macho = (cpu) => {
    const head = Buffer.alloc(32);
    head.writeUInt32LE(0xfeedfacf, 0);
    head.writeUInt32LE(cpu, 4);
    return head;
  };
  const universal = (...cpus) => {
    const head = Buffer.alloc(8 + 20 * cpus.length);
    head.writeUInt32BE(0xcafebabe, 0);
    head.writeUInt32BE(cpus.length, 4);
    cpus.forEach((cpu, i) => head.writeUInt32BE(cpu, 8 + 20 * i));
    return head;
  };
  const pe = (machine) => {
    const head = Buffer.alloc(0x86);
    head.write("MZ", 0, "latin1");
    head.writeUInt32LE(0x80, 0x3c);
    head.write("PE\0\0", 0x80, "latin1");
    head.writeUInt16LE(machine, 0x84);
    return head;
  };
  const [x64, arm64] = [0x01000007, 0x0100000c];
  // [why, header, platform, arch, a program there]
  const cases = [
    ["an x86-64 ELF program on x86-64 Linux", elf(62), "linux", "x64", true],
    ["an arm64 ELF program on x86-64 Linux", elf(183), "linux", "x64", false],
    ["a big-endian ELF program of another machine", elf(62, true), "linux", "s390x", false],
    ["a script the kernel runs", Buffer.from("#!/bin/sh\n"), "linux", "x64", true],
    ["text the shell would run", Buffer.from("echo hi\n"), "linux", "x64", false],
    ["an empty file", Buffer.alloc(0), "linux", "x64", false],
    ["a Mach-O program on Linux", macho(x64), "linux", "x64", false],
    ["an x86-64 Mach-O program on an Intel Mac", macho(x64), "darwin", "x64", true],
    ["an arm64 Mach-O program on an Intel Mac", macho(arm64), "darwin", "x64", false],
    ["an x86-64 Mach-O program under Rosetta", macho(x64), "darwin", "arm64", true],
    ["a universal program with an arm64 slice", universal(x64, arm64), "darwin", "arm64", true],
    ["a universal program without an x86-64 slice", universal(arm64), "darwin", "x64", false],
    ["an ELF program on macOS", elf(62), "darwin", "x64", false],
    ["an x64 PE program on Windows", pe(0x8664), "win32", "x64", true],
    ["an arm64 PE program on x64 Windows", pe(0xaa64), "win32", "x64", false],
    ["an MZ file without a PE header", Buffer.concat([Buffer.from("MZ"), Buffer.alloc(62)]), "win32", "x64", false],
    ["a script on Windows", Buffer.from("#!/bin/sh\n"), "win32", "x64", false],
  ];
  for (const [why, head, platform, arch, program] of cases)
    assert.equal(notAProgram(head, platform, arch) === undefined, program, why);
});
