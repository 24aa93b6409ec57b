import test from "node:test";
import assert from "node:assert/strict";
import { matchLocale, normalizePreference, browserLocale, LOCALES } from "../../src/lib/locales.js";

test("language tags select their supported locale", () => {
  const cases = [
    ["en-GB", "en-US"], ["zh-Hant-HK", "zh-TW"], ["zh-SG", "zh-CN"], ["pt-AO", "pt-PT"], ["no-NO", "nb-NO"],
    ["tl", "fil-PH"], ["de-AT", "de-DE"], ["es-MX", "es-ES"], ["fr-CA", "fr-FR"], ["no", "nb-NO"],
    ["zh-HK", "zh-TW"], ["zh", "zh-CN"], ["zh-Hans-TW", "zh-CN"], ["pt", "pt-BR"], ["pt-MZ", "pt-PT"],
    [" ja_JP ", "ja-JP"], ["EN-us", "en-US"], ["de-DE-u-co-phonebk", "de-DE"],
    ["nn-NO", null], ["tr", null], ["uk", null], ["", null], ["   ", null], ["not a tag!", null], [42, null],
  ];
  for (const [tag, want] of cases) assert.equal(matchLocale(tag), want, String(tag));
});

test("preferences normalise to the table's spelling or are invalid", () => {
  assert.equal(normalizePreference("system"), "system");
  assert.equal(normalizePreference("ZH-tw"), "zh-TW");
  assert.equal(normalizePreference("en"), null);
  assert.equal(normalizePreference("System"), null);
});

test("the browser locale is the first matching language, else en-US", () => {
  assert.equal(browserLocale(["nn-NO", "sv"], "fi"), "sv-SE");
  assert.equal(browserLocale(["nn-NO"], "tr"), "en-US");
  assert.equal(browserLocale([], "pt-AO"), "pt-PT");
});

test("the table holds 32 locales, Arabic right to left and every other left to right", () => {
  assert.equal(LOCALES.length, 32);
  assert.deepEqual(LOCALES.filter((l) => l.direction !== "ltr").map((l) => [l.tag, l.direction]), [["ar-SA", "rtl"]]);
});
