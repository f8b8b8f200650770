// Builds the web application into OUT/dist: the bundle (minified and plain), its manifest, the
// theme style sheet with its map, and the static files beside them; the unit tests into OUT/test.
// Usage: node build.mjs OUT PROTO... (OUT holds node_modules from `npm ci`).
import { cpSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { generate } from "./tools/gen-schema.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const [outArg, ...protos] = process.argv.slice(2);
if (!outArg || protos.length === 0) {
  console.error("usage: node build.mjs OUT PROTO...");
  process.exit(2);
}
const out = resolve(outArg);
const dist = join(out, "dist");
const esbuild = createRequire(join(out, "package.json"))("esbuild");

function writeIfChanged(path, text) {
  if (existsSync(path) && readFileSync(path, "utf8") === text) return;
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
}

// The schema module and the type check's configuration.
const schemaFile = join(out, "gen", "schema.gen.ts");
writeIfChanged(schemaFile, generate(protos.map((p) => [readFileSync(p, "utf8"), relative(join(here, ".."), resolve(p))])));
const modules = join(out, "node_modules");
writeIfChanged(join(out, "tsconfig.json"), JSON.stringify({
  extends: join(here, "tsconfig.json"),
  compilerOptions: {
    baseUrl: out,
    paths: { "@gen/schema": [schemaFile], "preact": [join(modules, "preact")], "preact/*": [join(modules, "preact", "*")] },
    typeRoots: [],
    types: [],
  },
  include: [join(here, "src"), schemaFile],
}, null, 2) + "\n");

const common = {
  absWorkingDir: out,
  bundle: true,
  alias: { "@gen/schema": schemaFile },
  nodePaths: [modules],
  jsx: "automatic",
  jsxImportSource: "preact",
  target: "es2020",
  logLevel: "warning",
  define: { "process.env.NODE_ENV": '"production"' },
};

rmSync(dist, { recursive: true, force: true });
mkdirSync(dist, { recursive: true });
const entry = join(here, "src", "main.tsx");
const started = Date.now();
const min = await esbuild.build({ ...common, entryPoints: [entry], outfile: join(dist, "app_bundle.js"),
  format: "iife", minify: true, metafile: true, legalComments: "none" });
await esbuild.build({ ...common, entryPoints: [entry], outfile: join(dist, "app_bundle-bundle.js"), format: "iife" });
// The manifest: every source file compiled into the bundle, named from the project's folder.
const inputs = Object.keys(min.metafile.inputs).map((p) => {
  const abs = resolve(out, p);
  return abs.startsWith(out + "/") ? relative(out, abs) : relative(here, abs);
}).sort();
writeFileSync(join(dist, "app_bundle.MF"), inputs.join("\n") + "\n");
await esbuild.build({ absWorkingDir: out, entryPoints: [join(here, "styles", "material-theme.css")],
  outfile: join(dist, "material-theme.css"), bundle: true, minify: true, sourcemap: "external", logLevel: "warning" });
// The map is named by the sheet's last line, as browsers expect.
writeFileSync(join(dist, "material-theme.css"),
  readFileSync(join(dist, "material-theme.css"), "utf8").trimEnd() + "\n/*# sourceMappingURL=material-theme.css.map */\n");
for (const name of readdirSync(join(here, "static"))) {
  if (name === "fonts.css") continue; // a built-in tree of its own
  cpSync(join(here, "static", name), join(dist, name), { recursive: true });
}
const bundled = Date.now() - started;

// The unit tests, bundled with the modules they test, for `node --test`.
const tests = readdirSync(join(here, "test")).filter((n) => n.endsWith(".test.ts"));
rmSync(join(out, "test"), { recursive: true, force: true });
await esbuild.build({ ...common, entryPoints: tests.map((n) => join(here, "test", n)), outdir: join(out, "test"),
  outExtension: { ".js": ".mjs" }, format: "esm", platform: "node", target: "node18" });
console.log(`kavetui: bundle ${readFileSync(join(dist, "app_bundle.js")).length} bytes in ${bundled} ms`);
