// Snippet import and export: the pasted or chosen text read as CSV or a JSON array, the row checks,
// the batches of the commit, and the CSV text of the export.

export const IMPORT_LIMIT_BYTES = 1048576;
export const BATCH_ROWS = 50;
export const BATCH_BYTES = 921600;
export const TRIGGER_LIMIT = 128;
export const TITLE_LIMIT = 128;
export const REPLACEMENT_LIMIT = 20000;

export class ImportFormatError extends Error {}

export const codePoints = (text) => [...String(text)].length;
export const utf8Length = (text) => new TextEncoder().encode(String(text)).length;

// The key two triggers collide on: trimmed, ASCII letters lower-cased.
export const triggerKey = (trigger) => String(trigger).trim().replace(/[A-Z]/g, (c) => c.toLowerCase());

// Rows of a CSV text; each row is an array of fields. Throws ImportFormatError.
function csvRows(text) {
  const rows = [];
  let row = [];
  let field = "";
  let quoted = false; // inside a quoted field
  let closed = false; // a quoted field has closed; only a separator may follow
  const endField = () => {
    row.push(field);
    field = "";
    closed = false;
  };
  const endRow = () => {
    endField();
    rows.push(row);
    row = [];
  };
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c !== '"') field += c;
      else if (text[i + 1] === '"') {
        field += '"';
        i++;
      } else {
        quoted = false;
        closed = true;
      }
      continue;
    }
    if (c === ",") endField();
    else if (c === "\r" || c === "\n") {
      if (c === "\r" && text[i + 1] === "\n") i++;
      endRow();
    } else if (closed) throw new ImportFormatError("text after a closing quote");
    else if (c === '"') {
      if (field !== "") throw new ImportFormatError("a quote inside a field");
      quoted = true;
    } else field += c;
  }
  if (quoted) throw new ImportFormatError("an unclosed quote");
  if (field !== "" || closed || row.length > 0) endRow();
  return rows.filter((r) => r.some((f) => f.trim() !== ""));
}

// The import document's rows: a JSON array's elements, or CSV rows as objects keyed by the header.
export function parseImportText(input) {
  const text = String(input).replace(/^\uFEFF/, "");
  if (text.trimStart().startsWith("[")) {
    let value;
    try {
      value = JSON.parse(text);
    } catch {
      throw new ImportFormatError("invalid JSON");
    }
    if (!Array.isArray(value)) throw new ImportFormatError("not an array");
    return value;
  }
  const rows = csvRows(text);
  if (rows.length === 0) throw new ImportFormatError("no header");
  const header = rows[0].map((name) => name.trim().toLowerCase());
  if (!header.includes("trigger") || !["replacement", "text", "expansion"].some((n) => header.includes(n))) {
    throw new ImportFormatError("missing columns");
  }
  return rows.slice(1).map((cells) => {
    const object = {};
    header.forEach((name, i) => {
      if (i >= cells.length) return;
      object[name] = name === "enabled" ? cells[i].trim().toLowerCase() !== "false" : cells[i];
    });
    return object;
  });
}

const CONTROL = /[\u0000-\u001f\u007f-\u009f]/u;
const pick = (row, names) => {
  for (const n of names) if (row[n] !== undefined) return row[n];
  return undefined;
};

function readEnabled(value) {
  if (value === undefined || value === null) return true;
  if (typeof value === "boolean") return value;
  if (typeof value === "string") {
    const t = value.trim().toLowerCase();
    if (t === "true") return true;
    if (t === "false") return false;
  }
  return undefined;
}

// One row as a snippet value, or null when a check fails.
function checkRow(row) {
  if (row === null || typeof row !== "object" || Array.isArray(row)) return null;
  const trigger = pick(row, ["trigger", "name"]);
  if (typeof trigger !== "string") return null;
  const title = row.title;
  if (title !== undefined && title !== null && typeof title !== "string") return null;
  const replacement = pick(row, ["replacement", "text", "expansion"]);
  const trimmed = trigger.trim();
  if (trimmed === "" || CONTROL.test(trimmed)) return null;
  if (typeof replacement !== "string" || replacement === "" || replacement.includes("\u0000")) return null;
  if (typeof title === "string" && title.includes("\u0000")) return null;
  const enabled = readEnabled(row.enabled);
  if (enabled === undefined) return null;
  const cleanTitle = typeof title === "string" ? title.trim() : "";
  if (codePoints(trimmed) > TRIGGER_LIMIT || codePoints(cleanTitle) > TITLE_LIMIT || codePoints(replacement) > REPLACEMENT_LIMIT) return null;
  return { trigger: trimmed, replacement, title: cleanTitle, enabled };
}

// The rows that can be imported beside the snippets there are, and how many were skipped.
export function checkImportRows(rows, existing = []) {
  const taken = new Set(existing.map((s) => triggerKey(s?.trigger ?? "")));
  const valid = [];
  let skipped = 0;
  for (const row of rows) {
    const value = checkRow(row);
    const key = value && triggerKey(value.trigger);
    if (!value || taken.has(key)) {
      skipped += 1;
      continue;
    }
    taken.add(key);
    valid.push(value);
  }
  return { valid, skipped };
}

// Consecutive batches: at most 50 rows, and under the byte estimate unless a row stands alone.
export function importBatches(values) {
  const batches = [];
  let batch = [];
  let size = 256;
  for (const value of values) {
    const cost = utf8Length(JSON.stringify(value)) + 160;
    if (batch.length > 0 && (batch.length === BATCH_ROWS || size + cost > BATCH_BYTES)) {
      batches.push(batch);
      batch = [];
      size = 256;
    }
    batch.push(value);
    size += cost;
  }
  if (batch.length > 0) batches.push(batch);
  return batches;
}

const quote = (field) => `"${String(field).replaceAll('"', '""')}"`;

// The export's CSV text (without the byte-order mark the saved file starts with).
export function exportCsv(snippets) {
  const rows = [["title", "trigger", "replacement", "enabled"]];
  for (const s of snippets) rows.push([s?.title ?? "", s?.trigger ?? "", s?.replacement ?? "", s?.enabled === false ? "false" : "true"]);
  return rows.map((r) => r.map(quote).join(",")).join("\r\n");
}

export function exportFileName(date = new Date()) {
  const pad = (n) => String(n).padStart(2, "0");
  return `parlino-snippets-${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}.csv`;
}
