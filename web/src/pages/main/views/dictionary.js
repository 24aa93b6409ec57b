// The `personalize` view: the account's personal dictionary by zone (active, archived, deleted),
// with search, the source filter of the active terms, and dialogs to add, edit, restore and delete
// terms. Refreshes are single-flight per account; answers of an earlier account are dropped.
import { invokeCommand } from "../../../kit/bridge/channel.js";
import { errorDescriptor } from "../../../kit/bridge/errors.js";
import { confirmAction, installPopupClose } from "../../../kit/dialogs.js";
import { createMessageDescriptor, formatDescriptor, setMessageText } from "../../../kit/i18n.js";
import { showToast } from "../../../kit/toast.js";
import { randomUuid } from "../productivity/controller.js";
import { openImportDialog } from "./dictionary-transfer.js";

export const REFRESH_THROTTLE_MS = 30000;
export const DEFAULT_CAPACITY = Object.freeze({ hot: 500, candidate: 1500, old: 100, negative: 900 });
const ZONES = ["hot", "candidate", "old"];
const TABS = ["hot", "old", "negative"];
const FILTERS = ["all", "auto", "manual"];
const EVALUATION = new Set(["collecting", "evaluating", "observing"]);
const HELP = {
  hot: "app.usedToImproveRecognitionOfNamesAndTermsIn",
  old: "app.archivedTermsAreNotUsedInRecognitionRestoreThem",
  negative: "app.theseTermsAreExcludedFromAutomaticLearningWhileKept",
};
const EMPTY = { hot: "dictionary.emptyHot", old: "dictionary.emptyOld" };
const REASONS = { user_deleted: "deleted", user_disabled: "deleted", undo: "undone", user_rejected: "rejected" };

const message = (id, values) => createMessageDescriptor(id, values);
const invoke = (command, args) => invokeCommand(command, args);
const element = (tag, className, attributes = {}) => {
  const el = document.createElement(tag);
  if (className) el.className = className;
  for (const [k, v] of Object.entries(attributes)) el.setAttribute(k, v);
  return el;
};

// ---- terms

// NFKC; runs of white space and U+001C–U+001F become one space; trimmed.
export function normalizeTerm(text) {
  return String(text ?? "")
    .normalize("NFKC")
    .replace(/[\s\u001c-\u001f]+/gu, " ")
    .trim();
}

// The first rule the normalised term breaks, as a message id; null when it passes.
export function termProblem(term) {
  const chars = [...term];
  if (chars.length === 0) return "dictionaryRules.enterThePreferredSpellingOfTheTerm";
  if (chars.length > 100) return "dictionaryRules.eachTermCanContainUpTo100Characters";
  if (/\p{C}/u.test(term)) return "dictionaryRules.termsCannotContainControlCharactersOrUnsupportedHiddenCharacters";
  const ascii = /^[\x00-\x7f]*$/.test(term);
  if (!ascii && chars.length > 15) return "dictionaryRules.termsContainingNonASCIICharactersCanHaveUpTo";
  if (ascii && term.split(" ").filter(Boolean).length > 7) return "dictionaryRules.aSCIIOnlyTermsCanHaveUpTo7Space";
  return null;
}

function normalizeEntry(entry, listedUnder) {
  const zone = ZONES.includes(entry?.zone) ? entry.zone : null;
  if (zone !== listedUnder) return null;
  const source = entry.origin === "import" ? "import" : entry.source === "manual" || entry.source === "auto" ? entry.source : "manual";
  const count = Number(entry.evidence_count);
  const target = Number(entry.evidence_target);
  return {
    ...entry,
    zone,
    state: zone === "hot" ? "active" : zone === "candidate" ? "suggested" : "disabled",
    source,
    evidence_count: Number.isFinite(count) && count > 0 ? count : 0,
    evidence_target: Number.isFinite(target) && target > 0 ? target : 2,
    evaluation_status: EVALUATION.has(entry.evaluation_status) ? entry.evaluation_status : null,
    can_undo: entry.can_undo === true,
  };
}

// ---- state

function freshData() {
  return {
    zones: { hot: [], candidate: [], old: [] },
    negative: null,
    counts: { hot: 0, candidate: 0, old: 0 },
    capacities: { ...DEFAULT_CAPACITY },
    capacity: 2100,
    total: 0,
    sync: "idle",
    accountRevision: null,
    authenticated: false,
    settingsLoaded: false,
    cloudLearning: false,
    notifications: false,
    syncPending: false,
  };
}

let data = freshData();
let zone = "hot";
let filter = "all";
let search = "";
let dom = null;
let accountGeneration = 0;
let refreshGeneration = 0;
let running = null; // the refresh run in flight
let followUp = null; // { silent, settings } of one more run asked for meanwhile
let lastAttempt = -Infinity;
let dialog = null; // { kind: "term" | "details", entry, initial, saving }
let importDialog = null; // the open import dialog's handle
let savedNotice = null; // { term, account } of the saved term the list does not show
let exporting = null; // { id, revision, account } of the export that runs
let settingsRevision = 0; // raised by every switch change made here
const switches = { cloud: false, notify: false, status: null, retry: false }; // saving flags and the status line
const settingsListeners = new Set();

// ---- refresh

function applyZones(answer) {
  const zones = answer?.zones ?? {};
  let sum = 0;
  for (const z of ZONES) {
    const record = zones[z] ?? {};
    const entries = Array.isArray(record.entries) ? record.entries : [];
    data.zones[z] = entries.map((e) => normalizeEntry(e, z)).filter(Boolean);
    data.counts[z] = Number.isFinite(record.count) ? record.count : data.zones[z].length;
    data.capacities[z] = Number.isFinite(record.capacity) ? record.capacity : DEFAULT_CAPACITY[z];
    sum += data.counts[z];
  }
  data.capacity = Number.isFinite(answer?.capacity) ? answer.capacity : 2100;
  data.total = Number.isFinite(answer?.total) ? answer.total : sum;
  data.negative = Array.isArray(answer?.negative?.entries) ? answer.negative : null;
  data.accountRevision = answer?.accountRevision ?? answer?.account_revision ?? data.accountRevision;
}

function announceSettings() {
  for (const listener of settingsListeners) listener(settingsState());
}

function applySettings(settings) {
  data.settingsLoaded = true;
  data.cloudLearning = settings?.cloud_learning_enabled === true;
  data.notifications = settings?.notifications_enabled === true;
  data.syncPending = settings?.sync_pending === true;
  data.accountRevision ??= settings?.accountRevision ?? settings?.account_revision ?? null;
  announceSettings();
}

async function runRefresh({ silent, settings }) {
  const generation = ++refreshGeneration;
  const settingsAtStart = settingsRevision;
  const account = accountGeneration;
  const current = () => generation === refreshGeneration && account === accountGeneration;
  lastAttempt = Date.now();
  if (!silent || data.sync === "idle") {
    data.sync = "loading";
    render();
  }
  try {
    const auth = await invoke("auth_state");
    if (!current()) return;
    if (!(auth?.authenticated && auth?.user)) {
      data = freshData();
      render();
      announceSettings();
      return;
    }
    data.authenticated = true;
    const withSettings = settings || !data.settingsLoaded;
    const [zones, loaded] = await Promise.all([invoke("dictionary_zones"), withSettings ? invoke("dictionary_settings") : null]);
    if (!current()) return;
    applyZones(zones);
    if (loaded && !switches.cloud && !switches.notify && settingsAtStart === settingsRevision) applySettings(loaded);
    data.sync = "synced";
    render();
    if (!silent) showToast(message("app.dictionaryRefreshed"));
  } catch (err) {
    if (!current()) return;
    data.sync = "error";
    render();
    if (!silent) {
      const error = formatDescriptor(errorDescriptor(err, "native.dictionary.action_failed"));
      showToast(message("app.dictionarySyncFailed", { error }), { tone: "error" });
    }
  }
}

// One run at a time: a forced request during a run asks for one more run; an unforced one within
// the throttle does nothing.
export function refresh({ silent = true, forced = false, settings = false } = {}) {
  if (running) {
    if (forced) followUp = followUp ? { silent: followUp.silent && silent, settings: followUp.settings || settings } : { silent, settings };
    return running;
  }
  if (!forced && Date.now() - lastAttempt < REFRESH_THROTTLE_MS) return Promise.resolve();
  running = (async () => {
    let next = { silent, settings };
    while (next) {
      await runRefresh(next);
      next = followUp;
      followUp = null;
    }
    running = null;
  })();
  return running;
}

// ---- list

function visibleEntries(listed = zone) {
  const needle = search.toLocaleLowerCase();
  const entries = listed === "negative" ? data.negative?.entries ?? [] : data.zones[listed];
  return entries
    .filter((e) => String(e?.term ?? "").toLocaleLowerCase().includes(needle))
    .filter((e) => listed !== "hot" || filter === "all" || (filter === "auto" ? e.source === "auto" : e.source !== "auto"))
    .sort((a, b) => String(b?.created_at ?? "").localeCompare(String(a?.created_at ?? "")));
}

function countOf(z) {
  return z === "negative" ? data.negative?.count ?? 0 : data.counts[z];
}

function capacityOf(z) {
  return z === "negative" ? data.negative?.capacity ?? DEFAULT_CAPACITY.negative : data.capacities[z];
}

function emptyText() {
  if (!data.authenticated) return "app.signInToManageYourDictionary";
  if (data.sync === "loading" && data.total === 0) return "app.syncingDictionary";
  if (data.sync === "error") return "app.couldntSyncTheDictionary";
  if (zone === "negative") {
    if (!data.negative) return "app.deletedTermsCouldNotBeLoadedReopenTheDictionary";
    return search ? "app.noMatchingDeletedTerms" : "app.noDeletedTerms";
  }
  return search || filter !== "all" ? "app.noMatchingTerms" : EMPTY[zone];
}

function render() {
  if (!dom) return;
  for (const [z, tab] of dom.tabs) {
    tab.setAttribute("aria-selected", z === zone ? "true" : "false");
    setMessageText(tab.querySelector(".dictionary-tab-count"), String(countOf(z)));
    tab.title = `${countOf(z)}/${capacityOf(z)}`;
  }
  for (const [f, b] of dom.filters) b.setAttribute("aria-pressed", f === filter ? "true" : "false");
  dom.filterBar.hidden = zone !== "hot";
  setMessageText(dom.help, message(HELP[zone]));
  dom.meter.max = capacityOf(zone);
  dom.meter.value = Math.min(countOf(zone), capacityOf(zone));
  dom.add.disabled = !data.authenticated;
  dom.import.disabled = !data.authenticated;
  dom.export.disabled = !data.authenticated || exporting !== null;

  const entries = data.authenticated ? visibleEntries() : [];
  dom.list.replaceChildren(...entries.map((entry) => listItem(entry, zone === "hot" ? message(`dictionary.source.${entry.source}`) : null)));
  // Candidates are shown under the active terms; they are never a tab of their own.
  const candidates = data.authenticated && zone === "hot" ? visibleEntries("candidate") : [];
  dom.candidates.hidden = candidates.length === 0;
  dom.candidateList.replaceChildren(...candidates.map((entry) => listItem(entry, progress(entry))));
  const empty = entries.length === 0;
  dom.empty.hidden = !empty;
  if (empty) setMessageText(dom.emptyText, message(emptyText()));
  dom.retry.hidden = !(empty && data.sync === "error");
  const found = data.authenticated && (search || (zone === "hot" && filter !== "all"));
  dom.found.hidden = !found;
  if (found) setMessageText(dom.found, message("app.termsFound", { count: entries.length }));
}

function listItem(entry, note) {
  const item = element("li", "dictionary-item");
  const open = element("button", "dictionary-entry", { type: "button" });
  const term = element("span", "dictionary-term");
  term.textContent = String(entry.term ?? "");
  open.append(term);
  if (note) {
    const side = element("span", "dictionary-source");
    setMessageText(side, note);
    open.append(side);
  }
  open.addEventListener("click", () => openDetails(entry));
  item.append(open);
  return item;
}

// A candidate's learning progress: n of t corrections, and what the service does with them.
export function progress(entry) {
  const target = entry.evidence_target;
  const count = Math.min(Math.max(0, entry.evidence_count), target);
  if (entry.evaluation_status === "evaluating") return message("app.evaluating", { count, target });
  if (count >= target) return message("app.ready", { target });
  return message("app.collecting", { count, target });
}

const EVIDENCE = ["raw_evidence_snippet", "evidence_snippet", "original_evidence_snippet", "user_evidence_snippet"];
const evidenceOf = (entry) => EVIDENCE.map((k) => entry?.[k]).find((v) => typeof v === "string" && v.trim() !== "") ?? null;

// ---- dialogs

function closeDialog() {
  if (!dialog) return;
  dialog.element.close();
  dialog.element.remove();
  dialog = null;
}

async function requestClose() {
  if (!dialog || dialog.saving) return false;
  if (dialog.input && dialog.input.value !== dialog.initial) {
    const discard = await confirmAction({
      title: message("dictionary.discardTitle"),
      description: message("dictionary.discardBody"),
      tone: "danger",
    });
    if (!discard) return false;
  }
  closeDialog();
  return true;
}

function button(id, className, onClick) {
  const b = element("button", className, { type: "button" });
  setMessageText(b, message(id));
  b.addEventListener("click", onClick);
  return b;
}

function showDialog(titleId, entry, { editable, initial, actions }) {
  closeDialog();
  const el = element("dialog", "ui-dialog dictionary-dialog");
  const form = element("form", "dictionary-form", { method: "dialog" });
  const title = element("h2");
  setMessageText(title, message(titleId));
  form.append(title);
  let input = null;
  const problem = element("p", "dictionary-problem", { role: "alert" });
  if (editable) {
    const label = element("label", "dictionary-field");
    const caption = element("span");
    setMessageText(caption, message("dictionary.term"));
    input = element("input", "ui-input dictionary-input", { type: "text", autocomplete: "off", spellcheck: "false" });
    input.value = initial;
    input.addEventListener("input", () => {
      problem.textContent = "";
      for (const b of form.querySelectorAll("[data-unchanged-only]")) b.disabled = input.value !== initial;
    });
    label.append(caption, input);
    const rules = element("p", "dictionary-rules");
    setMessageText(rules, message("dictionaryRules.termsContainingNonASCIICharactersUpTo15Characters"));
    form.append(label, rules);
  } else {
    const term = element("p", "dictionary-term-static");
    term.textContent = String(entry?.term ?? "");
    form.append(term);
  }
  if (entry && zone === "negative") {
    const reason = element("p", "dictionary-reason");
    setMessageText(reason, message(`dictionary.reason.${REASONS[entry.reason] ?? "excluded"}`));
    form.append(reason);
  } else if (entry) {
    const facts = element("p", "dictionary-reason");
    setMessageText(facts, message(`dictionary.source.${entry.source}`));
    form.append(facts);
    if (entry.zone === "candidate") {
      const learning = element("p", "dictionary-progress");
      setMessageText(learning, progress(entry));
      form.append(learning);
      const evidence = evidenceOf(entry);
      if (evidence !== null) {
        const quote = element("blockquote", "dictionary-evidence");
        quote.textContent = evidence;
        form.append(quote);
      }
    }
  }
  const bar = element("div", "dictionary-actions");
  for (const a of actions) {
    const b = button(a.id, a.className ?? "btn-secondary", () => a.run());
    if (a.unchangedOnly) b.setAttribute("data-unchanged-only", "true");
    bar.append(b);
  }
  form.append(problem, bar);
  form.addEventListener("submit", (e) => e.preventDefault());
  el.append(form);
  installPopupClose(el, { onClose: () => requestClose() });
  el.addEventListener("cancel", (e) => {
    e.preventDefault();
    requestClose();
  });
  document.body.append(el);
  el.showModal();
  dialog = { element: el, form, input, problem, initial, entry, saving: false };
  input?.focus();
  return dialog;
}

// Runs a change with the dialog disabled; an answer after an account change is dropped unseen.
async function change(command, args, toastId) {
  const current = dialog;
  const account = accountGeneration;
  current.saving = true;
  current.form.inert = true;
  try {
    await invoke(command, args);
    if (account !== accountGeneration) return false;
    if (dialog === current) closeDialog();
    refresh({ silent: true, forced: true });
    showToast(message(toastId));
    return true;
  } catch (err) {
    if (account !== accountGeneration || dialog !== current) return false;
    setMessageText(current.problem, errorDescriptor(err, "native.dictionary.action_failed"));
    return false;
  } finally {
    current.saving = false;
    current.form.inert = false;
  }
}

async function saveTerm(entry) {
  const term = normalizeTerm(dialog.input.value);
  const problem = termProblem(term);
  if (problem) {
    setMessageText(dialog.problem, message(problem));
    return;
  }
  let saved;
  if (!entry) saved = await change("dictionary_create", { term }, "app.termAdded");
  else if (term === entry.term) return closeDialog();
  else {
    const args = { id: String(entry.id), term };
    if (Number.isSafeInteger(entry.version)) args.expectedVersion = entry.version;
    saved = await change("dictionary_update", args, "app.termUpdated");
  }
  // A saved term the list does not show gets a notice that leads to it.
  const shown = zone === "hot" && filter !== "auto" && term.toLocaleLowerCase().includes(search.toLocaleLowerCase());
  if (saved && !shown) showSavedNotice(term);
}

function hideSavedNotice() {
  savedNotice = null;
  if (dom) dom.notice.hidden = true;
}

function showSavedNotice(term) {
  savedNotice = { term, account: accountGeneration };
  if (dom) dom.notice.hidden = false;
}

// Finds the saved term (after one refresh when it is missing) and opens its details.
async function viewSavedTerm() {
  const notice = savedNotice;
  if (!notice) return;
  hideSavedNotice();
  const find = () => ZONES.flatMap((z) => data.zones[z]).find((e) => e.term === notice.term);
  let entry = find();
  if (!entry) {
    await refresh({ silent: true, forced: true });
    if (notice.account !== accountGeneration) return;
    entry = find();
  }
  if (!entry) {
    showToast(message("native.dictionary.action_failed"), { tone: "error" });
    return;
  }
  zone = entry.zone === "old" ? "old" : "hot";
  filter = "all";
  search = "";
  if (dom) dom.search.value = "";
  render();
  openDetails(entry);
}

function versionArgs(entry, extra = {}) {
  const args = { id: String(entry.id), ...extra };
  if (Number.isSafeInteger(entry.version)) args.expectedVersion = entry.version;
  return args;
}

async function deleteEntry(entry) {
  const confirmed = await confirmAction({
    title: message("dictionary.deleteTitle", { term: String(entry.term ?? "") }),
    description: message("dictionary.deleteBody"),
    confirmLabel: message("dictionary.delete"),
    tone: "danger",
  });
  if (confirmed && dialog?.entry === entry) await change("dictionary_delete", versionArgs(entry), "app.termDeleted");
}

export function openImport() {
  if (!data.authenticated || importDialog) return;
  closeDialog();
  const handle = openImportDialog({
    generation: () => accountGeneration,
    normalize: normalizeTerm,
    refresh: () => refresh({ silent: true, forced: true }),
    onClose: () => {
      if (importDialog === handle) importDialog = null;
    },
  });
  importDialog = handle;
}

export function openNewTerm(initial = "") {
  if (!data.authenticated) return;
  showDialog("dictionary.newTerm", null, {
    editable: true,
    initial,
    actions: [{ id: "dictionary.save", className: "btn-primary", run: () => saveTerm(null) }],
  });
  if (initial && dialog) dialog.initial = "";
}

function openDetails(entry) {
  if (zone === "negative") {
    showDialog("dictionary.termDetails", entry, {
      editable: false,
      initial: "",
      actions: [{ id: "dictionary.addAgain", className: "btn-primary", run: () => openNewTerm(String(entry.term ?? "")) }],
    });
    return;
  }
  const activate = (id, toast) => ({ id, className: "btn-primary", unchangedOnly: true, run: () => change("dictionary_activate", versionArgs(entry, { accountRevision: data.accountRevision }), toast) });
  const remove = { id: "dictionary.delete", className: "btn-danger", run: () => deleteEntry(entry) };
  const actions =
    entry.zone === "hot"
      ? [{ id: "dictionary.save", className: "btn-primary", run: () => saveTerm(entry) }, remove]
      : entry.zone === "candidate"
        ? [activate("app.activateTerm", "app.termActivated"), remove]
        : [activate("dictionary.restore", "app.termRestored")];
  showDialog("dictionary.termDetails", entry, { editable: entry.zone === "hot", initial: String(entry.term ?? ""), actions });
}

// ---- the two switches of the voice settings

export function settingsState() {
  return {
    authenticated: data.authenticated,
    cloudLearning: data.cloudLearning,
    notifications: data.notifications,
    syncPending: data.syncPending,
    saving: { cloud: switches.cloud, notify: switches.notify },
    status: switches.status,
    retry: switches.retry,
  };
}

export function onSettingsChange(listener) {
  settingsListeners.add(listener);
  return () => settingsListeners.delete(listener);
}

// The settings of the signed-in account, for a page that shows the switches without the view.
export function loadSettings() {
  return refresh({ silent: true, forced: true, settings: true });
}

export async function setCloudLearning(enabled) {
  if (switches.cloud) return;
  const account = accountGeneration;
  const previous = data.cloudLearning;
  switches.cloud = true;
  switches.retry = false;
  settingsRevision += 1;
  if (!enabled) data.cloudLearning = false;
  switches.status = message(enabled ? "settings.turningOnCloudLearning" : "settings.turningOffAndSyncingCloudLearning");
  announceSettings();
  try {
    const answer = await invoke("dictionary_set_cloud_learning", { enabled });
    if (account !== accountGeneration) return;
    if (answer?.sync_pending === true) {
      data.cloudLearning = false;
      data.syncPending = true;
      switches.status = message("settings.turnedOffLocallyCloudSyncIsStillPending");
      switches.retry = true;
      showToast(message("settings.learningIsOffLocallyCloudSyncIsStillPending"), { tone: "warning" });
    } else {
      data.cloudLearning = answer?.cloud_learning_enabled === true;
      data.syncPending = false;
      switches.status = null;
      refresh({ silent: true, forced: true, settings: true });
    }
  } catch {
    if (account !== accountGeneration) return;
    data.cloudLearning = previous;
    switches.status = null;
    showToast(message(enabled ? "settings.couldNotTurnOnLearningTryAgainLater" : "settings.couldNotConfirmThatLearningIsOffTryAgainLater"), { tone: "error" });
  } finally {
    if (account === accountGeneration) {
      switches.cloud = false;
      announceSettings();
    }
  }
}

export async function setNotifications(enabled) {
  if (switches.notify) return;
  const account = accountGeneration;
  switches.notify = true;
  settingsRevision += 1;
  announceSettings();
  try {
    const answer = await invoke("dictionary_set_notifications", { enabled });
    if (account !== accountGeneration) return;
    data.notifications = typeof answer?.notifications_enabled === "boolean" ? answer.notifications_enabled : enabled;
  } catch (err) {
    if (account !== accountGeneration) return;
    const error = formatDescriptor(errorDescriptor(err, "native.dictionary.action_failed"));
    showToast(message("settings.notificationSettingsCouldNotBeSaved", { error }), { tone: "error" });
  } finally {
    if (account === accountGeneration) {
      switches.notify = false;
      announceSettings();
    }
  }
}

// ---- export

function setTransferStatus(descriptor) {
  if (!dom) return;
  dom.transfer.hidden = descriptor === null;
  if (descriptor !== null) setMessageText(dom.transfer, descriptor);
}

// One export at a time: the native save panel, then the file; progress arrives as events.
export async function exportActiveTerms() {
  if (exporting) return;
  const account = accountGeneration;
  const operation = { id: randomUuid(), revision: null, account };
  exporting = operation;
  const current = () => exporting === operation && account === accountGeneration;
  dom.export.disabled = true;
  setTransferStatus(message("dictionaryTransfer.openingSaveDialog"));
  try {
    const state = await invoke("dictionary_transfer_state");
    if (!current()) return;
    if (!state?.authenticated || !Number.isSafeInteger(state?.account_revision)) {
      showToast(message("dictionaryTransfer.signInBeforeExportingActiveTerms"), { tone: "error" });
      return;
    }
    operation.revision = state.account_revision;
    const answer = await invoke("dictionary_export_csv", { accountRevision: operation.revision, operationId: operation.id });
    if (!current()) return;
    if (answer?.saved === true) {
      const id = answer.cache_hit === true ? "dictionaryTransfer.exportedActiveTermsFromCache" : "dictionaryTransfer.exportedActiveTerms";
      showToast(message(id, { count: Number(answer.count) || 0 }));
    }
  } catch (err) {
    if (!current()) return;
    const error = formatDescriptor(errorDescriptor(err, "native.dictionary.action_failed"));
    showToast(message("dictionaryTransfer.exportFailed", { error }), { tone: "error" });
  } finally {
    if (exporting === operation) {
      exporting = null;
      if (dom) dom.export.disabled = false;
      setTransferStatus(null);
    }
  }
}

function exportProgress(payload) {
  const operation = exporting;
  if (!operation || operation.account !== accountGeneration) return;
  if (payload?.operation_id !== operation.id || payload?.account_revision !== operation.revision) return;
  setTransferStatus(message(payload.stage === "saving" ? "dictionaryTransfer.savingTerms" : "dictionaryTransfer.syncingTerms"));
}

// ---- account change and set-up

const isShown = () => document.body.getAttribute("data-view") === "personalize";

function accountChanged(payload) {
  accountGeneration += 1;
  refreshGeneration += 1;
  followUp = null;
  running = null;
  lastAttempt = -Infinity;
  exporting = null;
  settingsRevision += 1;
  switches.cloud = false;
  switches.notify = false;
  switches.status = null;
  switches.retry = false;
  if (dom) dom.export.disabled = false;
  setTransferStatus(null);
  closeDialog();
  importDialog?.discard();
  importDialog = null;
  hideSavedNotice();
  data = freshData();
  render();
  announceSettings();
  // Shown or not: the refresh reads the new account's dictionary settings, which learning after
  // an insertion waits for. A change still under way is followed by its end, which refreshes.
  if (payload?.transition !== true) refresh({ silent: true, forced: true });
}

function build(panel) {
  const header = element("header", "view-header");
  const title = element("h1");
  title.setAttribute("data-message-id", "index.dictionary");
  const tools = element("div", "dictionary-tools");
  const add = button("dictionary.addTerm", "btn-primary dictionary-add", () => openNewTerm());
  const again = button("dictionary.refresh", "btn-secondary dictionary-refresh", () => refresh({ silent: false, forced: true }));
  const exportButton = button("dictionaryTransfer.exportActiveTermsAsCsv", "btn-secondary dictionary-export", () => exportActiveTerms());
  const importButton = button("dictionaryTransfer.importTerms", "btn-secondary dictionary-import-open", () => openImport());
  tools.append(again, importButton, exportButton, add);
  header.append(title, tools);

  const tabBar = element("div", "dictionary-tabs", { role: "tablist" });
  const tabs = new Map();
  for (const z of TABS) {
    const tab = element("button", "dictionary-tab", { type: "button", role: "tab", "data-zone": z });
    const name = element("span");
    setMessageText(name, message(`dictionary.zone.${z}`));
    tab.append(name, element("span", "dictionary-tab-count"));
    tab.addEventListener("click", () => {
      zone = z;
      render();
    });
    tabs.set(z, tab);
    tabBar.append(tab);
  }
  const help = element("p", "dictionary-help");
  const meter = element("meter", "dictionary-meter", { min: "0" });
  const toolbar = element("div", "dictionary-toolbar");
  const filterBar = element("div", "dictionary-filters");
  const filters = new Map();
  for (const f of FILTERS) {
    const b = button(`dictionary.filter.${f}`, "dictionary-filter", () => {
      filter = f;
      render();
    });
    filters.set(f, b);
    filterBar.append(b);
  }
  const searchField = element("input", "search-field dictionary-search", { type: "search", "data-message-placeholder": "dictionary.search" });
  searchField.setAttribute("data-message-aria-label", "dictionary.search");
  searchField.addEventListener("input", () => {
    search = searchField.value.trim();
    render();
  });
  toolbar.append(filterBar, searchField);
  const found = element("p", "dictionary-found", { role: "status" });
  const transfer = element("p", "dictionary-transfer-status", { role: "status" });
  transfer.hidden = true;
  const list = element("ul", "dictionary-list");
  const candidates = element("section", "dictionary-candidates");
  const candidatesTitle = element("h2");
  setMessageText(candidatesTitle, message("app.candidates"));
  const candidatesHelp = element("p", "dictionary-help");
  setMessageText(candidatesHelp, message("app.addedToActiveTermsAfterValidCorrectionsInTwo"));
  const candidateList = element("ul", "dictionary-list");
  candidates.append(candidatesTitle, candidatesHelp, candidateList);
  candidates.hidden = true;
  const notice = element("div", "dictionary-notice", { role: "status" });
  const noticeText = element("span");
  setMessageText(noticeText, message("app.termSaved"));
  notice.append(noticeText, button("app.view", "btn-secondary dictionary-notice-view", () => viewSavedTerm()));
  notice.hidden = true;
  const empty = element("div", "dictionary-empty ui-empty");
  const emptyText = element("strong");
  const retry = button("app.retry", "btn-secondary", () => refresh({ silent: false, forced: true }));
  empty.append(emptyText, retry);
  panel.classList.add("dictionary-view");
  panel.replaceChildren(header, transfer, notice, tabBar, help, meter, toolbar, found, list, empty, candidates);
  dom = { tabs, filters, filterBar, help, meter, add, import: importButton, export: exportButton, transfer, notice, list, candidates, candidateList, empty, emptyText, retry, found, search: searchField };
}

export default {
  id: "personalize",
  mount(panel) {
    build(panel);
    addEventListener("focus", () => {
      if (isShown()) refresh();
    });
    document.addEventListener("visibilitychange", () => {
      if (isShown() && document.visibilityState === "visible") refresh();
    });
    render();
  },
  open() {
    refresh();
  },
  accountChange: accountChanged,
  dialogOpen: () => dialog !== null || importDialog !== null,
  saving: () => dialog?.saving === true || importDialog?.busy() === true,
  closeDialogs: () => (importDialog ? importDialog.close() : requestClose()),
  exportProgress,
  // A change made elsewhere: the throttle no longer holds.
  reloadSilently() {
    lastAttempt = -Infinity;
    if (isShown()) refresh({ silent: true, forced: true });
  },
  select({ filter: f, zone: z } = {}) {
    if (FILTERS.includes(f)) filter = f;
    if (TABS.includes(z)) zone = z;
    render();
  },
};
