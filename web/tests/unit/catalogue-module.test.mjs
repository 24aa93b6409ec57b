import test from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { catalogueIndex } from "../../build.mjs";

const LOCALES_DIR = path.resolve(import.meta.dirname, "../../../i18n/locales");

// The index module as a page loads it, with the catalogues it placed by tag.
async function loadIndex(dir) {
  const placed = new Map();
  const { contents } = catalogueIndex(dir, (tag, text) => {
    placed.set(tag, text);
    return `/catalogues/${tag}.json`;
  });
  const index = await import(`data:text/javascript;base64,${Buffer.from(contents).toString("base64")}`);
  return { index, placed };
}

test("the index holds the en-US catalogue and the URL of every other, each served as its file", async () => {
  const { index, placed } = await loadIndex(LOCALES_DIR);
  const read = (tag) => JSON.parse(fs.readFileSync(path.join(LOCALES_DIR, `${tag}.json`), "utf8"));
  const others = fs.readdirSync(LOCALES_DIR).filter((f) => f.endsWith(".json") && f !== "en-US.json").map((f) => f.slice(0, -5)).sort();
  assert.deepEqual(JSON.parse(index.fallbackText), read("en-US"));
  assert.deepEqual(Object.keys(index.urls).sort(), others);
  assert.deepEqual([...placed.keys()].sort(), others);
  for (const tag of others) {
    assert.equal(index.urls[tag], `/catalogues/${tag}.json`);
    assert.deepEqual(JSON.parse(placed.get(tag)), read(tag), tag);
  }
});

test("catalogue texts survive the index whatever they hold", async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "catalogues-"));
  try {
    // Texts that need escaping in a script: quotes, backslashes, line breaks, a script end.
    const texts = { "a.quote": 'say "hi"', "a.slash": "C:\\path\\n", "a.lines": "one\ntwo\u2028three", "a.tag": "</script>" };
    fs.writeFileSync(path.join(dir, "en-US.json"), JSON.stringify(texts, null, 2));
    fs.writeFileSync(path.join(dir, "de-DE.json"), "{ \"a.quote\": \"sag \\\"hallo\\\"\" }\n");
    const { index, placed } = await loadIndex(dir);
    assert.deepEqual(JSON.parse(index.fallbackText), texts);
    assert.deepEqual(JSON.parse(placed.get("de-DE")), { "a.quote": 'sag "hallo"' });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
