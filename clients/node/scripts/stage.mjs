// Lays out the vesk-detect package as it is published, in a folder of its
// own, for `npm pack DIR`: this folder's manifest without its development
// parts, plus the platform packages as optional dependencies (they cannot be
// dependencies of the development checkout, whose lock file would need them
// published first), the build, the licence, docs/protocol.md and the schema
// files, and the API report. The README's links into the repository become
// links into the package. Build first (npm run build).
//   node scripts/stage.mjs [DIR]                 (default: staged/vesk-detect)
//   node scripts/stage.mjs --platform NAME       (npm/NAME: its licence and the
//                                                third-party notices; checks its binary)
import { copyFileSync, cpSync, existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), "..");
const repo = path.join(root, "../..");
const licence = path.join(repo, "LICENSE");
const notices = path.join(repo, "THIRD_PARTY_NOTICES");

function copy(from, to) {
  mkdirSync(path.dirname(to), { recursive: true });
  copyFileSync(from, to);
}

function copyLicence(dest) {
  if (existsSync(licence)) copy(licence, path.join(dest, "LICENSE"));
  else console.warn(`stage: no ${licence}; the package goes without a LICENSE file`);
}

function fail(message) {
  console.error(`stage: ${message}`);
  process.exit(1);
}

const at = process.argv.indexOf("--platform");
if (at >= 0) {
  const platform = process.argv[at + 1];
  const dest = path.join(root, "npm", platform ?? "");
  if (!platform || !existsSync(path.join(dest, "package.json"))) fail(`no platform package ${platform}`);
  const name = platform.startsWith("win32-") ? "vesk-detect.exe" : "vesk-detect";
  if (!existsSync(path.join(dest, "bin", name))) fail(`npm/${platform}/bin/${name} is missing; run scripts/prebuilt.mjs first`);
  copyLicence(dest);
  // The helper carries code under these licences: their notices ship with it.
  if (!existsSync(notices)) fail(`no ${notices}: the helper cannot ship without its notices`);
  copy(notices, path.join(dest, "THIRD_PARTY_NOTICES"));
  process.exit(0);
}

const dest = path.resolve(process.argv[2] ?? path.join(root, "staged/vesk-detect"));
if (!existsSync(path.join(root, "dist/cjs/index.js")) || !existsSync(path.join(root, "dist/esm/index.mjs")))
  fail("no build in dist/; run npm run build first");
const manifest = JSON.parse(readFileSync(path.join(root, "package.json"), "utf8"));
const { PLATFORM_TARGETS, platformPackage } = await import(pathToFileURL(path.join(root, "dist/cjs/binary.js"))).then((m) => m.default);
const published = {};
for (const [key, value] of Object.entries(manifest)) {
  if (["private", "scripts", "devDependencies"].includes(key)) continue;
  published[key] = value;
  if (key === "engines")
    published.optionalDependencies = Object.fromEntries(
      PLATFORM_TARGETS.map((t) => [platformPackage(...t.split("-")), manifest.version]),
    );
}

rmSync(dest, { recursive: true, force: true });
mkdirSync(dest, { recursive: true });
writeFileSync(path.join(dest, "package.json"), `${JSON.stringify(published, null, 2)}\n`);
for (const dir of ["dist", "examples", "api"]) cpSync(path.join(root, dir), path.join(dest, dir), { recursive: true });
// The repository's docs/ and schema/ sit at the package's top.
const readme = readFileSync(path.join(root, "README.md"), "utf8").replaceAll("](../../docs/", "](docs/").replaceAll("](../../schema)", "](schema/)");
const outside = readme.match(/\]\(\.\.\/[^)]*\)/);
if (outside) fail(`README.md links outside the package: ${outside[0]}`);
writeFileSync(path.join(dest, "README.md"), readme);
copy(path.join(repo, "docs/protocol.md"), path.join(dest, "docs/protocol.md"));
for (const file of readdirSync(path.join(repo, "schema")).filter((f) => f.endsWith(".schema.json")))
  copy(path.join(repo, "schema", file), path.join(dest, "schema", file));
copyLicence(dest);
console.log(`stage: ${path.relative(process.cwd(), dest) || "."}`);
