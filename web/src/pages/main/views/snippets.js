// The `snippets` view: the toolkit's snippets with search, starters, the snippet editor, delete
// confirmation, and the import and export dialogs.
import { invokeCommand } from "../../../kit/bridge/channel.js";
import { confirmAction } from "../../../kit/dialogs.js";
import { currentLocale, setMessageText } from "../../../kit/i18n.js";
import { showToast } from "../../../kit/toast.js";
import { STALE, operationFor, randomUuid, toolkit, toolkitMade, actionFailed } from "../productivity/controller.js";
import {
  IMPORT_LIMIT_BYTES,
  REPLACEMENT_LIMIT,
  TITLE_LIMIT,
  TRIGGER_LIMIT,
  ImportFormatError,
  checkImportRows,
  codePoints,
  exportCsv,
  exportFileName,
  importBatches,
  parseImportText,
  utf8Length,
} from "../productivity/csv.js";
import { element, message, openEditor, renderFrame, textButton, textNode } from "../productivity/parts.js";

const PREVIEW_LENGTH = 280;
const PREVIEW_ROWS = 8;
const COPIED_MS = 1500;

let panel = null;
let controller = null;
const deleteOwners = new Map(); // snippet id -> its last delete operation

const lower = (text) => {
  try {
    return String(text).toLocaleLowerCase(currentLocale());
  } catch {
    return String(text).toLowerCase();
  }
};

export function filterSnippets(snippets, search) {
  const needle = lower(String(search ?? "").trim());
  if (!needle) return snippets;
  return snippets.filter((s) => lower(`${s?.trigger ?? ""}\n${s?.replacement ?? ""}`).includes(needle));
}

export function cutText(text, limit = PREVIEW_LENGTH) {
  const chars = [...String(text ?? "")];
  return chars.length > limit ? `${chars.slice(0, limit).join("")}…` : chars.join("");
}

// ---- snippet editor

function snippetFields() {
  return [
    { name: "trigger", type: "input", labelId: "productivity.trigger", placeholderId: "productivity.triggerPlaceholder" },
    { name: "replacement", type: "textarea", labelId: "productivity.expansion", placeholderId: "productivity.expansionPlaceholder" },
    { name: "title", type: "input", labelId: "productivity.snippetTitle", placeholderId: "productivity.snippetTitlePlaceholder" },
    { name: "enabled", type: "checkbox", labelId: "productivity.enabled" },
  ];
}

async function saveSnippet(editor) {
  if (editor.existing && !editor.changed()) return true;
  const d = editor.draft;
  const trigger = String(d.trigger ?? "").trim();
  const title = String(d.title ?? "").trim();
  const replacement = String(d.replacement ?? "");
  for (const name of ["trigger", "replacement", "title"]) editor.setFieldError(name, null);
  let missing = false;
  if (!trigger) {
    editor.setFieldError("trigger", message("productivity.fieldRequired"));
    missing = true;
  }
  if (!replacement) {
    editor.setFieldError("replacement", message("productivity.fieldRequired"));
    missing = true;
  }
  if (missing) return false;
  const limits = [
    ["trigger", trigger, TRIGGER_LIMIT],
    ["replacement", replacement, REPLACEMENT_LIMIT],
    ["title", title, TITLE_LIMIT],
  ];
  const over = limits.find(([, text, limit]) => codePoints(text) > limit);
  if (over) {
    editor.setFieldError(over[0], message("productivity.tooLong", { count: over[2] }));
    return false;
  }
  const mutation = { kind: "snippet", id: editor.id, expected_version: editor.version, deleted: false, value: { title, trigger, replacement, enabled: d.enabled !== false } };
  const retry = editor.operation?.fingerprint === JSON.stringify([mutation]);
  if (!retry && editor.existing) {
    const current = controller.page.state?.snippets?.find((s) => s?.id === editor.id);
    if (!current || current.version !== editor.version) {
      editor.setError(message("productivity.entryChanged"));
      return false;
    }
  }
  await controller.apply([mutation], operationFor(editor, [mutation]));
  return true;
}

export function openSnippetEditor(snippet = null, prefill = {}) {
  if (controller.busy()) return null;
  const draft = snippet
    ? { trigger: String(snippet.trigger ?? ""), replacement: String(snippet.replacement ?? ""), title: String(snippet.title ?? ""), enabled: snippet.enabled !== false }
    : { trigger: "", replacement: "", title: "", enabled: true, ...prefill };
  return openEditor(controller, {
    kind: "snippet",
    id: snippet ? String(snippet.id) : randomUuid(),
    existing: snippet !== null,
    version: snippet && Number.isSafeInteger(snippet.version) ? snippet.version : 0,
    titleId: snippet ? "productivity.editSnippet" : "productivity.newSnippet",
    draft,
    fields: snippetFields(),
    actions: [{ id: "productivity.save", run: saveSnippet }],
  });
}

async function deleteSnippet(snippet) {
  if (controller.busy()) return;
  const mutation = { kind: "snippet", id: String(snippet.id), expected_version: snippet.version, deleted: true };
  const owner = deleteOwners.get(mutation.id) ?? { operation: null };
  deleteOwners.set(mutation.id, owner);
  await confirmAction({
    title: message("productivity.deleteSnippetTitle"),
    description: message("productivity.deleteSnippetDetail"),
    confirmLabel: message("productivity.remove"),
    tone: "danger",
    errorText: () => actionFailed(),
    onConfirm: async () => {
      try {
        await controller.apply([mutation], operationFor(owner, [mutation]));
      } catch (err) {
        if (err === STALE) return;
        throw err;
      }
    },
  });
}

// ---- import

function previewTable(valid) {
  const table = element("table", "productivity-import-preview");
  const head = element("tr");
  for (const id of ["productivity.trigger", "productivity.expansion"]) {
    const th = element("th");
    setMessageText(th, message(id));
    head.append(th);
  }
  table.append(head);
  for (const row of valid.slice(0, PREVIEW_ROWS)) {
    const tr = element("tr");
    tr.append(textNode("td", "", row.trigger), textNode("td", "", cutText(row.replacement, 80)));
    table.append(tr);
  }
  return table;
}

// The import dialog: paste or choose, preview, then commit in batches.
export function openImport() {
  if (controller.busy()) return null;
  const area = element("div", "productivity-import-result", { "aria-live": "polite" });
  const progress = element("progress", "productivity-import-progress", { max: "1", value: "0" });
  progress.hidden = true;
  const file = element("input", "", { type: "file", accept: ".csv,.json,text/csv,application/json", hidden: "" });
  let editor = null;
  const showProblem = (id) => {
    editor.preview = null;
    editor.run = null;
    area.replaceChildren();
    editor.setError(message(id));
  };
  const preview = (text) => {
    editor.setError(null);
    if (utf8Length(text) > IMPORT_LIMIT_BYTES) return showProblem("productivity.fileTooLarge");
    let rows;
    try {
      rows = parseImportText(text);
    } catch (err) {
      if (err instanceof ImportFormatError) return showProblem("productivity.importInvalid");
      throw err;
    }
    const result = checkImportRows(rows, controller.page.state?.snippets ?? []);
    if (result.valid.length === 0) return showProblem("productivity.importEmpty");
    editor.preview = result;
    editor.run = null;
    const ready = element("p", "productivity-import-ready");
    setMessageText(ready, message("productivity.importReady", { count: result.valid.length }));
    const skipped = element("p", "productivity-import-skipped");
    setMessageText(skipped, message("productivity.importSkipped", { count: result.skipped }));
    area.replaceChildren(ready, skipped, previewTable(result.valid));
  };
  const commit = async (ed) => {
    if (!ed.preview) {
      preview(String(ed.draft.text ?? ""));
      if (!ed.preview) return false;
    }
    // One id per batch, kept while that batch is retried.
    ed.run ??= {
      batches: importBatches(ed.preview.valid).map((rows) => {
        const mutations = rows.map((value) => ({ kind: "snippet", id: randomUuid(), expected_version: 0, deleted: false, value }));
        return { mutations, operationId: randomUuid() };
      }),
      next: 0,
      done: 0,
    };
    const total = ed.preview.valid.length;
    progress.hidden = false;
    progress.max = total;
    const status = element("p", "productivity-import-status", { role: "status" });
    area.append(status);
    const show = () => {
      progress.value = ed.run.done;
      setMessageText(status, message("productivity.importProgress", { count: ed.run.done, total }));
    };
    show();
    while (ed.run.next < ed.run.batches.length) {
      const batch = ed.run.batches[ed.run.next];
      await controller.apply(batch.mutations, batch.operationId);
      ed.run.next += 1;
      ed.run.done += batch.mutations.length;
      show();
    }
    showToast(message("productivity.importComplete", { count: total }));
    return true;
  };
  editor = openEditor(controller, {
    kind: "import",
    id: randomUuid(),
    titleId: "productivity.importTitle",
    draft: { text: "" },
    className: "productivity-import-dialog",
    fields: [{ name: "text", type: "textarea", labelId: "productivity.importHint", placeholderId: "productivity.importPlaceholder" }],
    content: () => {
      const choose = textButton("productivity.chooseFile", "btn btn-secondary", () => file.click(), { "data-action": "choose-file" });
      const look = textButton("productivity.previewImport", "btn btn-secondary", () => preview(String(editor.draft.text ?? "")), { "data-action": "preview" });
      const row = element("div", "productivity-import-tools");
      row.append(choose, look, file);
      return [row, area, progress];
    },
    actions: [{ id: "productivity.importCommit", run: commit, action: "import" }],
  });
  const text = editor.fields.get("text").control;
  text.addEventListener("input", () => {
    editor.preview = null;
    editor.run = null;
    area.replaceChildren();
    progress.hidden = true;
  });
  file.addEventListener("change", async () => {
    const chosen = file.files?.[0];
    file.value = "";
    if (!chosen) return;
    if (chosen.size > IMPORT_LIMIT_BYTES) return showProblem("productivity.fileTooLarge");
    const content = await chosen.text();
    if (controller.page.editor !== editor) return;
    text.value = content;
    editor.draft.text = content;
    preview(content);
  });
  return editor;
}

// ---- export

function download(text, name) {
  const blob = new Blob(["\uFEFF", text], { type: "text/csv;charset=utf-8" });
  const url = URL.createObjectURL(blob);
  const a = element("a", "", { href: url, download: name });
  a.hidden = true;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

export function openExport() {
  const snippets = controller.page.state?.snippets ?? [];
  if (controller.busy()) return null;
  if (snippets.length === 0) {
    showToast(message("productivity.exportEmpty"), { tone: "info" });
    return null;
  }
  const csv = exportCsv(snippets);
  return openEditor(controller, {
    kind: "export",
    id: randomUuid(),
    titleId: "productivity.exportTitle",
    draft: {},
    dismissId: "productivity.close",
    className: "productivity-export-dialog",
    content: () => {
      const hint = element("p", "productivity-dialog-hint");
      setMessageText(hint, message("productivity.exportHint"));
      const box = element("textarea", "ui-textarea productivity-export-text", { readonly: "", spellcheck: "false" });
      box.value = csv;
      return [hint, box];
    },
    actions: [
      {
        id: "productivity.copy",
        className: "btn btn-secondary",
        action: "copy",
        plain: true,
        run: async (editor) => {
          const b = editor.form.querySelector('[data-action="copy"]');
          try {
            await invokeCommand("copy_text", { text: csv });
          } catch {
            editor.setError(actionFailed());
            return;
          }
          setMessageText(b, message("productivity.copied"));
          setTimeout(() => setMessageText(b, message("productivity.copy")), COPIED_MS);
        },
      },
      { id: "productivity.saveCsv", action: "save-csv", plain: true, run: () => download(csv, exportFileName()) },
    ],
  });
}

// ---- list

function starters() {
  const box = element("div", "productivity-empty ui-empty");
  const title = element("strong");
  setMessageText(title, message("productivity.snippetEmptyTitle"));
  const detail = element("p");
  setMessageText(detail, message("productivity.snippetEmptyDetail"));
  const hint = element("p", "productivity-starter-hint");
  setMessageText(hint, message("productivity.starterHint"));
  const row = element("div", "productivity-starters");
  const disabled = controller.busy();
  // The signed-in account's address, as the gate's account check reads it.
  const email = async () => {
    const current = controller.stamp();
    let address = "";
    try {
      const account = await invokeCommand("auth_state");
      if (typeof account?.user?.email === "string") address = account.user.email;
    } catch {
      // an empty draft
    }
    if (current()) openSnippetEditor(null, { replacement: address });
  };
  const list = [
    ["productivity.emailStarter", "email", email],
    ["productivity.signatureStarter", "signature", () => openSnippetEditor()],
    ["productivity.addressStarter", "address", () => openSnippetEditor()],
  ];
  for (const [id, starter, run] of list) {
    const b = textButton(id, "btn btn-secondary productivity-starter", run, { "data-starter": starter });
    b.disabled = disabled;
    row.append(b);
  }
  box.append(title, detail, hint, row);
  return box;
}

function snippetRow(snippet, disabled) {
  const li = element("li", "productivity-item", { "data-id": String(snippet.id ?? "") });
  const text = element("div", "productivity-item-text");
  const head = element("div", "productivity-item-head");
  head.append(textNode("strong", "productivity-trigger", snippet.trigger));
  if (snippet.enabled === false) {
    const tag = element("span", "ui-tag productivity-paused");
    setMessageText(tag, message("productivity.disabled"));
    head.append(tag);
  }
  if (snippet.title) head.append(textNode("span", "productivity-item-title", snippet.title));
  text.append(head, textNode("p", "productivity-replacement", cutText(snippet.replacement)));
  const actions = element("div", "productivity-item-actions");
  const edit = textButton("productivity.edit", "btn btn-secondary btn-sm", () => openSnippetEditor(snippet), { "data-action": "edit", "data-key": `edit:${snippet.id}` });
  const remove = textButton("productivity.remove", "btn btn-secondary btn-sm", () => deleteSnippet(snippet), { "data-action": "delete", "data-key": `delete:${snippet.id}` });
  edit.disabled = remove.disabled = disabled;
  actions.append(edit, remove);
  li.append(text, actions);
  return li;
}

function tools() {
  const bar = element("div", "productivity-tools");
  const disabled = controller.busy();
  const search = element("input", "search-field productivity-search", { type: "search", "data-key": "search", "data-message-placeholder": "productivity.snippetSearch", "data-message-aria-label": "productivity.snippetSearch" });
  search.value = controller.page.search;
  search.addEventListener("input", () => {
    controller.page.search = search.value;
    controller.emit();
  });
  const importButton = textButton("productivity.import", "btn btn-secondary", () => openImport(), { "data-action": "import", "data-key": "import" });
  const exportButton = textButton("productivity.export", "btn btn-secondary", () => openExport(), { "data-action": "export", "data-key": "export" });
  const add = textButton("productivity.newSnippet", "btn btn-primary", () => openSnippetEditor(), { "data-action": "new", "data-key": "new" });
  importButton.disabled = exportButton.disabled = add.disabled = disabled;
  bar.append(search, importButton, exportButton, add);
  return bar;
}

function body() {
  const snippets = Array.isArray(controller.page.state?.snippets) ? controller.page.state.snippets : [];
  if (snippets.length === 0) return starters();
  const shown = filterSnippets(snippets, controller.page.search);
  if (shown.length === 0) {
    const none = element("div", "productivity-empty ui-empty");
    const text = element("strong");
    setMessageText(text, message("productivity.noResults"));
    none.append(text);
    return none;
  }
  const disabled = controller.busy();
  const list = element("ul", "productivity-list", { "data-scroll-key": "snippets" });
  list.append(...shown.map((s) => snippetRow(s, disabled)));
  return list;
}

function render() {
  if (!panel) return;
  renderFrame(panel, controller, {
    titleId: "productivity.snippetsTitle",
    subtitleId: "productivity.snippetsSubtitle",
    tools,
    body,
    editSnippet: (snippet) => openSnippetEditor(snippet),
  });
}

function attach() {
  if (controller) return;
  controller = toolkit();
  controller.subscribe(() => render());
}

export default {
  id: "snippets",
  mount(element) {
    panel = element;
    panel.classList.add("productivity-view");
  },
  open() {
    attach();
    controller.opened();
  },
  // The shared controller's events, taken here once for both toolkit views.
  accountChange(payload) {
    if (toolkitMade()) toolkit().accountChanged(payload);
  },
  toolkitChanged() {
    if (toolkitMade()) toolkit().changed();
  },
  dialogOpen: () => controller?.page.editor != null,
  // For tests and the style view: the shared controller once made.
  controller: () => controller,
};
