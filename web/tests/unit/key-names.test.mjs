import test from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { keyName } from "../../src/lib/hotkey-rules.js";
import { createMessageRuntime } from "../../src/lib/message-runtime.js";

const LOCALES = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../../i18n/locales");
const CATALOGS = Object.fromEntries(
  fs.readdirSync(LOCALES).filter((f) => f.endsWith(".json")).map((f) => [f.slice(0, -5), JSON.parse(fs.readFileSync(path.join(LOCALES, f), "utf8"))]),
);

function namer(locale) {
  const problems = [];
  const rt = createMessageRuntime(CATALOGS, { locale: () => locale, console: { warn: (...a) => problems.push(a), error: (...a) => problems.push(a) } });
  const name = (code) => {
    const n = keyName(code);
    return typeof n === "string" ? n : rt.formatMessage(n.id, n.values);
  };
  return { name, problems };
}

// Every key a shortcut can hold that is named by a message.
const NAMED_KEYS = [
  "ControlLeft", "ControlRight", "ShiftLeft", "ShiftRight", "AltLeft", "AltRight", "MetaLeft", "MetaRight", "Space",
  "Enter", "NumpadEnter", "Tab", "Backspace", "Escape", "CapsLock", "Delete", "Insert", "Home", "End", "PageUp",
  "PageDown", "ContextMenu", "PrintScreen", "Numpad0", "Numpad9", "NumpadMultiply", "NumpadSubtract", "VirtualKey7",
];

test("a saved shortcut's keys show their names in English", () => {
  const { name, problems } = namer("en-US");
  const cases = [
    ["ShiftLeft", "Left Shift"], ["Home", "Home"], ["End", "End"], ["Enter", "Enter"], ["NumpadEnter", "Numpad Enter"],
    ["Tab", "Tab"], ["Escape", "Esc"], ["PageUp", "Page Up"], ["PageDown", "Page Down"], ["CapsLock", "Caps Lock"],
    ["ContextMenu", "Menu"], ["PrintScreen", "Print Screen"], ["Numpad7", "Numpad 7"], ["NumpadSubtract", "Numpad −"],
    ["VirtualKey7", "Key 7"], ["KeyA", "A"], ["F5", "F5"],
  ];
  for (const [code, text] of cases) assert.equal(name(code), text, code);
  assert.deepEqual(problems, []);
});

test("every named key has its own text in every language", () => {
  const unavailable = new Set(Object.values(CATALOGS).map((c) => c["i18n.messageUnavailable"]));
  for (const locale of Object.keys(CATALOGS)) {
    const { name, problems } = namer(locale);
    for (const code of NAMED_KEYS) assert.ok(!unavailable.has(name(code)), `${locale} ${code}: ${name(code)}`);
    assert.deepEqual(problems, [], locale);
  }
  assert.equal(namer("de-DE").name("Home"), "Pos1");
  assert.equal(namer("de-DE").name("Numpad7"), "Ziffernblock 7");
});
