// Bundles the web client into one folder that the shell compiles in:
//   node build.mjs --out DIR --modules NODE_MODULES_DIR [--stamp FILE]
// public/ is copied as it is; src/main.js becomes assets/app.js and the CSS it
// imports assets/app.css. Names carry no hashes: the server's tests ask for them.
// The terminal fonts go to fonts/ with their licences and fonts/fonts.css.
import { copyFileSync, cpSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";
import { bundledFonts, bundledSubsets, bundledWeights } from "./src/bundled_fonts.js";

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
function option(name) {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : undefined;
}
const out = resolve(option("--out") ?? join(here, "dist"));
const modules = resolve(option("--modules") ?? join(here, "node_modules"));
const stamp = option("--stamp");

// esbuild comes from the modules folder the build installed, wherever it is.
const require = createRequire(join(modules, "noop.js"));
const esbuild = require("esbuild");

rmSync(out, { recursive: true, force: true });
mkdirSync(join(out, "assets"), { recursive: true });
cpSync(join(here, "public"), out, { recursive: true });

function copyFonts() {
  const rules = [];
  for (const font of bundledFonts) {
    const dir = join(modules, font.package);
    const ranges = JSON.parse(readFileSync(join(dir, "unicode.json"), "utf8"));
    copyFileSync(join(dir, "LICENSE"), join(out, "fonts", `${font.file}-LICENSE.txt`));
    for (const subset of bundledSubsets) {
      if (!ranges[subset]) throw new Error(`${font.package} has no ${subset} subset`);
      for (const weight of bundledWeights) {
        const name = `${font.file}-${subset}-${weight}-normal.woff2`;
        copyFileSync(join(dir, "files", name), join(out, "fonts", name));
        rules.push(`@font-face {
  font-family: "${font.family}";
  font-style: normal;
  font-weight: ${weight};
  font-display: swap;
  src: url("/fonts/${name}") format("woff2");
  unicode-range: ${ranges[subset]};
}`);
      }
    }
  }
  writeFileSync(join(out, "fonts", "fonts.css"), rules.join("\n") + "\n");
}
copyFonts();

const result = await esbuild.build({
  entryPoints: { app: join(here, "src/main.js") },
  outdir: join(out, "assets"),
  bundle: true,
  minify: true,
  format: "esm",
  target: ["es2022", "chrome110", "safari16"],
  nodePaths: [modules],
  legalComments: "eof",
  metafile: true,
  logLevel: "warning",
});
if (result.errors.length) process.exit(1);
if (stamp) writeFileSync(stamp, "");
