// The History view: dictations, text transforms and saved answers of the signed-in account, newest
// first, by category and search text, fifty at a time; an entry's detail with its display options,
// copy, delete, diagnostic id and the export of the recording's diagnostic records.
import translationCatalog from "../../../../../i18n/translation_languages.json";
import { invokeCommand } from "../../../kit/bridge/channel.js";
import { errorDescriptor } from "../../../kit/bridge/errors.js";
import { readStorage, writeStorage } from "../../../kit/bridge/storage.js";
import { createDiagnosticsExportRunner } from "../diagnostics-export.js";
import { confirmAction } from "../../../kit/dialogs.js";
import { openHistoryFeedback } from "../history-feedback.js";
import { bindMessageAttribute, createMessageDescriptor, currentLocale, setMessageText } from "../../../kit/i18n.js";
import { wavBlob } from "../../../lib/recording-audio.js";
import { iconMarkup } from "../../../kit/ui-icons.js";
import { showToast } from "../../../kit/toast.js";
import { MAX_RETENTION, applyRetention } from "../history-retention.js";
import { collator, dateTimeFormat, displayNames } from "../../../lib/intl.js";

export const PAGE_SIZE = 50;
export const REFRESH_MS = 5000;
export const SEARCH_DEBOUNCE_MS = 250;
export const COPIED_MS = 1800;
const CATEGORIES = ["all", "voice", "assistant", "translation"];
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
export const SPEEDS = [0.5, 0.75, 1, 1.25, 1.5, 2];
export const RETENTION_KEY = "parlino-history-retention-by-type";
const RETENTION_TYPES = ["voice", "assistant", "translation"];
const RETENTION_CHOICES = ["10", "50", "100", "500", "1000", "5000", "forever", "custom"];
export { MAX_RETENTION };
const TRANSLATION_MODES = ["raw_translate", "cleanup_translate"];

const keyOf = (entry) => `${entry?.kind ?? "voice"}:${entry?.id ?? ""}`;
const message = (id, values) => createMessageDescriptor(id, values);
const element = (tag, className, attributes = {}) => {
  const el = document.createElement(tag);
  if (className) el.className = className;
  for (const [k, v] of Object.entries(attributes)) el.setAttribute(k, v);
  return el;
};

// Everything the view holds; replaced whole on an account change.
function freshState() {
  return {
    items: [],
    total: 0,
    cursor: null,
    // The store's list revision all shown pages were read at; null when unknown or mixed.
    revision: null,
    selected: null,
    details: new Map(),
    notices: new Map(),
    pendingOptions: new Set(),
    copied: null,
    loaded: false,
    failed: false,
  };
}

let dom = null;
let state = freshState();
let category = "all";
let query = "";
let shown = false;
let request = 0; // every list load takes the next number; older answers are dropped
let loading = false;
let refreshQueued = false;
let moreQueued = false; // the end of the list came into view during a load
let dataRevision = 0;
let accountGeneration = 0;
let searchTimer = null;
let refreshTimer = null;
let copiedTimer = null;
let writer = null; // the page's settings writer, from the mount context
let speed = 1;
let player = null; // the one audio player: { key, audio, url }
const diagnosticExports = createDiagnosticsExportRunner({ invoke: (c, a) => invoke(c, a), onChange: () => render() });
let operation = null; // the key of the entry being re-run; one at a time
// The open translation choice: { key, loading, mode, language, favourites }; one at a time.
let translation = null;

const invoke = (command, args) => invokeCommand(command, args);

// ---- loading

function listArgs(cursor) {
  return { query, category, cursor, limit: PAGE_SIZE };
}

function answerPage(answer) {
  const items = Array.isArray(answer?.items) ? answer.items : [];
  return {
    items,
    total: Number.isSafeInteger(answer?.total) ? answer.total : items.length,
    cursor: answer?.next_cursor ?? null,
    revision: Number.isSafeInteger(answer?.revision) ? answer.revision : null,
  };
}

function dedupe(items) {
  const seen = new Set();
  return items.filter((entry) => {
    const key = keyOf(entry);
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}

// Runs `work` as the current load; its result is applied only while nothing overtook it. A result
// that returns false changed nothing and leaves the list as it is drawn. A refresh and then more
// entries asked for meanwhile follow.
async function runLoad(work) {
  const mine = ++request;
  const generation = accountGeneration;
  const revision = dataRevision;
  loading = true;
  let changed = true;
  try {
    const result = await work();
    if (mine !== request || generation !== accountGeneration) return;
    if (revision !== dataRevision) {
      refreshQueued = true;
      return;
    }
    changed = result() !== false || state.failed;
    state.failed = false;
  } catch (err) {
    if (mine !== request || generation !== accountGeneration) return;
    state.failed = true;
    console.warn("History could not be loaded", err);
  } finally {
    if (mine === request) {
      loading = false;
      state.loaded = true;
      if (changed) render();
      else if (dom) dom.more.disabled = false;
      if (refreshQueued) {
        refreshQueued = false;
        refresh();
      } else if (moreQueued) {
        loadMore();
      }
    }
  }
}

function reload() {
  state.items = [];
  state.total = 0;
  state.cursor = null;
  state.revision = null;
  moreQueued = false;
  render();
  return runLoad(async () => {
    const page = answerPage(await invoke("ui_history_list", listArgs(null)));
    return () => {
      state.items = dedupe(page.items);
      state.total = page.total;
      state.cursor = page.cursor;
      state.revision = page.revision;
      keepSelection();
    };
  });
}

// The next page; asked for during a load, it follows that load.
function loadMore() {
  if (!state.cursor) return;
  if (loading) {
    moreQueued = true;
    return;
  }
  moreQueued = false;
  const cursor = state.cursor;
  return runLoad(async () => {
    const page = answerPage(await invoke("ui_history_list", listArgs(cursor)));
    return () => {
      state.items = dedupe([...state.items, ...page.items]);
      state.total = page.total;
      state.cursor = page.cursor;
      if (page.revision !== state.revision) state.revision = null;
    };
  });
}

// Reads the first page; when the store's list revision is the one all shown pages were read at,
// nothing they show changed. Otherwise reloads from the start until as many entries as were shown,
// and the selected one, are back.
function refresh() {
  if (searchTimer !== null) return;
  if (loading) {
    refreshQueued = true;
    return;
  }
  const wanted = Math.max(state.items.length, 1);
  const maxPages = Math.ceil(state.items.length / PAGE_SIZE) + 2;
  const selected = state.selected;
  const held = state.loaded ? state.revision : null;
  return runLoad(async () => {
    const first = answerPage(await invoke("ui_history_list", listArgs(null)));
    if (held !== null && first.revision === held) return () => false;
    let items = dedupe(first.items);
    let total = first.total;
    let cursor = first.cursor;
    let revision = first.revision;
    for (let pages = 1; pages < maxPages; pages++) {
      const hasSelected = selected === null || items.some((e) => keyOf(e) === selected);
      if (!cursor || (items.length >= wanted && hasSelected)) break;
      const page = answerPage(await invoke("ui_history_list", listArgs(cursor)));
      items = dedupe([...items, ...page.items]);
      total = page.total;
      cursor = page.cursor;
      if (page.revision !== revision) revision = null;
    }
    return () => {
      state.items = items;
      state.total = total;
      state.cursor = cursor;
      state.revision = revision;
      keepSelection();
    };
  });
}

function keepSelection() {
  for (const entry of state.items) {
    const detail = state.details.get(keyOf(entry));
    if (detail) Object.assign(entry, detail, pickListFields(entry));
  }
  if (state.items.some((e) => keyOf(e) === state.selected)) return;
  state.selected = state.items.length ? keyOf(state.items[0]) : null;
  if (state.selected) loadDetail(state.selected);
}

// The list's own fields win over an older detail for what the list shows.
function pickListFields(entry) {
  const { display_text, title, status, total } = entry;
  return Object.fromEntries(Object.entries({ display_text, title, status, total }).filter(([, v]) => v !== undefined));
}

function entryByKey(key) {
  return state.items.find((e) => keyOf(e) === key) ?? null;
}

async function loadDetail(key) {
  const entry = entryByKey(key);
  if (!entry || entry.kind === "assistant") return;
  const generation = accountGeneration;
  try {
    const detail = await invoke("ui_history_detail", { id: String(entry.id) });
    if (generation !== accountGeneration) return;
    state.details.set(key, detail);
    const current = entryByKey(key);
    if (current) Object.assign(current, detail);
    state.notices.delete(key);
  } catch (err) {
    if (generation !== accountGeneration) return;
    state.notices.set(key, createMessageDescriptor("historyDemo.couldNotLoadThisRecordTryAgainLater"));
    console.warn("A history record could not be loaded", err);
  }
  render();
}

// ---- actions

function select(key) {
  if (state.selected === key) return;
  releasePlayer();
  translation = null;
  state.selected = key;
  render();
  if (!state.details.has(key)) loadDetail(key);
}

async function changeDisplay(entry, changes) {
  const key = keyOf(entry);
  if (state.pendingOptions.has(key)) return;
  if (entry.kind === "assistant") {
    Object.assign(entry, changes);
    render();
    return;
  }
  state.pendingOptions.add(key);
  const generation = accountGeneration;
  render();
  try {
    const detail = await invoke("ui_history_view_state", { id: Number(entry.id), changes });
    if (generation !== accountGeneration) return;
    dataRevision += 1;
    state.details.set(key, detail);
    const current = entryByKey(key);
    if (current) Object.assign(current, detail);
    state.notices.delete(key);
  } catch (err) {
    if (generation !== accountGeneration) return;
    state.notices.set(key, createMessageDescriptor("historyDemo.couldNotSaveDisplayOptionsPleaseTryAgain"));
    console.warn("Display options could not be saved", err);
  } finally {
    if (generation === accountGeneration) {
      state.pendingOptions.delete(key);
      render();
    }
  }
}

function shownText(entry) {
  if (entry.kind === "assistant") return entry.answer ?? "";
  if (entry.show_original === true) return entry.raw_text ?? entry.display_text ?? "";
  return entry.display_text ?? entry.clean_text ?? entry.title ?? "";
}

async function copyEntry(entry) {
  const key = keyOf(entry);
  const historyId = entry.kind === "voice" && /^\d+$/.test(String(entry.id)) ? Number(entry.id) : null;
  try {
    await invoke("copy_text", { text: shownText(entry), historyId });
    state.copied = key;
    clearTimeout(copiedTimer);
    copiedTimer = setTimeout(() => {
      if (state.copied === key) state.copied = null;
      render();
    }, COPIED_MS);
    render();
  } catch (err) {
    console.warn("The text could not be copied", err);
    state.notices.set(key, createMessageDescriptor("historyDemo.textSelectedPressCtrlCToCopy"));
    render();
    selectText(dom.detail.querySelector(".history-detail-text"));
  }
}

function selectText(node) {
  if (!node) return;
  const range = document.createRange();
  range.selectNodeContents(node);
  const selection = getSelection();
  selection?.removeAllRanges();
  selection?.addRange(range);
}

async function deleteEntry(entry) {
  const confirmed = await confirmAction({
    title: createMessageDescriptor("historyFeedback.deleteTitle"),
    description: createMessageDescriptor("historyFeedback.deleteDetail"),
    confirmLabel: createMessageDescriptor("historyFeedback.delete"),
    cancelLabel: createMessageDescriptor("confirmDialog.cancel"),
    tone: "danger",
  });
  if (!confirmed) return;
  const generation = accountGeneration;
  try {
    if (entry.kind === "assistant") await invoke("ui_delete_assistant_history", { id: String(entry.id) });
    else await invoke("ui_delete_history", { id: Number(entry.id) });
    if (generation !== accountGeneration) return;
    dataRevision += 1;
    state.details.delete(keyOf(entry));
  } catch (err) {
    if (generation !== accountGeneration) return;
    showToast(errorDescriptor(err, "native.app.action_failed"), { tone: "error" });
  }
  refresh();
}

async function copyDiagnosticId(entry) {
  const key = keyOf(entry);
  let sessionId = entry.session_id;
  if (typeof sessionId !== "string" && entry.kind !== "assistant") {
    await loadDetail(key);
    sessionId = entryByKey(key)?.session_id;
  }
  if (typeof sessionId !== "string" || !UUID.test(sessionId)) {
    state.notices.set(key, createMessageDescriptor("historyDemo.thisRecordHasNoDiagnosticID"));
    render();
    return;
  }
  try {
    await invoke("copy_text", { text: sessionId, historyId: null });
    showToast(createMessageDescriptor("history.diagnosticIdCopied"));
  } catch (err) {
    console.warn("The diagnostic id could not be copied", err);
    showToast(errorDescriptor(err, "native.app.action_failed"), { tone: "error" });
  }
}

// ---- re-running

// The notices that tell of a failure, shown as errors.
const errorNotices = new WeakSet();
const RERUN_NOTICES = { retry: "historyDemo.retrying", recognize: "history.rerun.transcribing", clean: "historyDemo.rewriting2" };
const blank = (text) => typeof text !== "string" || text.trim() === "";

// The re-run actions a selected voice entry offers: retry after a failure, recognition with audio,
// cleanup with a source text; none while it or another entry is processing.
function rerunActions(entry) {
  if (entry.kind !== "voice" || entry.status === "processing" || operation !== null || !state.details.has(keyOf(entry))) return [];
  const actions = [];
  if (["error", "no_text", "dismissed"].includes(entry.status)) actions.push("retry");
  if (entry.has_audio === true) actions.push("recognize");
  if (!blank(entry.raw_text) || !blank(entry.retry_raw_text)) actions.push("clean");
  return actions;
}

function errorId(err) {
  for (const v of [err, err?.message, err?.message_descriptor]) if (v && typeof v === "object" && typeof v.id === "string") return v.id;
  return null;
}

// What a failed re-run leaves on its entry: the refusals as they are, the account's five running
// voice tasks, and otherwise that the original is kept (also when the entry stays completed).
export function rerunFailure(err) {
  const id = errorId(err);
  if (id === "outputRules.chooseHistoryTranslationLanguage" || id === "outputRules.historyRetryUnavailable") return createMessageDescriptor(id);
  if (err?.code === "voice_concurrency_limit" || id === "native.voice_failure.concurrency_limit.message")
    return createMessageDescriptor("app.thisAccountAlreadyHas5VoiceTasksRunningWait");
  return createMessageDescriptor("app.processingDidNotFinishYourOriginalTextIsSaved");
}

async function rerun(entry, action) {
  const key = keyOf(entry);
  if (!rerunActions(entry).includes(action)) return;
  operation = key;
  const generation = accountGeneration;
  state.notices.set(key, createMessageDescriptor(RERUN_NOTICES[action]));
  render();
  try {
    const answer = await invoke("ui_reprocess_history", { id: Number(entry.id), action });
    if (generation !== accountGeneration) return;
    const current = entryByKey(key);
    if (current && answer && typeof answer === "object") Object.assign(current, answer);
    state.details.set(key, { ...(state.details.get(key) ?? {}), ...(answer ?? {}) });
    state.notices.delete(key);
  } catch (err) {
    if (generation !== accountGeneration) return;
    console.warn("The record could not be processed again", err);
    state.notices.delete(key);
    await loadDetail(key);
    const notice = rerunFailure(err);
    errorNotices.add(notice);
    state.notices.set(key, notice);
    if (errorId(err) === "outputRules.chooseHistoryTranslationLanguage") openTranslation(entry, false);
  } finally {
    if (generation === accountGeneration) {
      operation = null;
      dataRevision += 1;
      render();
      refresh();
    }
  }
}

// ---- translating again

const translatable = (entry) => entry.kind === "voice" && entry.status !== "processing" && operation === null && state.details.has(keyOf(entry));

function languageName(code) {
  try {
    const name = displayNames([currentLocale()], { type: "language" }).of(code);
    if (name && name !== code) return name;
  } catch {
    // an engine without the name falls back to the language's own
  }
  return translationCatalog.languages.find((l) => l.code === code)?.native_name ?? code;
}

// The target languages to choose from: the favourites first, then every other one by name.
function languageChoices(favourites) {
  const known = new Set(translationCatalog.languages.map((l) => l.code));
  const first = favourites.filter((code) => known.has(code));
  const names = collator(currentLocale());
  const rest = translationCatalog.languages
    .map((l) => l.code)
    .filter((code) => !first.includes(code))
    .map((code) => ({ code, name: languageName(code) }))
    .sort((a, b) => names.compare(a.name, b.name));
  return [...first.map((code) => ({ code, name: languageName(code) })), ...rest];
}

// Opens the translation choice for the entry: the saved translation mode, and the saved target
// language as the preset unless `preset` is false.
async function openTranslation(entry, preset) {
  const key = keyOf(entry);
  const generation = accountGeneration;
  translation = { key, loading: true, mode: "cleanup_translate", language: "", favourites: [] };
  render();
  let settings = null;
  try {
    settings = await invoke("ui_output_settings");
  } catch (err) {
    console.warn("The translation settings could not be read", err);
  }
  if (generation !== accountGeneration || translation?.key !== key) return;
  const favourites = Array.isArray(settings?.target_language_favorites) ? settings.target_language_favorites.filter((c) => typeof c === "string") : [];
  translation = {
    key,
    loading: false,
    mode: TRANSLATION_MODES.includes(settings?.translation_output_mode) ? settings.translation_output_mode : "cleanup_translate",
    language: preset && typeof settings?.target_language === "string" ? settings.target_language : "",
    favourites,
  };
  render();
}

async function translateEntry(entry) {
  const key = keyOf(entry);
  const choice = translation;
  if (!choice || choice.key !== key || choice.loading || !choice.language || !translatable(entry)) return;
  translation = null;
  operation = key;
  const generation = accountGeneration;
  state.notices.set(key, createMessageDescriptor("history.rerun.translating"));
  render();
  try {
    const answer = await invoke("ui_history_translate", { id: Number(entry.id), outputMode: choice.mode, targetLanguage: choice.language });
    if (generation !== accountGeneration) return;
    const current = entryByKey(key);
    if (current && answer && typeof answer === "object") Object.assign(current, answer);
    state.details.set(key, { ...(state.details.get(key) ?? {}), ...(answer ?? {}) });
    state.notices.set(key, createMessageDescriptor("historyDemo.translationSavedPreviousVersionsRemainAvailable"));
  } catch (err) {
    if (generation !== accountGeneration) return;
    console.warn("The record could not be translated", err);
    await loadDetail(key);
    state.notices.set(key, createMessageDescriptor("historyDemo.translationDidNotCompleteExistingContentWasKeptPlease"));
  } finally {
    if (generation === accountGeneration) {
      operation = null;
      dataRevision += 1;
      render();
      refresh();
    }
  }
}

function translationPanel(entry) {
  const panel = element("div", "history-translate");
  if (translation.loading) {
    const line = element("p", "history-translate-loading", { role: "status" });
    setMessageText(line, createMessageDescriptor("historyDemo.loadingTranslationOptions"));
    panel.append(line);
    return panel;
  }
  const label = element("label", "history-translate-target");
  const caption = element("span");
  setMessageText(caption, createMessageDescriptor("history.translate.target"));
  const picker = element("select", "ui-input history-translate-language");
  const none = element("option");
  none.value = "";
  setMessageText(none, createMessageDescriptor("history.translate.choose"));
  picker.append(none);
  for (const { code, name } of languageChoices(translation.favourites)) {
    const option = element("option");
    option.value = code;
    option.textContent = name;
    picker.append(option);
  }
  picker.value = translation.language;
  if (picker.value !== translation.language) picker.value = "";
  const run = button("historyDemo.translate", "btn-primary history-translate-run", () => translateEntry(entry), { disabled: picker.value === "" });
  picker.addEventListener("change", () => {
    if (translation?.key === keyOf(entry)) translation.language = picker.value;
    run.disabled = picker.value === "";
  });
  label.append(caption, picker);
  panel.append(
    label,
    run,
    button("confirmDialog.cancel", "btn-subtle history-translate-cancel", () => {
      translation = null;
      render();
    }),
  );
  return panel;
}

// ---- audio

function releasePlayer() {
  if (!player) return;
  player.audio.pause();
  player.audio.removeAttribute("src");
  URL.revokeObjectURL(player.url);
  player.audio.remove();
  player = null;
}

function notify(key, descriptor) {
  state.notices.set(key, descriptor);
  render();
}

// Loads the entry's WAV bytes and plays them from memory; any other player stops.
async function startPlayer(entry) {
  const key = keyOf(entry);
  const generation = accountGeneration;
  let blob = null;
  try {
    blob = wavBlob(await invoke("ui_history_audio", { id: Number(entry.id) }));
  } catch (err) {
    console.warn("The recording could not be loaded", err);
  }
  if (generation !== accountGeneration || state.selected !== key) return;
  if (!blob) {
    notify(key, createMessageDescriptor("historyDemo.couldNotLoadThisRecordingPleaseTryAgain"));
    return;
  }
  releasePlayer();
  const audio = element("audio", "history-audio-player");
  audio.controls = true;
  const url = URL.createObjectURL(blob);
  audio.src = url;
  audio.playbackRate = speed;
  audio.addEventListener("error", () => notify(key, createMessageDescriptor("historyDemo.couldNotPlayThisRecordingTheFileMayBe")));
  player = { key, audio, url };
  state.notices.delete(key);
  render();
  try {
    await audio.play();
  } catch (err) {
    if (player?.audio !== audio) return;
    const id = err?.name === "NotAllowedError" ? "historyDemo.clickTheAudioPlayerToBeginPlayback" : "historyDemo.couldNotPlayThisRecordingTheFileMayBe";
    notify(key, createMessageDescriptor(id));
  }
}

async function openAudio(entry) {
  await changeDisplay(entry, { show_audio: true });
  const current = entryByKey(keyOf(entry));
  if (current?.show_audio === true) startPlayer(current);
}

async function closeAudio(entry) {
  if (player?.key === keyOf(entry)) releasePlayer();
  await changeDisplay(entry, { show_audio: false });
}

async function revealAudio(entry) {
  try {
    await invoke("ui_open_history_audio", { id: Number(entry.id) });
  } catch (err) {
    console.warn("The recording's location could not be opened", err);
    notify(keyOf(entry), createMessageDescriptor("historyDemo.couldNotOpenTheRecordingSLocationTryAgain"));
  }
}

function audioPanel(entry, pending) {
  const key = keyOf(entry);
  const panel = element("div", "history-audio");
  if (player?.key === key) panel.append(player.audio);
  else panel.append(button("history.audio.show", "btn-secondary history-audio-play", () => startPlayer(entry)));
  const label = element("label", "history-audio-speed");
  const caption = element("span");
  setMessageText(caption, createMessageDescriptor("history.audio.speed"));
  const picker = element("select", "ui-input");
  for (const value of SPEEDS) {
    const option = element("option");
    option.value = String(value);
    option.textContent = `${value}×`;
    option.selected = value === speed;
    picker.append(option);
  }
  picker.addEventListener("change", () => {
    speed = Number(picker.value);
    if (player) player.audio.playbackRate = speed;
  });
  label.append(caption, picker);
  panel.append(
    label,
    button("history.audio.reveal", "btn-subtle history-audio-reveal", () => revealAudio(entry)),
    button("history.audio.hide", "btn-subtle history-audio-hide", () => closeAudio(entry), { disabled: pending }),
  );
  return panel;
}

// ---- retention by type

function retentionMap() {
  let stored = {};
  try {
    stored = JSON.parse(readStorage(RETENTION_KEY, "{}") ?? "{}") ?? {};
  } catch {
    stored = {};
  }
  const map = {};
  for (const type of RETENTION_TYPES) {
    const v = String(stored[type] ?? "50");
    const count = /^\d+$/.test(v) ? Number(v) : 0;
    map[type] = v === "forever" || (count >= 1 && count <= MAX_RETENTION) ? v : "50";
  }
  return map;
}

// "forever" when any type keeps everything, else the largest count.
export function accountRetention(map) {
  const values = RETENTION_TYPES.map((t) => map[t]);
  if (values.includes("forever")) return "forever";
  return Math.max(...values.map(Number));
}

// Deletes every entry of `type` after the newest `keep`, paging to the end; failures are skipped.
async function pruneType(type, keep) {
  const entries = [];
  let cursor = null;
  do {
    const page = answerPage(await invoke("ui_history_list", { query: "", category: type, cursor, limit: PAGE_SIZE }));
    entries.push(...page.items);
    cursor = page.cursor;
  } while (cursor);
  for (const entry of dedupe(entries).slice(keep)) {
    try {
      if (entry.kind === "assistant") await invoke("ui_delete_assistant_history", { id: String(entry.id) });
      else if (/^\d+$/.test(String(entry.id))) await invoke("ui_delete_history", { id: Number(entry.id) });
    } catch (err) {
      console.warn("A history entry could not be deleted", err);
    }
  }
}

async function changeTypeRetention(type, value) {
  const before = retentionMap();
  const next = { ...before, [type]: value };
  writeStorage(RETENTION_KEY, JSON.stringify(next));
  const generation = accountGeneration;
  const applied = await applyRetention(accountRetention(next), { invoke, writer });
  if (!applied) {
    writeStorage(RETENTION_KEY, JSON.stringify(before));
    render();
    return;
  }
  if (value !== "forever" && generation === accountGeneration) {
    try {
      await pruneType(type, Number(value));
    } catch (err) {
      console.warn("History could not be trimmed to its retention", err);
    }
    dataRevision += 1;
  }
  refresh();
}

// ---- rendering

// The application as a person knows it: the name recorded for it, or the file name of a recorded
// executable path; none for an unknown one.
// The desktop's name for the entry's application when native code found one, else its program.
function entryApplicationName(entry) {
  const named = typeof entry?.target_app_name === "string" ? entry.target_app_name.trim() : "";
  return named || applicationName(entry?.target_app);
}

export function applicationName(recorded) {
  const text = typeof recorded === "string" ? recorded.trim() : "";
  if (text === "" || text.toLowerCase() === "unknown") return null;
  if (!text.includes("/")) return text;
  const name = text.replace(/\/+$/, "").split("/").pop();
  return name ? name.replace(/\.(app|exe|AppImage)$/i, "") || name : null;
}

// A version in the version selector: its number, what it holds and the language it was translated into.
function versionLabel(version, number) {
  const mode = typeof version?.output_mode === "string" ? version.output_mode : "";
  const code = typeof version?.target_language === "string" ? version.target_language : "";
  if (code && (mode === "raw_translate" || mode === "cleanup_translate")) {
    return createMessageDescriptor("history.version.translated", { number, mode, language: languageName(code) });
  }
  return createMessageDescriptor("history.version.option", { number, mode });
}

function formatTime(text) {
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return text ?? "";
  try {
    return dateTimeFormat(currentLocale(), { dateStyle: "medium", timeStyle: "short" }).format(date);
  } catch {
    return date.toISOString();
  }
}

function categoryLabel(entry) {
  const c = entry.history_category ?? entry.kind;
  if (c === "transform") return createMessageDescriptor("history.category.transform");
  return message(`history.category.${CATEGORIES.includes(c) ? c : "voice"}`);
}

function renderItem(entry) {
  const key = keyOf(entry);
  const item = element("li", "history-item", { role: "option", "data-key": key, tabindex: "-1" });
  item.setAttribute("aria-selected", key === state.selected ? "true" : "false");
  const title = element("span", "history-item-title", { dir: "auto" });
  const text = entry.kind === "assistant" ? entry.question ?? entry.display_text : entry.title || entry.display_text;
  // A failure that left no text is listed by its reason.
  if (entry.status === "error" && (typeof text !== "string" || text.trim() === "")) {
    title.classList.add("history-item-reason");
    if (typeof entry.error_message === "string" && entry.error_message.trim() !== "") title.textContent = entry.error_message;
    else setMessageText(title, message("historyDemo.processingFailedTryAgainLater"));
  } else title.textContent = text ?? "";
  const meta = element("span", "history-item-meta");
  const kind = element("span", "history-item-kind");
  setMessageText(kind, categoryLabel(entry));
  const time = element("time");
  setMessageText(time, () => formatTime(entry.created_at));
  if (typeof entry.created_at === "string") time.dateTime = entry.created_at;
  meta.append(kind);
  const appName = entryApplicationName(entry);
  if (appName) {
    const app = element("span", "history-item-app", { dir: "auto" });
    app.textContent = appName;
    meta.append(app);
  }
  meta.append(time);
  if (entry.status === "error" || entry.status === "processing") {
    const status = element("span", "history-item-status", { "data-status": entry.status });
    setMessageText(status, message(entry.status === "error" ? "history.status.failed" : "history.status.processing"));
    meta.append(status);
  }
  item.append(title, meta);
  item.addEventListener("click", () => select(key));
  return item;
}

function renderList() {
  const scroll = dom.scroller.scrollTop;
  dom.list.replaceChildren(...state.items.map(renderItem));
  dom.scroller.scrollTop = scroll;
  dom.more.hidden = !state.cursor;
  dom.more.disabled = loading;
  // Observed afresh, the end reports whether it is in view now (a short page, or a list that did
  // not grow past it).
  dom.endObserver.unobserve(dom.end);
  if (state.cursor) dom.endObserver.observe(dom.end);
  setMessageText(dom.total, createMessageDescriptor("history.total", { count: state.total }));
  dom.total.hidden = !state.loaded || state.failed;
  const empty = state.loaded && !loading && state.items.length === 0;
  dom.empty.hidden = !empty;
  if (empty) {
    if (state.failed) setMessageText(dom.empty, createMessageDescriptor("history.loadFailed"));
    else setMessageText(dom.empty, message(query ? "history.noResults" : "history.empty"));
  }
}

function button(labelId, className, onClick, { disabled = false, pressed } = {}) {
  const b = element("button", `btn ${className}`, { type: "button" });
  setMessageText(b, message(labelId));
  b.disabled = disabled;
  if (pressed !== undefined) b.setAttribute("aria-pressed", pressed ? "true" : "false");
  b.addEventListener("click", onClick);
  return b;
}

// The flag that opens the feedback dialog for the entry; a dialog that cannot open leaves a notice.
function feedbackButton(entry, key) {
  const b = element("button", "btn btn-subtle btn-icon history-feedback-open", { type: "button" });
  b.innerHTML = iconMarkup("flag");
  bindMessageAttribute(b, "aria-label", message("historyFeedback.action"));
  bindMessageAttribute(b, "data-tooltip", message("historyFeedback.action"));
  b.addEventListener("click", () =>
    openHistoryFeedback(entry, {
      onFailed: () => {
        state.notices.set(key, message("voiceBar.actionFailedPleaseTryAgain"));
        renderDetail();
      },
    }),
  );
  return b;
}

function renderDetail() {
  const entry = state.selected ? entryByKey(state.selected) : null;
  if (!entry) {
    const hint = element("p", "history-detail-hint");
    setMessageText(hint, createMessageDescriptor("history.selectEntry"));
    dom.detail.replaceChildren(hint);
    return;
  }
  const key = keyOf(entry);
  const pending = state.pendingOptions.has(key);
  const header = element("header", "history-detail-header");
  const when = element("time");
  setMessageText(when, () => formatTime(entry.created_at));
  if (typeof entry.created_at === "string") when.dateTime = entry.created_at;
  const kind = element("span", "history-item-kind");
  setMessageText(kind, categoryLabel(entry));
  header.append(kind, when);
  const appName = entryApplicationName(entry);
  if (appName) {
    const app = element("span", "history-detail-app", { dir: "auto" });
    app.textContent = appName;
    header.append(app);
  }
  const parts = [header];
  if (entry.kind === "assistant") {
    const question = element("p", "history-detail-question", { dir: "auto" });
    question.textContent = entry.question ?? "";
    parts.push(question);
  }
  const text = element("div", "history-detail-text", { dir: "auto" });
  text.textContent = shownText(entry);
  parts.push(text);
  if (entry.status === "error" && entry.error_message) {
    const error = element("p", "history-detail-error");
    error.textContent = entry.error_message;
    parts.push(error);
  }

  const actions = element("div", "history-detail-actions");
  actions.append(button(state.copied === key ? "history.copied" : "history.copy", "btn-secondary history-copy", () => copyEntry(entry)));
  if (entry.kind === "voice" || entry.kind === "transform") {
    const original = entry.show_original === true;
    actions.append(
      button(original ? "history.showResult" : "history.showOriginal", "btn-subtle history-original", () => changeDisplay(entry, { show_original: !original }), {
        disabled: pending,
        pressed: original,
      }),
    );
  }
  const versions = Array.isArray(entry.output_versions) ? entry.output_versions : [];
  if (entry.kind === "voice" && versions.length > 1) {
    const label = element("label", "history-versions");
    const caption = element("span");
    setMessageText(caption, createMessageDescriptor("history.version"));
    const picker = element("select", "ui-input");
    versions.forEach((v, i) => {
      const option = element("option");
      option.value = v.id;
      setMessageText(option, versionLabel(v, versions.length - i));
      option.selected = v.id === entry.selected_version_id;
      picker.append(option);
    });
    picker.disabled = pending;
    picker.addEventListener("change", () => changeDisplay(entry, { selected_version_id: picker.value }));
    label.append(caption, picker);
    actions.append(label);
  }
  const labels = { retry: "history.rerun.retry", recognize: "history.rerun.recognize", clean: "history.rerun.clean" };
  for (const action of rerunActions(entry)) actions.append(button(labels[action], `btn-subtle history-rerun-${action}`, () => rerun(entry, action)));
  if (translatable(entry) && translation?.key !== key)
    actions.append(button("historyDemo.translateAgain", "btn-subtle history-translate-open", () => openTranslation(entry, true)));
  const audible = entry.kind === "voice" && entry.capabilities?.audio === true;
  if (audible && entry.show_audio !== true)
    actions.append(button("history.audio.show", "btn-subtle history-audio-open", () => openAudio(entry), { disabled: pending }));
  if (entry.kind === "voice") actions.append(button("history.copyDiagnosticId", "btn-subtle history-diagnostic", () => copyDiagnosticId(entry)));
  if (entry.kind === "voice") {
    const id = Number(entry.id);
    const exporting = button("historyDemo.exportDiagnostics", "btn-subtle history-diagnostic-export", () => diagnosticExports.run(id), {
      disabled: diagnosticExports.isRunning(id),
    });
    exporting.setAttribute("data-action", "diagnostic-export");
    actions.append(exporting);
  }
  actions.append(feedbackButton(entry, key));
  actions.append(button("historyFeedback.delete", "btn-subtle history-delete", () => deleteEntry(entry)));
  parts.push(actions);
  if (translation?.key === key && entry.kind === "voice") parts.push(translationPanel(entry));
  if (audible && entry.show_audio === true) parts.push(audioPanel(entry, pending));
  const notice = state.notices.get(key) ?? (entry.kind === "voice" ? diagnosticExports.notice(Number(entry.id)) : null);
  if (notice) {
    const line = element("p", "history-detail-notice", { role: "status" });
    if (errorNotices.has(notice)) line.setAttribute("data-tone", "error");
    setMessageText(line, notice);
    parts.push(line);
  }
  dom.detail.replaceChildren(...parts);
}

function retentionOption(value) {
  const option = element("option");
  option.value = value;
  if (value === "forever") setMessageText(option, createMessageDescriptor("history.retention.forever"));
  else if (value === "custom") setMessageText(option, createMessageDescriptor("cx.custom"));
  else setMessageText(option, createMessageDescriptor("history.retention.newest", { count: Number(value) }));
  return option;
}

function renderRetention() {
  dom.retention.hidden = !RETENTION_TYPES.includes(category);
  if (dom.retention.hidden) return;
  if (dom.retentionPicker.value === "custom" && !dom.retentionCustom.hidden) return;
  const value = retentionMap()[category];
  // A custom count is listed as a choice of its own while it is the stored one.
  dom.retentionPicker.querySelector(".history-retention-stored")?.remove();
  if (!RETENTION_CHOICES.includes(value)) {
    const option = retentionOption(value);
    option.classList.add("history-retention-stored");
    dom.retentionPicker.insertBefore(option, dom.retentionPicker.querySelector('option[value="forever"]'));
  }
  dom.retentionPicker.value = value;
  dom.retentionCustom.hidden = true;
}

// A custom count typed for the shown category: a whole number from 1 to 100000.
function applyCustomRetention() {
  const text = dom.retentionCount.value.trim();
  const count = /^\d+$/.test(text) ? Number(text) : NaN;
  if (!Number.isSafeInteger(count) || count < 1 || count > MAX_RETENTION) {
    showToast(createMessageDescriptor("cx.customRetentionHint"), { tone: "error" });
    return;
  }
  dom.retentionCustom.hidden = true;
  changeTypeRetention(category, String(count));
}

function render() {
  if (!dom) return;
  for (const b of dom.categories.querySelectorAll("button")) b.setAttribute("aria-selected", b.dataset.category === category ? "true" : "false");
  renderRetention();
  renderList();
  renderDetail();
}

// ---- set-up and the shell's calls

function scheduleSearch() {
  clearTimeout(searchTimer);
  state.items = [];
  state.cursor = null;
  render();
  searchTimer = setTimeout(() => {
    searchTimer = null;
    reload();
  }, SEARCH_DEBOUNCE_MS);
}

function startRefreshTimer() {
  clearInterval(refreshTimer);
  refreshTimer = setInterval(() => {
    if (shown && document.visibilityState === "visible") refresh();
  }, REFRESH_MS);
}

function isShown() {
  return document.body.getAttribute("data-view") === "history-demo";
}

function build(panel) {
  const header = element("header", "view-header");
  const title = element("h1");
  title.setAttribute("data-message-id", "index.history");
  header.append(title);

  const toolbar = element("div", "history-toolbar");
  const categories = element("div", "history-categories", { role: "tablist" });
  for (const c of CATEGORIES) {
    const b = element("button", "history-category", { type: "button", role: "tab", "data-category": c });
    setMessageText(b, message(`history.category.${c}`));
    b.addEventListener("click", () => {
      if (category === c) return;
      category = c;
      dom.retentionCustom.hidden = true;
      clearTimeout(searchTimer);
      searchTimer = null;
      reload();
    });
    categories.append(b);
  }
  const search = element("input", "search-field history-search", { type: "search", "data-message-placeholder": "history.searchPlaceholder" });
  search.setAttribute("data-message-aria-label", "history.searchPlaceholder");
  search.addEventListener("input", () => {
    const next = search.value.trim();
    if (next === query) return;
    query = next;
    scheduleSearch();
  });
  const retention = element("label", "history-retention");
  const retentionCaption = element("span");
  setMessageText(retentionCaption, createMessageDescriptor("history.retention.label"));
  const retentionPicker = element("select", "ui-input history-retention-picker");
  for (const choice of RETENTION_CHOICES) retentionPicker.append(retentionOption(choice));
  const retentionCustom = element("span", "history-retention-custom");
  const retentionCount = element("input", "ui-input history-retention-count", { type: "number", min: "1", max: String(MAX_RETENTION), step: "1", inputmode: "numeric" });
  retentionCount.setAttribute("data-message-aria-label", "cx.customRetentionTitle");
  retentionCount.addEventListener("keydown", (e) => {
    if (e.key === "Enter") applyCustomRetention();
  });
  retentionCustom.append(retentionCount, button("history.retention.apply", "btn-secondary history-retention-apply", () => applyCustomRetention()));
  retentionCustom.hidden = true;
  retentionPicker.addEventListener("change", () => {
    if (retentionPicker.value === "custom") {
      retentionCustom.hidden = false;
      retentionCount.value = "";
      retentionCount.focus();
      return;
    }
    retentionCustom.hidden = true;
    changeTypeRetention(category, retentionPicker.value);
  });
  retention.append(retentionCaption, retentionPicker, retentionCustom);
  toolbar.append(categories, search, retention);

  const layout = element("div", "history-layout");
  const scroller = element("div", "history-list-scroller");
  const list = element("ul", "history-list", { role: "listbox" });
  const empty = element("p", "history-empty", { role: "status" });
  const more = button("history.loadMore", "btn-secondary history-more", () => loadMore());
  const total = element("p", "history-total");
  // The next page loads when the end of the list comes into view.
  const end = element("div", "history-list-end", { "aria-hidden": "true" });
  const endObserver = new IntersectionObserver((seen) => {
    if (seen.some((e) => e.isIntersecting)) loadMore();
  }, { root: scroller, rootMargin: "0px 0px 200px 0px" });
  scroller.append(list, end, empty, more, total);
  const detail = element("section", "history-detail", { "aria-live": "polite" });
  layout.append(scroller, detail);
  panel.classList.add("history-view");
  panel.replaceChildren(header, toolbar, layout);
  dom = { panel, categories, search, scroller, list, end, endObserver, empty, more, total, detail, retention, retentionPicker, retentionCustom, retentionCount };
}

export default {
  id: "history-demo",
  mount(panel, context = {}) {
    writer = context.writer ?? null;
    build(panel);
    addEventListener("focus", () => {
      if (shown) refresh();
    });
    document.addEventListener("visibilitychange", () => {
      if (shown && document.visibilityState === "visible") refresh();
    });
    render();
  },
  open() {
    shown = true;
    startRefreshTimer();
    if (!state.loaded && !loading) reload();
    else refresh();
  },
  beforeSwitch(view) {
    if (view === "history-demo") return;
    shown = false;
    releasePlayer();
    clearInterval(refreshTimer);
    refreshTimer = null;
  },
  accountChange() {
    accountGeneration += 1;
    diagnosticExports.reset();
    request += 1;
    loading = false;
    refreshQueued = false;
    moreQueued = false;
    operation = null;
    translation = null;
    releasePlayer();
    state = freshState();
    render();
    if (shown && isShown()) reload();
  },
  historyChanged() {
    if (shown) refresh();
  },
};
