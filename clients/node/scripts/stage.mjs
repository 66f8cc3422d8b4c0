// Lays out the vesk-detect package as it is published, in a folder of its
// own, for `npm pack DIR`: this folder's manifest without its development
// parts, plus the platform packages as optional dependencies (they cannot be
// dependencies of the development checkout, whose lock file would need them
// published first), the build, the licence, docs/protocol.md and the schema
// files, and the API report. Links of the README and of docs/protocol.md to
// files the package carries become links into the package; those to files it
// does not carry, links to the repository. Build first (npm run build).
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
// The repository's docs/protocol.md and schema/ sit at the package's top.
const schemas = readdirSync(path.join(repo, "schema")).filter((f) => f.endsWith(".schema.json"));
const shipped = new Map([
  ["clients/node", "."],
  ["clients/node/README.md", "README.md"],
  ["docs/protocol.md", "docs/protocol.md"],
  ["schema", "schema"],
  ["LICENSE", "LICENSE"],
  ...schemas.map((f) => [`schema/${f}`, `schema/${f}`]),
  ...readdirSync(path.join(root, "api")).map((f) => [`clients/node/api/${f}`, `api/${f}`]),
  ...readdirSync(path.join(root, "examples")).map((f) => [`clients/node/examples/${f}`, `examples/${f}`]),
]);
const site = String(manifest.repository?.url ?? "").replace(/^git\+/, "").replace(/\.git$/, "");

// `text` (the file at `from` in the repository, shipped at `to` in the
// package) with each relative link made to point at the package's copy of
// its target, or, for a target the package does not carry, at the
// repository's.
function relink(text, from, to) {
  return text.replace(/\]\(([^)\s#]+)(#[^)\s]*)?\)/g, (link, target, anchor = "") => {
    if (/^[a-z]+:/i.test(target)) return link;
    const inRepo = path.posix.normalize(path.posix.join(path.posix.dirname(from), target)).replace(/\/$/, "");
    const inPackage = shipped.get(inRepo);
    if (inPackage !== undefined) {
      const relative = path.posix.relative(path.posix.dirname(to), inPackage) || ".";
      return `](${relative}${anchor})`;
    }
    if (!site) fail(`${from} links to ${target}, which the package does not carry, and package.json names no repository`);
    return `](${site}/blob/main/${inRepo}${anchor})`;
  });
}

for (const [from, to] of [["clients/node/README.md", "README.md"], ["docs/protocol.md", "docs/protocol.md"]]) {
  mkdirSync(path.dirname(path.join(dest, to)), { recursive: true });
  writeFileSync(path.join(dest, to), relink(readFileSync(path.join(repo, from), "utf8"), from, to));
}
for (const file of schemas) copy(path.join(repo, "schema", file), path.join(dest, "schema", file));
copyLicence(dest);
console.log(`stage: ${path.relative(process.cwd(), dest) || "."}`);
