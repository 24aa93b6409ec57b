import test from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const WEB = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const english = JSON.parse(fs.readFileSync(path.join(WEB, "../i18n/locales/en-US.json"), "utf8"));

function files(dir, out = []) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, e.name);
    if (e.isDirectory()) files(full, out);
    else if (/\.(js|html)$/.test(e.name)) out.push(full);
  }
  return out;
}

// Ids named in markup attributes and in literal descriptor, format and icon-label calls.
const PATTERNS = [
  /data-message-(?:id|title|placeholder|aria-label|aria-description|aria-valuetext|alt|data-tooltip)="([A-Za-z0-9_.]+)"/g,
  /(?:createMessageDescriptor|formatMessage)\(\s*"([A-Za-z0-9_.]+)"/g,
  /errorDescriptor\([^,]+,\s*"([A-Za-z0-9_.]+)"/g,
  /\["[a-z_]+",\s*"((?:authUi|native)\.[A-Za-z_.]+)"\]/g,
];

test("every message id a page or module names has an en-US text", () => {
  const sources = [...files(path.join(WEB, "src")), ...fs.readdirSync(WEB).filter((f) => f.endsWith(".html")).map((f) => path.join(WEB, f))];
  const missing = [];
  let seen = 0;
  for (const file of sources) {
    const text = fs.readFileSync(file, "utf8");
    for (const re of PATTERNS) {
      for (const m of text.matchAll(re)) {
        seen += 1;
        if (!Object.hasOwn(english, m[1])) missing.push(`${path.relative(WEB, file)}: ${m[1]}`);
      }
    }
  }
  assert.ok(seen > 0, "the scan found no ids at all");
  assert.deepEqual(missing, []);
});
