// Copies into a package, before npm packs it, what it ships from elsewhere in
// the repository: the licence, and for the main package the protocol's
// description and JSON Schema files. A platform package must already hold
// its binary (scripts/prebuilt.mjs puts it there).
//   node scripts/pack-files.mjs                      (the main package)
//   node scripts/pack-files.mjs --platform NAME      (npm/NAME)
import { copyFileSync, existsSync, mkdirSync, readdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), "..");
const repo = path.join(root, "../..");
const at = process.argv.indexOf("--platform");
const platform = at >= 0 ? process.argv[at + 1] : undefined;
const dest = platform ? path.join(root, "npm", platform) : root;

function copy(from, to) {
  mkdirSync(path.dirname(to), { recursive: true });
  copyFileSync(from, to);
}

const licence = path.join(repo, "LICENSE");
if (existsSync(licence)) copy(licence, path.join(dest, "LICENSE"));
else console.warn(`pack-files: no ${licence}; the package goes without a LICENSE file`);

if (platform) {
  const name = platform.startsWith("win32-") ? "vesk-detect.exe" : "vesk-detect";
  if (!existsSync(path.join(dest, "bin", name))) {
    console.error(`pack-files: npm/${platform}/bin/${name} is missing; run scripts/prebuilt.mjs first`);
    process.exit(1);
  }
} else {
  copy(path.join(repo, "docs/protocol.md"), path.join(dest, "docs/protocol.md"));
  for (const file of readdirSync(path.join(repo, "schema")).filter((f) => f.endsWith(".schema.json")))
    copy(path.join(repo, "schema", file), path.join(dest, "schema", file));
}
