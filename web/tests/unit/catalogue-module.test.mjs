import test from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { catalogueModule } from "../../build.mjs";

const LOCALES_DIR = path.resolve(import.meta.dirname, "../../../i18n/locales");

const moduleUrl = (dir) => `data:text/javascript;base64,${Buffer.from(catalogueModule(dir).contents).toString("base64")}`;
const load = async (url) => (await import(url)).default;

// Counts the JSON texts parsed while `run` runs.
async function parses(run) {
  const parse = JSON.parse;
  let count = 0;
  JSON.parse = (...args) => {
    count += 1;
    return parse(...args);
  };
  try {
    await run();
  } finally {
    JSON.parse = parse;
  }
  return count;
}

test("every catalogue reads back as its file, parsed once on first use", async () => {
  const catalogs = await load(moduleUrl(LOCALES_DIR));
  const tags = fs.readdirSync(LOCALES_DIR).filter((f) => f.endsWith(".json")).map((f) => f.slice(0, -5)).sort();
  assert.deepEqual(Object.keys(catalogs).sort(), tags);
  for (const tag of tags) {
    const file = JSON.parse(fs.readFileSync(path.join(LOCALES_DIR, `${tag}.json`), "utf8"));
    let first;
    assert.equal(await parses(() => (first = catalogs[tag])), 1, tag);
    assert.deepEqual(first, file, tag);
    assert.equal(await parses(() => assert.equal(catalogs[tag], first)), 0, tag);
  }
  assert.equal(catalogs["xx-XX"], undefined);
});

test("loading the module parses no catalogue", async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "catalogues-"));
  try {
    // Texts that need escaping in a script survive: quotes, backslashes, line breaks, a script end.
    const texts = { "a.quote": 'say "hi"', "a.slash": "C:\\path\\n", "a.lines": "one\ntwo\u2028three", "a.tag": "</script>" };
    fs.writeFileSync(path.join(dir, "en-US.json"), JSON.stringify(texts, null, 2));
    fs.writeFileSync(path.join(dir, "de-DE.json"), "{ \"a.quote\": \"sag \\\"hallo\\\"\" }\n");
    const url = moduleUrl(dir);
    let catalogs;
    assert.equal(await parses(async () => (catalogs = await load(url))), 0);
    assert.deepEqual(catalogs["en-US"], texts);
    assert.deepEqual(catalogs["de-DE"], { "a.quote": 'sag "hallo"' });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
