import test from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { IntlMessageFormat } from "intl-messageformat";
import { createMessageRuntime } from "../../src/lib/message-runtime.js";
import { createMessageDescriptor, escapeHtml } from "../../src/lib/descriptor.js";

function recorder() {
  const lines = [];
  return { lines, console: { warn: (...a) => lines.push(["warn", ...a]), error: (...a) => lines.push(["error", ...a]) } };
}

const CATALOGS = {
  "en-US": {
    "i18n.messageUnavailable": "Unable to display this message.",
    "t.plain": "Hello",
    "t.named": "Saved {name}",
    "t.count": "{count, plural, one {# change waiting} other {# changes waiting}}",
    "t.terms": "{count, plural, one {# term} other {# terms}}",
    "t.flag": "{on, select, true {On} other {Off}}",
    "t.apostrophe": "You''re signed out.",
    "t.nested": "Error: {error}",
    "t.onlyEnglish": "Only in English {count, plural, one {# item} other {# items}}",
  },
  "de-DE": {
    "i18n.messageUnavailable": "Diese Nachricht kann nicht angezeigt werden.",
    "t.plain": "Hallo",
    "t.named": "{name} gespeichert",
    "t.count": "{count, plural, one {# Änderung wartet} other {# Änderungen warten}}",
    "t.apostrophe": "Du bist abgemeldet.",
    "t.nested": "Fehler: {error}",
  },
  "pt-BR": { "t.terms": "{count, plural, =0 {nenhum termo} one {# termo} other {# termos}}" },
  "ar-SA": { "t.plain": "مرحبا" },
};

function runtime(locale = "en-US") {
  const r = recorder();
  let current = locale;
  const rt = createMessageRuntime(CATALOGS, { console: r.console, locale: () => current });
  return { rt, lines: r.lines, set: (l) => (current = l) };
}

test("formats in the current locale with its plural rules and numbers", () => {
  const { rt, set } = runtime("de-DE");
  assert.equal(rt.formatMessage("t.plain"), "Hallo");
  assert.equal(rt.formatMessage("t.count", { count: 1 }), "1 Änderung wartet");
  assert.equal(rt.formatMessage("t.count", { count: 1234 }), "1.234 Änderungen warten");
  set("pt-BR");
  assert.equal(rt.formatMessage("t.terms", { count: 0 }), "nenhum termo");
  assert.equal(rt.formatMessage("t.terms", { count: 1 }), "1 termo");
});

test("a missing translation shows en-US text in en-US rules and is reported once per locale and id", () => {
  const { rt, lines } = runtime("de-DE");
  assert.equal(rt.formatMessage("t.onlyEnglish", { count: 1000 }), "Only in English 1,000 items");
  rt.formatMessage("t.onlyEnglish", { count: 2 });
  const reports = lines.filter((l) => l[1] === "Interface message could not be formatted");
  assert.deepEqual(reports, [["warn", "Interface message could not be formatted", "de-DE:MISSING_TRANSLATION:t.onlyEnglish"]]);
});

test("a missing value falls back to en-US, and when that fails too the pattern shows verbatim", () => {
  const { rt, lines } = runtime("de-DE");
  assert.equal(rt.formatMessage("t.named", {}), "{name} gespeichert");
  assert.ok(lines.some((l) => l[2] === "de-DE:FORMAT_ERROR:t.named"));
  const en = runtime("en-US");
  assert.equal(en.rt.formatMessage("t.named", {}), "Saved {name}");
});

test("an unknown id logs once and shows the unavailable text", () => {
  const { rt, lines } = runtime("de-DE");
  assert.equal(rt.formatMessage("no.such"), "Diese Nachricht kann nicht angezeigt werden.");
  rt.formatMessage("no.such");
  assert.deepEqual(lines.filter((l) => l[0] === "error"), [["error", "Unknown interface message ID", "no.such"]]);
});

test("values: null shows nothing, booleans select, descriptors nest, a cycle is unavailable", () => {
  const { rt } = runtime("en-US");
  assert.equal(rt.formatMessage("t.named", { name: null }), "Saved ");
  assert.equal(rt.formatMessage("t.flag", { on: true }), "On");
  assert.equal(rt.formatMessage("t.flag", { on: false }), "Off");
  assert.equal(rt.formatMessage("t.flag", { on: "true" }), "On");
  const inner = createMessageDescriptor("t.named", { name: "notes" });
  assert.equal(rt.formatMessage("t.nested", { error: inner }), "Error: Saved notes");
  assert.equal(rt.formatMessage("t.nested", { error: { userMessage: inner } }), "Error: Saved notes");
  assert.equal(rt.formatMessage("t.nested", { error: { some: "object" } }), "Error: Unable to display this message.");
  const loop = { id: "t.nested", values: {} };
  loop.values.error = loop;
  assert.equal(rt.formatDescriptor(loop), "Error: Unable to display this message.");
});

test("two apostrophes are one", () => {
  assert.equal(runtime("en-US").rt.formatMessage("t.apostrophe"), "You're signed out.");
});

test("descriptors: creation, the text of null, and refusal of plain text", () => {
  assert.throws(() => createMessageDescriptor(""), { name: "TypeError", message: "A message ID is required" });
  const d = createMessageDescriptor("t.plain", { a: 1 });
  assert.ok(Object.isFrozen(d) && Object.isFrozen(d.values));
  const { rt } = runtime("en-US");
  assert.equal(rt.formatDescriptor(null), "");
  assert.throws(() => rt.formatDescriptor("user text"), { message: "Expected a message descriptor; keep user text separate" });
  assert.equal(escapeHtml(`<a href="x">'&'</a>`), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
});

test("in right-to-left text a value keeps its own direction; choices get their value unchanged", () => {
  const catalogs = {
    "en-US": { "i18n.messageUnavailable": "Unable to display this message.", "t.named": "Saved {name}", "t.mode": "{mode, select, raw {Raw {name}} other {Other}}" },
    "ar-SA": { "t.named": "تم حفظ {name}.", "t.mode": "{mode, select, raw {خام {name}} other {أخرى}}" },
  };
  let current = "ar-SA";
  const rt = createMessageRuntime(catalogs, { console: recorder().console, locale: () => current });
  assert.equal(rt.formatMessage("t.named", { name: "Hello, world!" }), "تم حفظ \u2068Hello, world!\u2069.");
  assert.equal(rt.formatMessage("t.mode", { mode: "raw", name: "Notes" }), "خام \u2068Notes\u2069");
  assert.equal(rt.formatMessage("t.named", { name: 3 }), "تم حفظ 3.", "numbers are formatted as they are");
  current = "en-US";
  assert.equal(rt.formatMessage("t.named", { name: "Hello, world!" }), "Saved Hello, world!", "left to right text is unchanged");
});

test("every catalogue text without arguments is shown as the formatter shows it", () => {
  const dir = path.resolve(import.meta.dirname, "../../../i18n/locales");
  for (const file of fs.readdirSync(dir).filter((f) => f.endsWith(".json"))) {
    const tag = file.slice(0, -5);
    const messages = JSON.parse(fs.readFileSync(path.join(dir, file), "utf8"));
    const catalogs = { "en-US": tag === "en-US" ? messages : { ...messages }, [tag]: messages };
    const rt = createMessageRuntime(catalogs, { console: recorder().console, locale: () => tag });
    for (const [id, pattern] of Object.entries(messages)) {
      if (typeof pattern !== "string" || pattern === "") continue;
      let formatted;
      try {
        formatted = new IntlMessageFormat(pattern, tag, undefined, { ignoreTag: true }).format();
      } catch {
        continue; // it needs values
      }
      assert.equal(rt.formatMessage(id), formatted, `${tag} ${id}`);
    }
  }
});
