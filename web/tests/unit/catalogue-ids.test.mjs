import test from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const WEB = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const ROOT = path.resolve(WEB, "..");
const LOCALES = path.join(ROOT, "i18n/locales");
const english = JSON.parse(fs.readFileSync(path.join(LOCALES, "en-US.json"), "utf8"));

function files(dir, pattern, out = []) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, e.name);
    if (e.isDirectory()) files(full, pattern, out);
    else if (pattern.test(e.name)) out.push(full);
  }
  return out;
}

// A family is an id's first segment, or its first two for native ids ("native.voice_failure").
const familyOf = (id) => id.split(".").slice(0, id.startsWith("native.") ? 2 : 1).join(".");
const FAMILIES = new Set(Object.keys(english).map(familyOf));
const FILE_NAME = /\.(?:html|js|mjs|css|json|png|svg|woff2?|db|wav|txt|csv|zip|log)$/;

// The message ids a source names: every quoted literal of a catalogue family, except those a
// comparison reads ("=== id" tests an id it was handed, it asks for none) and file names. A literal
// or template that ends in "." or "_" is the head of ids built at run time. In native code only
// string literals outside comment lines count, and only native families build ids (the other
// dotted heads there are settings keys).
function namedIds(text, { native = false } = {}) {
  const ids = [];
  const prefixes = [];
  const code = native ? text.replace(/^\s*\/\/.*$/gm, "") : text;
  const literal = native
    ? /([=!]=\s*)?(")([a-z][A-Za-z0-9]*(?:\.[A-Za-z0-9_]+)+\.?)(")/g
    : /([=!]==?\s*)?(["'`])([a-z][A-Za-z0-9]*(?:\.[A-Za-z0-9_]+)+\.?)(\$\{|\2)/g;
  for (const [, compared, , value, end] of code.matchAll(literal)) {
    if (compared || FILE_NAME.test(value) || !FAMILIES.has(familyOf(value))) continue;
    if (end === "${" || value.endsWith(".") || value.endsWith("_")) {
      if (!native || value.startsWith("native.")) prefixes.push(value);
    } else ids.push(value);
  }
  return { ids, prefixes };
}

function missingIn(sources, options) {
  const missing = [];
  let seen = 0;
  for (const file of sources) {
    const { ids, prefixes } = namedIds(fs.readFileSync(file, "utf8"), options);
    seen += ids.length + prefixes.length;
    for (const id of ids) if (!Object.hasOwn(english, id)) missing.push(`${path.relative(ROOT, file)}: ${id}`);
    for (const prefix of prefixes)
      if (!Object.keys(english).some((id) => id.startsWith(prefix))) missing.push(`${path.relative(ROOT, file)}: ${prefix}…`);
  }
  return { missing, seen };
}

test("the scan finds ids in markup, descriptors, key-name tables and built ids, not in comparisons or file names", () => {
  const { ids, prefixes } = namedIds(`
    <span data-message-id="index.home"></span>
    formatMessage("app.retry"); const named = { Home: "keyNames.home" }; return { id: "shortcuts.duplicate" };
    t('navigation.help'); const zone = \`dictionary.zone.\${name}\`; let id = "native.voice_failure." + kind;
    if (key === "native.auth.accountchanged") {} <script src="index.js"></script> "history.db" "parlino.ui.state"`);
  assert.deepEqual(ids, ["index.home", "app.retry", "keyNames.home", "shortcuts.duplicate", "navigation.help"]);
  assert.deepEqual(prefixes, ["dictionary.zone.", "native.voice_failure."]);
  const native = namedIds(`
    // "native.app.only_in_a_comment"
    return LocalizedMessage("native.app.action_failed"); set_notice("capsuleNotice.hintBusy");
    std::string id = "native.voice_failure."; key = "onboarding.v1." + hex; open("history.db");`, { native: true });
  assert.deepEqual(native, { ids: ["native.app.action_failed", "capsuleNotice.hintBusy"], prefixes: ["native.voice_failure."] });
});

test("every message id a page or module names has an en-US text", () => {
  const pages = fs.readdirSync(WEB).filter((f) => f.endsWith(".html")).map((f) => path.join(WEB, f));
  const sources = [...files(path.join(WEB, "src"), /\.js$/), ...pages];
  // The scan holds every script a page loads and every page folder and kit module behind it.
  for (const page of pages)
    for (const [, ref] of fs.readFileSync(page, "utf8").matchAll(/<script type="module" src="([^"]+)"/g))
      assert.ok(sources.includes(path.resolve(WEB, ref)), `${path.basename(page)} loads ${ref}, which the scan misses`);
  for (const dir of ["kit", "pages/main/views", "pages/main/settings", ...fs.readdirSync(path.join(WEB, "src/pages")).map((p) => `pages/${p}`)])
    assert.ok(sources.some((f) => f.startsWith(path.join(WEB, "src", dir, path.sep))), `the scan misses src/${dir}`);
  const { missing, seen } = missingIn(sources);
  assert.ok(seen > 1000, `the scan found only ${seen} ids`);
  assert.deepEqual(missing, []);
});

test("every message id native code hands to the pages has an en-US text", () => {
  const { missing, seen } = missingIn(files(path.join(ROOT, "src"), /\.(?:cpp|h)$/), { native: true });
  assert.ok(seen > 100, `the scan found only ${seen} ids`);
  assert.deepEqual(missing, []);
});

test("every catalogue holds exactly the en-US ids", () => {
  const want = Object.keys(english);
  for (const file of fs.readdirSync(LOCALES).filter((f) => f.endsWith(".json"))) {
    const catalogue = JSON.parse(fs.readFileSync(path.join(LOCALES, file), "utf8"));
    assert.deepEqual(
      { missing: want.filter((id) => !Object.hasOwn(catalogue, id)), extra: Object.keys(catalogue).filter((id) => !Object.hasOwn(english, id)) },
      { missing: [], extra: [] },
      file,
    );
  }
});
