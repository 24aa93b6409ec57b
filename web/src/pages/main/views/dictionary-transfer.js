// The dictionary view's import dialog: a word list from a file or pasted text, the term column,
// a preview the user picks terms from, one committed import batch, and its undo while the dialog
// stays open. Answers apply only to the same dialog under the same account generation.
import { invokeCommand } from "../../../kit/bridge/channel.js";
import { errorDescriptor } from "../../../kit/bridge/errors.js";
import { installPopupClose } from "../../../kit/dialogs.js";
import { createMessageDescriptor, currentLocale, formatDescriptor, setMessageText } from "../../../kit/i18n.js";
import { randomUuid } from "../productivity/controller.js";

export const PASTE_LIMIT_BYTES = 1048576;
const SAMPLE_ROWS = 5;
const HEADER_CUT = 36;
const COPIED_MS = 1500;
export const TERM_COLUMNS = ["correction", "correct", "正确写法", "正确词语", "term", "word", "词语", "词条", "词汇", "hotword", "vocabulary", "关键词", "热词"];
const OTHER_HEADERS = new Set(["misspelling", "incorrect", "错误写法", "错误词语", "source", "来源", "备注", "note"]);
const STATUS = {
  new: "dictionaryTransfer.readyToAdd",
  duplicate: "dictionaryTransfer.duplicateInFile",
  existing: "dictionaryTransfer.alreadyInDictionary",
  deleted: "dictionaryTransfer.previouslyDeletedSkipped",
  invalid: "dictionaryTransfer.invalidFormat",
};
const REASONS = {
  "dictionary terms must contain 1-100 characters": "dictionaryTransfer.termsMustContain1100Characters",
  "dictionary terms cannot contain control characters": "dictionaryTransfer.containsUnsupportedControlCharacters",
  "ASR hotwords containing non-ASCII characters must be at most 15 characters": "dictionaryTransfer.upTo15CharactersWhenNonASCIICharactersAre",
  "pure ASCII ASR hotwords must contain at most 7 space-delimited segments": "dictionaryTransfer.aSCIIOnlyTermsAllowUpTo7SpaceSeparated",
  "dictionary terms cannot be empty": "dictionaryTransfer.termsCannotBeEmpty",
};

const message = (id, values) => createMessageDescriptor(id, values);
const element = (tag, className, attributes = {}) => {
  const el = document.createElement(tag);
  if (className) el.className = className;
  for (const [k, v] of Object.entries(attributes)) el.setAttribute(k, v);
  return el;
};
const errorText = (err) => formatDescriptor(errorDescriptor(err, "native.dictionary.action_failed"));

// The term column and header flag a document's first row suggests.
export function suggestMapping(rows) {
  const first = (rows[0]?.cells ?? []).map((c) => String(c).trim().toLowerCase());
  let column = 0;
  let best = Infinity;
  first.forEach((cell, i) => {
    const rank = TERM_COLUMNS.indexOf(cell);
    if (rank >= 0 && rank < best) {
      best = rank;
      column = i;
    }
  });
  return { column, header: best !== Infinity || first.some((c) => OTHER_HEADERS.has(c)) };
}

const lower = (text) => {
  try {
    return String(text).toLocaleLowerCase(currentLocale());
  } catch {
    return String(text).toLowerCase();
  }
};

// Opens the dialog. `generation()` is the view's account generation; `normalize` its term rule;
// `refresh()` reloads the view in the background; `onClose()` tells the view it closed.
export function openImportDialog({ invoke = invokeCommand, generation, normalize, refresh, onClose }) {
  const s = {
    generation: generation(),
    revision: null,
    step: "input",
    mode: "file",
    text: "",
    document: null,
    column: 0,
    header: false,
    terms: [],
    lines: [],
    items: [],
    available: 0,
    selected: new Set(),
    search: "",
    requestId: null,
    requestTerms: null,
    result: null,
    undoId: null,
    busy: "",
    error: null, // a descriptor or a plain text
    copied: false,
    composing: false,
    open: true,
  };
  const dialog = element("dialog", "ui-dialog dictionary-dialog dictionary-import-dialog", { "data-dictionary-import": "" });
  const body = element("div", "dictionary-import");
  dialog.append(body);
  const current = () => s.open && s.generation === generation();

  function close() {
    if (!s.open || s.busy === "commit" || s.busy === "undo") return false;
    s.open = false;
    if (dialog.open) dialog.close();
    dialog.remove();
    onClose?.();
    return true;
  }
  installPopupClose(dialog, { parent: dialog, onClose: () => close() });
  dialog.addEventListener("cancel", (e) => {
    e.preventDefault();
    close();
  });
  dialog.addEventListener("compositionstart", () => (s.composing = true));
  dialog.addEventListener("compositionend", () => {
    s.composing = false;
    render();
  });

  // Runs one request with its busy mark; the answer applies only while the dialog is current.
  async function step(busy, work, fail) {
    s.busy = busy;
    s.error = null;
    render();
    try {
      const answer = await work();
      if (!current()) return;
      s.busy = "";
      answer?.();
    } catch (err) {
      if (!current()) return;
      s.busy = "";
      s.error = fail(err);
    }
    render();
  }

  function takeDocument(document) {
    s.document = document;
    const mapping = suggestMapping(document?.rows ?? []);
    s.column = mapping.column;
    s.header = mapping.header;
    s.requestId = null;
    s.requestTerms = null;
  }

  const dataRows = () => (s.document?.rows ?? []).slice(s.header ? 1 : 0);
  const wide = () => (s.document?.rows ?? []).some((r) => (r.cells ?? []).length > 1);

  function chooseFile() {
    if (s.revision === null || s.busy) return;
    step("file", async () => {
      const document = await invoke("dictionary_import_file", { accountRevision: s.revision });
      return () => {
        if (document) takeDocument(document);
      };
    }, (err) => errorText(err));
  }

  async function preview({ again = false } = {}) {
    if (s.revision === null || s.busy) return;
    if (s.mode === "paste" && !s.document) {
      if (new TextEncoder().encode(s.text).length > PASTE_LIMIT_BYTES) {
        s.error = message("dictionaryTransfer.contentExceeds1MiBImportItInSmallerBatches");
        return render();
      }
      let parsed = null;
      await step("preview", async () => {
        const document = await invoke("dictionary_import_parse", { text: s.text, accountRevision: s.revision });
        return () => {
          takeDocument(document);
          parsed = document;
        };
      }, (err) => errorText(err));
      if (!parsed || !current()) return;
      if (wide() || s.header) {
        s.error = message("dictionaryTransfer.contentLoadedConfirmTheHeaderAndTermColumnThen");
        return render();
      }
    }
    const rows = dataRows();
    if (rows.length === 0) {
      s.error = message("dictionaryTransfer.addAWordListToPreviewTerms");
      return render();
    }
    const terms = rows.map((r) => normalize(String(r.cells?.[s.column] ?? "")));
    const lines = rows.map((r) => r.line);
    const before = again ? new Set([...s.selected].map((i) => s.items[i]?.term)) : null;
    await step("preview", async () => {
      const answer = await invoke("dictionary_import_preview", { terms, accountRevision: s.revision });
      return () => {
        s.terms = terms;
        s.lines = lines;
        s.items = Array.isArray(answer?.items) ? answer.items : [];
        s.available = Math.max(0, Number(answer?.available) || 0);
        s.selected = new Set(
          s.items.map((item, i) => [item, i]).filter(([item]) => item?.status === "new" && (!before || before.has(item.term))).map(([, i]) => i),
        );
        s.step = "preview";
        s.search = "";
      };
    }, (err) => errorText(err));
  }

  const selectedTerms = () => s.items.filter((item, i) => s.selected.has(i) && item?.status === "new").map((item) => String(item.term));

  function commit() {
    const terms = selectedTerms();
    if (s.revision === null || s.busy || terms.length === 0 || terms.length > s.available) return;
    const key = JSON.stringify(terms);
    if (s.requestTerms !== key) {
      s.requestId = randomUuid();
      s.requestTerms = key;
    }
    const requestId = s.requestId;
    step("commit", async () => {
      const answer = await invoke("dictionary_import_commit", { terms, requestId, accountRevision: s.revision });
      return () => {
        s.result = { kind: "commit", ...answer };
        s.step = "result";
        refresh();
      };
    }, (err) => message("dictionaryTransfer.previewAgainToConfirmTheDictionaryStateOrRetry", { error: errorText(err) }));
  }

  function undo() {
    if (s.busy || !s.result?.batch_id) return;
    s.undoId ??= randomUuid();
    const args = { batchId: String(s.result.batch_id), requestId: s.undoId, accountRevision: s.revision };
    step("undo", async () => {
      const answer = await invoke("dictionary_import_undo", args);
      return () => {
        s.result = { kind: "undo", ...answer };
        refresh();
      };
    }, (err) => message("dictionaryTransfer.undoDidNotFinishYouCanTryAgain", { error: errorText(err) }));
  }

  async function copyPrompt() {
    const text = [
      formatDescriptor(message("dictionaryTransfer.usingOnlyThisConversationOrMaterialsIExplicitlyProvide")),
      formatDescriptor(message("dictionaryRules.termsContainingNonASCIICharactersUpTo15Characters")),
    ].join(" ") + formatDescriptor(message("dictionaryTransfer.ifNoSuitableTermsExistOutputNothing"));
    try {
      await invoke("copy_text", { text });
    } catch {
      if (!current()) return;
      s.error = message("dictionaryTransfer.copyFailedExpandThePromptAndCopyItManually");
      return render();
    }
    if (!current()) return;
    s.copied = true;
    render();
    setTimeout(() => {
      s.copied = false;
      if (current()) render();
    }, COPIED_MS);
  }

  // ---- drawing

  const text = (tag, id, values, className = "") => {
    const el = element(tag, className);
    setMessageText(el, message(id, values));
    return el;
  };
  const button = (id, className, onClick, { disabled = false, action = null, values } = {}) => {
    const b = element("button", className, { type: "button" });
    if (action) b.setAttribute("data-action", action);
    setMessageText(b, message(id, values));
    b.disabled = disabled;
    b.addEventListener("click", onClick);
    return b;
  };
  const noRevision = () => s.revision === null;

  function inputStep() {
    const out = [];
    const modes = element("div", "dictionary-import-modes", { role: "radiogroup" });
    modes.setAttribute("data-message-aria-label", "dictionaryTransfer.importMethod");
    for (const [mode, id] of [["file", "dictionaryTransfer.chooseFile"], ["paste", "dictionaryTransfer.pasteWordList"]]) {
      const b = button(id, "dictionary-filter", () => {
        if (s.mode === mode || s.busy) return;
        s.mode = mode;
        s.document = null;
        s.error = null;
        render();
      }, { action: `mode-${mode}` });
      b.setAttribute("role", "radio");
      b.setAttribute("aria-checked", s.mode === mode ? "true" : "false");
      modes.append(b);
    }
    out.push(modes);
    if (s.mode === "file") {
      out.push(button(s.document ? "dictionaryTransfer.chooseAnotherFile" : "dictionaryTransfer.chooseACSVOrTXTFile", "btn btn-secondary", chooseFile, { disabled: noRevision() || s.busy !== "", action: "choose-file" }));
      if (s.document?.name) {
        const name = element("p", "dictionary-import-file");
        name.textContent = String(s.document.name);
        out.push(name);
      }
    } else {
      const area = element("textarea", "ui-textarea dictionary-import-text", { "data-action": "paste-text", spellcheck: "false" });
      area.setAttribute("data-message-placeholder", "dictionaryTransfer.oneTermPerLineOrPasteASpreadsheetColumn");
      area.value = s.text;
      area.addEventListener("input", () => {
        s.text = area.value;
        s.document = null;
        s.requestId = null;
        s.requestTerms = null;
      });
      out.push(area);
    }
    if (s.document) {
      const header = element("label", "dictionary-import-header");
      const box = element("input", "", { type: "checkbox", "data-action": "header" });
      box.checked = s.header;
      box.addEventListener("change", () => {
        s.header = box.checked;
        render();
      });
      header.append(box, text("span", "dictionaryTransfer.firstRowIsAHeader"));
      out.push(header);
      if (wide()) {
        const label = element("label", "dictionary-import-column");
        const select = element("select", "ui-select", { "data-action": "column" });
        const width = Math.max(...s.document.rows.map((r) => (r.cells ?? []).length));
        for (let i = 0; i < width; i++) {
          const option = element("option", "", { value: String(i) });
          const head = s.header ? String(s.document.rows[0]?.cells?.[i] ?? "").trim() : "";
          const title = s.header ? (head ? [...head].slice(0, HEADER_CUT).join("") : formatDescriptor(message("dictionaryTransfer.untitled"))) : "";
          option.textContent = `${formatDescriptor(message("dictionaryTransfer.column", { value: i + 1 }))}${title ? ` · ${title}` : ""}`;
          option.selected = i === s.column;
          select.append(option);
        }
        select.addEventListener("change", () => {
          s.column = Number(select.value);
          render();
        });
        label.append(text("span", "dictionaryTransfer.termColumn"), select);
        out.push(label);
      }
      out.push(text("p", "dictionaryTransfer.onlyThisColumnIsImportedThisDoesNotCreate", {}, "dictionary-rules"));
      const table = element("table", "dictionary-import-sample");
      for (const row of dataRows().slice(0, SAMPLE_ROWS)) {
        const tr = element("tr");
        const line = element("td");
        line.textContent = String(row.line);
        const cell = element("td");
        const value = String(row.cells?.[s.column] ?? "");
        if (value.trim()) cell.textContent = value;
        else setMessageText(cell, message("dictionaryTransfer.blank"));
        tr.append(line, cell);
        table.append(tr);
      }
      out.push(table);
    }
    const help = element("details", "dictionary-import-help");
    const summary = text("summary", "dictionaryTransfer.importRequirements");
    help.append(
      summary,
      text("p", "dictionaryTransfer.upTo1MiBAnd1000NonEmpty"),
      text("p", s.mode === "file" ? "dictionaryTransfer.useOneTermPerLineInTXTFilesChoose" : "dictionaryTransfer.oneTermPerLineOrPasteASpreadsheetColumn"),
      text("p", "dictionaryTransfer.wordReplacementRulesNotImported"),
      text("p", "dictionaryRules.termsContainingNonASCIICharactersUpTo15Characters"),
      text("p", "dictionaryTransfer.giveThisPromptToAnAIAssistantThenPaste"),
      button(s.copied ? "dictionaryTransfer.copied" : "dictionaryTransfer.copyPrompt", "btn btn-secondary", copyPrompt, { action: "copy-prompt" }),
    );
    out.push(help);
    const actions = element("div", "dictionary-actions");
    actions.append(button("dictionaryTransfer.previewTerms", "btn btn-primary", () => preview(), { disabled: noRevision() || s.busy !== "", action: "preview" }));
    out.push(actions);
    return out;
  }

  function previewStep() {
    const out = [];
    const count = (statuses) => s.items.filter((item) => statuses.includes(item?.status)).length;
    const summary = element("div", "dictionary-import-summary");
    summary.append(
      text("span", "dictionaryTransfer.readyToAdd2", { count: count(["new"]) }),
      text("span", "dictionaryTransfer.duplicates", { count: count(["duplicate", "existing"]) }),
      text("span", "dictionaryTransfer.previouslyDeleted", { count: count(["deleted"]) }),
      text("span", "dictionaryTransfer.invalid", { count: count(["invalid"]) }),
    );
    out.push(summary);
    const search = element("input", "search-field", { type: "search", "data-action": "search" });
    search.setAttribute("data-message-placeholder", "dictionaryTransfer.searchTermsInThisImport");
    search.setAttribute("data-message-aria-label", "dictionaryTransfer.searchTermsInThisImport");
    search.value = s.search;
    search.addEventListener("input", () => {
      s.search = search.value;
      render();
      body.querySelector('[data-action="search"]')?.focus();
    });
    out.push(search);
    const needle = lower(s.search.trim());
    const shown = s.items.map((item, i) => [item, i]).filter(([item]) => !needle || lower(item?.term ?? "").includes(needle));
    const tools = element("div", "dictionary-import-tools");
    tools.append(
      button(needle ? "dictionaryTransfer.selectAllResults" : "dictionaryTransfer.selectAllNewTerms", "btn btn-secondary btn-sm", () => {
        for (const [item, i] of shown) if (item?.status === "new") s.selected.add(i);
        render();
      }, { action: "select-all", disabled: s.busy !== "" }),
      button("dictionaryTransfer.clearSelection", "btn btn-secondary btn-sm", () => {
        s.selected.clear();
        render();
      }, { action: "clear-selection", disabled: s.busy !== "" }),
    );
    out.push(tools);
    const list = element("ul", "dictionary-import-list");
    for (const [item, i] of shown) {
      const li = element("li", "dictionary-import-item");
      const label = element("label");
      const box = element("input", "", { type: "checkbox" });
      box.checked = s.selected.has(i);
      box.disabled = item?.status !== "new" || s.busy !== "";
      box.addEventListener("change", () => {
        if (box.checked) s.selected.add(i);
        else s.selected.delete(i);
        render();
      });
      const term = element("span", "dictionary-term");
      term.textContent = String(item?.term ?? "");
      const line = Number.isInteger(s.lines[item?.index]) ? s.lines[item.index] : (Number(item?.index) || 0) + 1;
      label.append(box, term, text("span", "dictionaryTransfer.row", { value: line }, "dictionary-import-row"), text("span", STATUS[item?.status] ?? "dictionaryTransfer.skipped", {}, "dictionary-import-status"));
      li.append(label);
      if (item?.status === "invalid" && item.reason) {
        const reason = element("span", "dictionary-reason");
        const id = REASONS[item.reason];
        if (id) setMessageText(reason, message(id));
        else reason.textContent = String(item.reason);
        li.append(reason);
      }
      list.append(li);
    }
    out.push(list);
    if (shown.length === 0) out.push(text("p", "dictionaryTransfer.noMatchingTermsClearTheSearchToSeeAll", {}, "dictionary-rules"));
    const selected = selectedTerms().length;
    const over = selected > s.available;
    out.push(
      over
        ? text("p", "dictionaryTransfer.selectedDeselectMoreExistingActiveTermsWillNotBe", { selected, excess: selected - s.available }, "dictionary-import-selection")
        : text("p", "dictionaryTransfer.selectedSpacesAvailable", { selected, available: s.available }, "dictionary-import-selection"),
    );
    const actions = element("div", "dictionary-actions");
    actions.append(
      button("dictionaryTransfer.backToEdit", "btn btn-secondary", () => {
        s.step = "input";
        s.error = null;
        render();
      }, { action: "back", disabled: s.busy !== "" }),
      button("dictionaryTransfer.previewAgain", "btn btn-secondary", () => preview({ again: true }), { action: "preview-again", disabled: s.busy !== "" }),
      button("dictionaryTransfer.importTerms2", "btn btn-primary", commit, { action: "commit", values: { count: selected }, disabled: selected === 0 || over || s.busy !== "" }),
    );
    out.push(actions);
    return out;
  }

  function resultStep() {
    const r = s.result ?? {};
    const out = [];
    if (r.kind === "undo") {
      out.push(text("h3", "dictionaryTransfer.removedImportedTerms", { count: Number(r.removed_count) || 0 }));
      out.push(
        Number(r.skipped_count) > 0
          ? text("p", "dictionaryTransfer.termsChangedOrNoLongerExistAndWereLeft", { count: Number(r.skipped_count) })
          : text("p", "dictionaryTransfer.yourExistingDictionaryIsUnchanged"),
      );
    } else {
      const added = Number(r.added_count) || 0;
      out.push(added > 0 ? text("h3", "dictionaryTransfer.addedActiveTerms", { count: added }) : text("h3", "dictionaryTransfer.noActiveTermsAdded"));
      out.push(text("p", added > 0 ? "dictionaryTransfer.syncedToYourAccountAndReadyForYourNext" : "dictionaryTransfer.yourDictionaryHasNotChanged"));
      if (Number(r.skipped_count) > 0) out.push(text("p", "dictionaryTransfer.skippedExistingOrPreviouslyDeletedTermsDuringImport", { count: Number(r.skipped_count) }));
      if (r.can_undo === true && added > 0) {
        out.push(text("p", "dictionaryTransfer.youCanUndoTheseAdditionsBeforeLeavingThisPage"));
        out.push(button("dictionaryTransfer.undoThisImport", "btn btn-secondary", undo, { action: "undo", disabled: s.busy !== "" }));
      }
    }
    const actions = element("div", "dictionary-actions");
    actions.append(button("dictionaryTransfer.done", "btn btn-primary", () => close(), { action: "done", disabled: s.busy !== "" }));
    out.push(actions);
    return out;
  }

  const BUSY = {
    file: "dictionaryTransfer.readingFile",
    preview: "dictionaryTransfer.checkingTerms",
    commit: "dictionaryTransfer.importingTerms",
    undo: "dictionaryTransfer.undoingThisImport",
  };

  function render() {
    if (!s.open || s.composing) return;
    const title = text("h2", s.step === "preview" ? "dictionaryTransfer.chooseTermsToImport" : "dictionaryTransfer.importTerms", {}, "ui-dialog-title");
    const status = element("p", "dictionary-problem", { role: "status" });
    if (s.error) setMessageText(status, s.error);
    else if (s.busy) setMessageText(status, message(BUSY[s.busy]));
    const parts = s.step === "input" ? inputStep() : s.step === "preview" ? previewStep() : resultStep();
    const focusKey = body.contains(document.activeElement) ? document.activeElement.getAttribute("data-action") : null;
    body.replaceChildren(title, status, ...parts);
    if (focusKey) body.querySelector(`[data-action="${focusKey}"]`)?.focus();
  }

  document.body.append(dialog);
  dialog.showModal();
  s.error = message("dictionaryTransfer.loadingLocalAccountStatus");
  render();
  (async () => {
    try {
      const state = await invoke("dictionary_transfer_state");
      if (!current()) return;
      if (state?.authenticated === true && Number.isSafeInteger(state?.account_revision)) {
        s.revision = state.account_revision;
        s.error = null;
      } else s.error = message("dictionaryTransfer.signInBeforeSelectingAFileOrPreviewingTerms");
    } catch {
      if (!current()) return;
      s.error = message("dictionaryTransfer.couldNotCheckYourSignInStatusCloseThis");
    }
    render();
  })();

  return {
    close,
    busy: () => s.busy === "commit" || s.busy === "undo",
    // The view's account changed: the dialog goes whatever runs.
    discard() {
      s.busy = "";
      close();
    },
  };
}
