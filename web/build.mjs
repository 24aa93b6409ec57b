// Builds the web tree into a directory of static files with content-hashed asset names:
//   node build.mjs --out <dir> [--cache <dir>] [--fixtures]
//   node build.mjs --cache <dir> --fonts-only    (cuts the font faces into the cache, nothing else)
// Pages (*.html at the root, and tests/fixtures/*.html with --fixtures) name their scripts,
// style sheets and images by source path; the build rewrites every such reference to
// "/assets/<name>-<hash>.<ext>". Each module of src/kit/ and each module at the top of a page's
// folder src/pages/<page>/ becomes one file, imported by the others under its hashed name; a
// page's subfolders, src/lib/ and npm packages are bundled into their importer.
import { createHash } from "node:crypto";
import { execFile } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";
import { promisify } from "node:util";

const ROOT = path.dirname(fileURLToPath(import.meta.url));
// Debian's esbuild keeps its Node API beside the system's Node modules.
const ESBUILD_API = "/usr/lib/x86_64-linux-gnu/nodejs/esbuild/lib/main.js";
if (fs.existsSync(ESBUILD_API)) process.env.ESBUILD_BINARY_PATH ??= "/usr/bin/esbuild";
const { build: esbuild } = createRequire(import.meta.url)(fs.existsSync(ESBUILD_API) ? ESBUILD_API : "esbuild");
const LOCALES_DIR = path.resolve(ROOT, "../i18n/locales");

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : fallback;
}
const OUT = path.resolve(option("--out", path.join(ROOT, "dist")));
const CACHE = path.resolve(option("--cache", `${OUT}.cache`));
const FIXTURES = process.argv.includes("--fixtures");
const FONTS_ONLY = process.argv.includes("--fonts-only");

// 8 characters of URL-safe Base64 over the content's SHA-256.
export const contentHash = (bytes) => createHash("sha256").update(bytes).digest("base64url").slice(0, 8);

const outputs = new Map(); // URL path -> bytes
const emit = (urlPath, bytes) => outputs.set(urlPath, Buffer.isBuffer(bytes) ? bytes : Buffer.from(bytes));
const hashedPath = (base, ext, bytes) => `/assets/${base}-${contentHash(bytes)}${ext}`;

// ---- fonts, cut from the Debian packages at build time

import { LOCALES } from "./src/lib/locales.js";

const execFileAsync = promisify(execFile);
const PYTHON = fs.existsSync("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
const LATIN = "U+0000-00FF,U+0131,U+0152-0153,U+02BB-02BC,U+02C6,U+02DA,U+02DC,U+0304,U+0308,U+0329,U+2000-206F,U+20AC,U+2122,U+2191,U+2193,U+2212,U+2215,U+FEFF,U+FFFD";
export const LATIN_EXT =
  "U+0100-02BA,U+02BD-02C5,U+02C7-02CC,U+02CE-02D7,U+02DD-02FF,U+0304,U+0308,U+0329,U+1D00-1DBF,U+1E00-1E9F,U+1EF2-1EFF,U+2020,U+20A0-20AB,U+20AD-20C0,U+2113,U+2C60-2C7F,U+A720-A7FF";
// What the Chinese face is declared for: CJK, kana, Hangul and the full-width forms.
const CJK = "U+2E80-9FFF,U+AC00-D7AF,U+F900-FAFF,U+FE30-FE4F,U+FF00-FFEF,U+20000-2FFFF";
const inRanges = (ranges, c) =>
  ranges.split(",").some((r) => {
    const [from, to = from] = r.slice(2).split("-").map((h) => parseInt(h, 16));
    return c.codePointAt(0) >= from && c.codePointAt(0) <= to;
  });
// The characters of the languages' own names that the Chinese face draws, as the language selects of
// every page show them: they have a face of their own, so that the whole one loads only for more.
const LANGUAGE_NAMES_CJK = [...new Set(LOCALES.flatMap((l) => [...l.nativeName]))]
  .filter((c) => inRanges(CJK, c))
  .map((c) => c.codePointAt(0))
  .sort((a, b) => a - b)
  .map((u) => `U+${u.toString(16).toUpperCase()}`)
  .join(",");
const CJK_FEATURES = "--layout-features-=locl,vert,vrt2,jp78,jp83,jp90,nlck,trad,expt,hojo";
const FONTS = {
  // The face every page's text starts with: its pages announce it up front (`preload`), so that
  // their first layout has it rather than laying out in fallback faces and again when it arrives.
  "parlino-sans-latin": {
    source: "/usr/share/fonts/truetype/inter-vf/Inter.var.ttf",
    args: [`--unicodes=${LATIN}`],
    family: "Parlino Sans",
    preload: true,
  },
  "parlino-sans-latin-ext": {
    source: "/usr/share/fonts/truetype/inter-vf/Inter.var.ttf",
    args: [`--unicodes=${LATIN_EXT}`],
    family: "Parlino Sans",
  },
  "JetBrainsMono-Regular": {
    source: "/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Regular.ttf",
    args: ["--unicodes=*"],
  },
  // Thai and Devanagari for the Thai and Hindi interfaces (and their names in the language selects).
  "parlino-sans-thai": { source: "/usr/share/fonts/truetype/noto/NotoSansThai-Regular.ttf", args: ["--unicodes=*"], family: "Parlino Sans" },
  "parlino-sans-devanagari": { source: "/usr/share/fonts/truetype/noto/NotoSansDevanagari-Regular.ttf", args: ["--unicodes=*"], family: "Parlino Sans" },
  NotoSansSC: {
    source: "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    args: ["--font-number=2", "--unicodes=*", CJK_FEATURES],
    family: "Noto Sans SC",
  },
  "NotoSansSC-language-names": {
    source: "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    args: ["--font-number=2", `--unicodes=${LANGUAGE_NAMES_CJK}`, CJK_FEATURES],
    family: "Noto Sans SC",
  },
};

function fontFile(name) {
  const spec = FONTS[name];
  const stat = fs.statSync(spec.source);
  const key = createHash("sha256")
    .update(JSON.stringify([spec, stat.size, stat.mtimeMs, CUT_FONT]))
    .digest("hex")
    .slice(0, 16);
  return path.join(CACHE, "fonts", `${name}-${key}.woff2`);
}

// Cuts every face missing from the cache, all at once: each in one pass that subsets, renames the
// family and compresses once (compressing a large face takes longer than cutting it).
const CUT_FONT = `
import sys
from fontTools import subset
source, output, family, *args = sys.argv[1:]
options = subset.Options()
rest = options.parse_opts(args + ["--flavor=woff2"], ignore_unknown=["unicodes"])
font = subset.load_font(source, options, dontLoadGlyphNames=not options.glyph_names)
unicodes = []
for arg in rest:
    value = arg.removeprefix("--unicodes=")
    if value == "*":
        unicodes.extend(u for t in font["cmap"].tables if t.isUnicode() for u in t.cmap)
    else:
        unicodes.extend(subset.parse_unicodes(value))
subsetter = subset.Subsetter(options=options)
subsetter.populate(unicodes=unicodes)
subsetter.subset(font)
if family:
    for rec in font["name"].names:
        if rec.nameID in (1, 4, 16, 21):
            rec.string = family
        elif rec.nameID == 6:
            rec.string = family.replace(" ", "")
subset.save_font(font, output, options)
`;

export async function cutFonts() {
  await Promise.all(
    Object.entries(FONTS).map(async ([name, spec]) => {
      const target = fontFile(name);
      if (fs.existsSync(target)) return;
      fs.mkdirSync(path.dirname(target), { recursive: true });
      const tmp = `${target}.${process.pid}.tmp`;
      const args = spec.args.some((a) => a.startsWith("--layout-features")) ? spec.args : [...spec.args, "--layout-features=*"];
      await execFileAsync(PYTHON, ["-c", CUT_FONT, spec.source, tmp, spec.family ?? "", ...args]);
      fs.renameSync(tmp, target);
    }),
  );
}

// ---- scripts

const modulePaths = new Map(); // absolute source -> URL path
const moduleImports = new Map(); // URL path -> the URL paths it imports statically
const bundledPackages = new Set();
const building = new Set();

// The module behind "parlino:catalogs": the en-US catalogue's JSON text, parsed on first use, and
// the URL of every other catalogue. `place(tag, text)` serves one catalogue's JSON text and returns
// its URL: a page reads only its own language's catalogue besides the en-US fallback.
export function catalogueIndex(dir, place, fallback = "en-US") {
  const files = fs.readdirSync(dir).filter((f) => f.endsWith(".json")).sort();
  const text = (f) => JSON.stringify(JSON.parse(fs.readFileSync(path.join(dir, f), "utf8")));
  const urls = {};
  for (const f of files) if (f !== `${fallback}.json`) urls[f.slice(0, -5)] = place(f.slice(0, -5), text(f));
  const contents = `export const fallbackText = ${JSON.stringify(text(`${fallback}.json`))};
export const urls = ${JSON.stringify(urls)};`;
  return { contents, files: files.map((f) => path.join(dir, f)) };
}

const catalogsPlugin = {
  name: "catalogs",
  setup(b) {
    b.onResolve({ filter: /^parlino:catalogs$/ }, () => ({ path: "catalogs", namespace: "parlino-catalogs" }));
    b.onLoad({ filter: /.*/, namespace: "parlino-catalogs" }, () => {
      const { contents, files } = catalogueIndex(LOCALES_DIR, (tag, text) => {
        const url = hashedPath(`catalog-${tag}`, ".json", text);
        emit(url, text);
        return url;
      });
      return { contents, loader: "js", watchFiles: files };
    });
  },
};

// A module of its own: every module of src/kit/ (the bridge's parts included), the modules at the
// top of a page's folder src/pages/<page>/, and the fixtures' scripts. A page's subfolders (views,
// settings tabs) and src/lib/ are bundled into their importer.
function isOwnModule(file) {
  if (!file.endsWith(".js")) return false;
  const [top, ...rest] = path.relative(path.join(ROOT, "src"), file).split(path.sep);
  if (top === "kit") return true;
  if (top === "pages") return rest.length === 2;
  return path.dirname(file) === path.join(ROOT, "tests", "fixtures");
}

async function buildModule(file) {
  if (modulePaths.has(file)) return modulePaths.get(file);
  if (building.has(file)) throw new Error(`import cycle through ${path.relative(ROOT, file)}`);
  building.add(file);
  const deps = new Map();
  const ownModules = {
    name: "own-modules",
    setup(b) {
      b.onResolve({ filter: /^\.\.?\// }, (args) => {
        const target = path.resolve(args.resolveDir, args.path);
        if (target === file || !isOwnModule(target)) return undefined;
        const placeholder = `__parlino_module_${deps.size}__`;
        deps.set(placeholder, { target, later: args.kind === "dynamic-import" });
        return { path: placeholder, external: true };
      });
    },
  };
  const result = await esbuild({
    entryPoints: [file],
    bundle: true,
    format: "esm",
    target: ["es2022"],
    write: false,
    minify: true,
    legalComments: "none",
    charset: "utf8",
    plugins: [catalogsPlugin, ownModules],
    logLevel: "silent",
    metafile: true,
  });
  for (const input of Object.keys(result.metafile.inputs)) {
    const m = /node_modules\/((?:@[^/]+\/)?[^/]+)\//.exec(input);
    if (m) bundledPackages.add(m[1]);
  }
  let text = result.outputFiles[0].text;
  const imports = [];
  for (const [placeholder, { target, later }] of deps) {
    const depUrl = await buildModule(target);
    if (!later) imports.push(depUrl);
    text = text.replaceAll(placeholder, depUrl);
  }
  const url = hashedPath(path.basename(file, ".js"), ".js", text);
  emit(url, text);
  building.delete(file);
  modulePaths.set(file, url);
  moduleImports.set(url, imports);
  return url;
}

// ---- style sheets and their files

const filePaths = new Map();
function hashedFile(file, base) {
  if (filePaths.has(file)) return filePaths.get(file);
  const bytes = fs.readFileSync(file);
  const ext = path.extname(file);
  const url = hashedPath(base ?? path.basename(file, ext), ext, bytes);
  emit(url, bytes);
  filePaths.set(file, url);
  return url;
}

const sheetPaths = new Map();
const sheetPreloads = new Map(); // style sheet URL -> the URLs of the fonts its pages announce
async function buildSheet(file) {
  if (sheetPaths.has(file)) return sheetPaths.get(file);
  const preloads = new Set();
  const urls = {
    name: "urls",
    setup(b) {
      b.onResolve({ filter: /^font:/ }, (args) => {
        const name = args.path.slice(5);
        const url = hashedFile(fontFile(name), name);
        if (FONTS[name].preload) preloads.add(url);
        return { path: url, external: true };
      });
      b.onResolve({ filter: /\.(svg|png|webp|woff2)$/ }, (args) => {
        if (args.kind !== "url-token") return undefined;
        return { path: hashedFile(path.resolve(args.resolveDir, args.path)), external: true };
      });
    },
  };
  const result = await esbuild({
    entryPoints: [file],
    bundle: true,
    write: false,
    minify: true,
    charset: "utf8",
    plugins: [urls],
    logLevel: "silent",
    outdir: "/",
  });
  const text = result.outputFiles.find((f) => f.path.endsWith(".css")).text;
  const url = hashedPath(path.basename(file, ".css"), ".css", text);
  emit(url, text);
  sheetPaths.set(file, url);
  sheetPreloads.set(url, [...preloads]);
  return url;
}

// ---- pages

const REFERENCE = /\b(src|href)="([^"#?:]+\.(?:js|css|svg|png|webp))"/g;

async function buildPage(file, urlPath) {
  const html = fs.readFileSync(file, "utf8");
  const replacements = [];
  for (const m of html.matchAll(REFERENCE)) {
    const ref = m[2];
    const target = ref.startsWith("/") ? path.join(ROOT, ref) : path.resolve(path.dirname(file), ref);
    let url;
    if (path.basename(target) === "theme-bootstrap.js" && path.dirname(target) === ROOT) url = "/theme-bootstrap.js";
    else if (target.endsWith(".js")) url = await buildModule(target);
    else if (target.endsWith(".css")) url = await buildSheet(target);
    else url = hashedFile(target);
    replacements.push([m[0], `${m[1]}="${url}"`]);
  }
  let out = html;
  for (const [from, to] of replacements) out = out.replace(from, to);
  // Every module a page's scripts import statically, announced up front, so that the engine fetches
  // the whole graph at once instead of one import level after another. A module imported by
  // `import()` comes later, with its own graph, and is not announced.
  const graph = new Set();
  const visit = (url) => {
    for (const dep of moduleImports.get(url) ?? []) {
      if (graph.has(dep)) continue;
      graph.add(dep);
      visit(dep);
    }
  };
  for (const [, to] of replacements) {
    const url = /="([^"]+\.js)"$/.exec(to)?.[1];
    if (url) visit(url);
  }
  const fonts = new Set();
  for (const [, to] of replacements) {
    const url = /="([^"]+\.css)"$/.exec(to)?.[1];
    for (const font of sheetPreloads.get(url) ?? []) fonts.add(font);
  }
  const links = [
    ...[...fonts].map((url) => `<link rel="preload" href="${url}" as="font" type="font/woff2" crossorigin />`),
    ...[...graph].map((url) => `<link rel="modulepreload" href="${url}" />`),
  ];
  if (links.length > 0) out = out.replace("</head>", `  ${links.join("\n    ")}\n  </head>`);
  emit(urlPath, out);
}

function copyTree(dir, prefix) {
  if (!fs.existsSync(dir)) return;
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) copyTree(full, `${prefix}${entry.name}/`);
    else emit(`${prefix}${entry.name}`, fs.readFileSync(full));
  }
}

// The notice file names exactly what ships: the fonts and every npm package bundled into a script.
function notices() {
  const parts = [fs.readFileSync(path.join(ROOT, "notices", "header.md"), "utf8").trimEnd()];
  for (const name of [...bundledPackages].sort()) {
    const dir = path.join(ROOT, "node_modules", name);
    const pkg = JSON.parse(fs.readFileSync(path.join(dir, "package.json"), "utf8"));
    const licence = fs.readdirSync(dir).find((f) => /^licen[cs]e/i.test(f));
    parts.push(
      `## ${name} ${pkg.version}`,
      `Bundled into the interface language runtime (${pkg.homepage ?? pkg.repository?.url ?? "npm"}). Licence: ${pkg.license}.`,
      licence ? fs.readFileSync(path.join(dir, licence), "utf8").trimEnd() : "",
    );
  }
  return `${parts.join("\n\n")}\n`;
}

async function main() {
  await cutFonts();
  if (FONTS_ONLY) return;
  emit("/theme-bootstrap.js", fs.readFileSync(path.join(ROOT, "theme-bootstrap.js")));
  copyTree(path.join(ROOT, "public"), "/");
  for (const f of fs.readdirSync(ROOT).filter((f) => f.endsWith(".html")).sort()) {
    await buildPage(path.join(ROOT, f), `/${f}`);
  }
  if (FIXTURES) {
    const dir = path.join(ROOT, "tests", "fixtures");
    for (const f of fs.readdirSync(dir).filter((f) => f.endsWith(".html")).sort()) {
      await buildPage(path.join(dir, f), `/fixtures/${f}`);
    }
  }
  emit("/third-party-notices.txt", notices());
  // Written into a fresh directory that replaces the old one, so no stale file survives.
  const staging = `${OUT}.staging`;
  fs.rmSync(staging, { recursive: true, force: true });
  for (const [url, bytes] of outputs) {
    const target = path.join(staging, url);
    fs.mkdirSync(path.dirname(target), { recursive: true });
    fs.writeFileSync(target, bytes);
  }
  fs.rmSync(OUT, { recursive: true, force: true });
  fs.renameSync(staging, OUT);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  main().catch((e) => {
    console.error(e?.message ?? e);
    process.exit(1);
  });
}
