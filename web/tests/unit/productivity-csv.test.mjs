// Snippet import and export: the CSV and JSON reading, the row checks, the batches and the
// export text.
import test from "node:test";
import assert from "node:assert/strict";
import { ImportFormatError, checkImportRows, exportCsv, exportFileName, importBatches, parseImportText } from "../../src/pages/main/productivity/csv.js";

test("CSV and JSON texts read into rows, and malformed ones are refused", () => {
  const cases = [
    ["quotes, doubled quotes, CR LF, CR and LF", '\uFEFFTrigger , REPLACEMENT\r\n"a,b","say ""hi"""\rx,"line\nbreak"\n', [{ trigger: "a,b", replacement: 'say "hi"' }, { trigger: "x", replacement: "line\nbreak" }]],
    ["blank rows dropped, short rows keep their cells", "trigger,text\n , \n\nk\n", [{ trigger: "k" }]],
    ["enabled is true unless false", "trigger,expansion,enabled\na,b,FALSE\nc,d,no\n", [{ trigger: "a", expansion: "b", enabled: false }, { trigger: "c", expansion: "d", enabled: true }]],
    ["a JSON array", '  [{"name":"n","text":"t"}]', [{ name: "n", text: "t" }]],
  ];
  for (const [name, text, rows] of cases) assert.deepEqual(parseImportText(text), rows, name);
  const bad = ['trigger,replacement\n"open', 'trigger,replacement\nx"y",z', 'trigger,replacement\n"a"b,c', "trigger,title\na,b", "", '{"trigger":"a"}', "[1,"];
  for (const text of bad) assert.throws(() => parseImportText(text), ImportFormatError, JSON.stringify(text));
});

test("row checks skip what cannot be a snippet and keep the first of a repeated trigger", () => {
  const rows = [
    { trigger: " Hello ", replacement: "  kept as typed ", title: " T " },
    { trigger: "hello", replacement: "x" },
    { trigger: "HELLO ", replacement: "x" },
    { trigger: "Ünï", replacement: "x", enabled: " True " },
    { trigger: "ünï", replacement: "x" },
    { name: "by-name", expansion: "e", enabled: null },
    ["array"],
    { trigger: 1, replacement: "x" },
    { trigger: "t1", replacement: "x", title: 5 },
    { trigger: "a\u0085b", replacement: "x" },
    { trigger: "t2", replacement: "" },
    { trigger: "t3", replacement: "a\u0000" },
    { trigger: "t4", replacement: "x", enabled: "yes" },
    { trigger: "x".repeat(129), replacement: "x" },
    { trigger: "t5", replacement: "x".repeat(20001) },
    { trigger: "taken", replacement: "x" },
  ];
  const { valid, skipped } = checkImportRows(rows, [{ trigger: "TAKEN" }]);
  assert.deepEqual(valid, [
    { trigger: "Hello", replacement: "  kept as typed ", title: "T", enabled: true },
    { trigger: "Ünï", replacement: "x", title: "", enabled: true },
    { trigger: "ünï", replacement: "x", title: "", enabled: true },
    { trigger: "by-name", replacement: "e", title: "", enabled: true },
  ]);
  assert.equal(skipped, rows.length - 4);
});

test("batches hold at most 50 rows and stay under the byte estimate unless a row stands alone", () => {
  const small = Array.from({ length: 120 }, (_, i) => ({ trigger: `t${i}`, replacement: "r" }));
  assert.deepEqual(importBatches(small).map((b) => b.length), [50, 50, 20]);
  const big = (n) => ({ trigger: "t", replacement: "x".repeat(n) });
  // Each costs its JSON length plus 160: 256 + 2 × (400,000 + 200) fits under 921,600, a third does not.
  const three = [big(400000), big(400000), big(400000)];
  assert.deepEqual(importBatches(three).map((b) => b.length), [2, 1]);
  assert.deepEqual(importBatches([big(1000000), big(1)]).map((b) => b.length), [1, 1]);
});

test("the export quotes every field, doubles inner quotes and joins rows with CR LF", () => {
  const text = exportCsv([{ trigger: 'say "hi"', replacement: "a,b\nc" }, { title: "T", trigger: "=SUM(A1)", replacement: "r", enabled: false }]);
  assert.equal(text, '"title","trigger","replacement","enabled"\r\n"","say ""hi""","a,b\nc","true"\r\n"T","=SUM(A1)","r","false"');
  assert.equal(exportFileName(new Date(2026, 0, 5)), "parlino-snippets-2026-01-05.csv");
});
