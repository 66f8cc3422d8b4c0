// Writes the ES module entry: a wrapper that re-exports the CommonJS build,
// so that a program that both imports and requires the package gets one
// VeskDetect class, not two.
import { mkdirSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const names = Object.keys(createRequire(import.meta.url)(join(root, "dist/cjs/index.js"))).sort();
const esm = join(root, "dist/esm");
mkdirSync(esm, { recursive: true });
writeFileSync(
  join(esm, "index.mjs"),
  `import cjs from "../cjs/index.js";\n\nexport const {\n${names.map((n) => `  ${n},`).join("\n")}\n} = cjs;\n`,
);
writeFileSync(join(esm, "index.d.mts"), `export * from "../cjs/index.js";\n`);
