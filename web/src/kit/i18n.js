// The interface language runtime of every page: language state, message formatting, translation
// of markup and script bindings, the language selects and the command that saves a language.
import { fallbackText, urls } from "parlino:catalogs";
import { LOCALES, localeEntry, matchLocale, normalizePreference, browserLocale, DEFAULT_LOCALE } from "../lib/locales.js";
import { createMessageRuntime } from "../lib/message-runtime.js";
import { createMessageDescriptor, isMessageDescriptor, escapeHtml } from "../lib/descriptor.js";

export { createMessageDescriptor, isMessageDescriptor, LOCALES };

const STORAGE_KEY = "parlino-ui-language";
const MAX_REVISION = Number.MAX_SAFE_INTEGER;

const SLOTS = [
  ["textContent", "data-message-id"],
  ["title", "data-message-title"],
  ["placeholder", "data-message-placeholder"],
  ["aria-label", "data-message-aria-label"],
  ["aria-description", "data-message-aria-description"],
  ["aria-valuetext", "data-message-aria-valuetext"],
  ["alt", "data-message-alt"],
  ["data-tooltip", "data-message-data-tooltip"],
];
const SOURCE_OF = new Map(SLOTS);
const SOURCE_ATTRIBUTES = SLOTS.map(([, a]) => a);
const SELECTOR = [...SOURCE_ATTRIBUTES, "data-message-bound"].map((a) => `[${a}]`).join(",");

const shell = () => {
  const api = globalThis.__PARLINO__;
  return api && typeof api.invoke === "function" ? api : null;
};

function readStorage(key) {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}
function writeStorage(key, value) {
  try {
    if (globalThis.localStorage?.getItem(key) !== value) globalThis.localStorage?.setItem(key, value);
  } catch {
    // storage disabled or full: the page keeps working without it
  }
}

const validRevision = (r) => Number.isInteger(r) && r >= 0 && r <= MAX_REVISION;

// Initial state, from the injected global, else storage, else "system" and the browser locale.
const injected = globalThis.__PARLINO_LANGUAGE_STATE__ ?? {};
let preference = normalizePreference(injected.preference) ?? normalizePreference(readStorage(STORAGE_KEY)) ?? "system";
let resolvedLocale =
  matchLocale(injected.resolvedLocale) ??
  (preference === "system" ? browserLocale(globalThis.navigator?.languages, globalThis.navigator?.language) : preference);
let lastNativeRevision = validRevision(injected.revision) ? injected.revision : -1;
let revision = Math.max(lastNativeRevision, 0);
let setCounter = 0;
let pendingSet = Promise.resolve();
const subscribers = new Set();
const observed = new Map();
const bindings = new WeakMap();

// Parsed catalogues by tag: en-US from the start, another locale's the first time the page takes
// it on. That read is synchronous, from the page's own origin, so that no text is ever formatted in
// a language other than the page's; a catalogue that cannot be read leaves its locale in en-US.
const catalogs = { [DEFAULT_LOCALE]: JSON.parse(fallbackText) };
function ensureCatalogue(tag) {
  if (Object.hasOwn(catalogs, tag) || !Object.hasOwn(urls, tag)) return;
  try {
    const request = new XMLHttpRequest();
    request.open("GET", urls[tag], false);
    request.send();
    if (request.status !== 200) throw new Error(`HTTP status ${request.status}`);
    catalogs[tag] = JSON.parse(request.responseText);
  } catch (e) {
    console.error("Unable to read the interface language's catalogue", tag, e);
  }
}
ensureCatalogue(resolvedLocale);

const runtime = createMessageRuntime(catalogs, { locale: () => resolvedLocale });
export const formatMessage = runtime.formatMessage;
export const formatDescriptor = runtime.formatDescriptor;

export const currentLanguagePreference = () => preference;
export const currentLocale = () => resolvedLocale;
const snapshot = () => Object.freeze({ preference, resolvedLocale, revision });

export function descriptorMarkup(descriptor) {
  if (!isMessageDescriptor(descriptor)) throw new TypeError("Expected a message descriptor");
  const values = JSON.stringify(descriptor.values ?? {});
  return `<span data-message-id="${escapeHtml(descriptor.id)}" data-message-values="${escapeHtml(values)}">${escapeHtml(
    formatDescriptor(descriptor),
  )}</span>`;
}

// ---- translating elements

function elementValues(el) {
  const raw = el.getAttribute("data-message-values");
  if (raw === null) return {};
  try {
    const v = JSON.parse(raw);
    return v && typeof v === "object" ? v : {};
  } catch {
    console.error("Invalid interface message parameters", el.getAttribute("data-message-id"));
    return {};
  }
}

function bindingText(binding) {
  const result = typeof binding === "function" ? binding() : binding;
  if (typeof result === "string") return result;
  return formatDescriptor(result);
}

// Write `text` into `el` (its text, or one attribute) only when it differs: rewriting the same
// text replaces the text node, which lays out and draws the page again for nothing.
export function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}
export function setAttributeText(el, name, text) {
  if (el.getAttribute(name) !== text) el.setAttribute(name, text);
}

function writeSlot(el, slot, text) {
  if (slot === "textContent") setText(el, text);
  else setAttributeText(el, slot, text);
}

function translateElement(el) {
  const own = bindings.get(el);
  let values;
  for (const [slot, source] of SLOTS) {
    const binding = own?.get(slot);
    if (binding !== undefined) {
      writeSlot(el, slot, bindingText(binding));
      continue;
    }
    const id = el.getAttribute(source);
    if (id === null) continue;
    values ??= elementValues(el);
    writeSlot(el, slot, formatMessage(id, values));
  }
}

export function translateTree(root = document) {
  if (!root) return;
  if (root.nodeType === 1 && root.matches(SELECTOR)) translateElement(root);
  for (const el of root.querySelectorAll(SELECTOR)) translateElement(el);
}

function bind(el, slot, binding) {
  if (!el) return () => {};
  if (!isMessageDescriptor(binding) && typeof binding !== "function") {
    throw new TypeError("Bind a message descriptor or a function returning one");
  }
  let map = bindings.get(el);
  if (!map) bindings.set(el, (map = new Map()));
  map.set(slot, binding);
  el.removeAttribute(SOURCE_OF.get(slot));
  el.setAttribute("data-message-bound", "");
  translateElement(el);
  return () => {
    const m = bindings.get(el);
    if (!m || m.get(slot) !== binding) return;
    m.delete(slot);
    if (m.size === 0) {
      bindings.delete(el);
      el.removeAttribute("data-message-bound");
    }
  };
}

export function setMessageText(el, value) {
  if (!el) return value;
  if (isMessageDescriptor(value) || typeof value === "function") {
    bind(el, "textContent", value);
    return value;
  }
  const m = bindings.get(el);
  if (m) {
    m.delete("textContent");
    if (m.size === 0) {
      bindings.delete(el);
      el.removeAttribute("data-message-bound");
    }
  }
  el.removeAttribute("data-message-id");
  setText(el, value === null || value === undefined ? "" : String(value));
  return value;
}

export function bindMessageAttribute(el, attribute, binding) {
  if (attribute === "textContent" || !SOURCE_OF.has(attribute)) {
    throw new TypeError("This attribute is not a translatable UI attribute");
  }
  return bind(el, attribute, binding);
}

function markHost(root) {
  const host = root.nodeType === 9 ? root.documentElement : root.host;
  if (!host) return;
  const dir = localeEntry(resolvedLocale)?.direction ?? "ltr";
  if (host.getAttribute("lang") !== resolvedLocale) host.setAttribute("lang", resolvedLocale);
  if (host.getAttribute("dir") !== dir) host.setAttribute("dir", dir);
}

export function observeMessages(root = document) {
  const existing = observed.get(root);
  if (existing) return existing;
  markHost(root);
  translateTree(root);
  const observer = new MutationObserver((records) => {
    for (const r of records) {
      if (r.type === "attributes") {
        if (r.target.nodeType === 1) translateElement(r.target);
      } else {
        for (const n of r.addedNodes) if (n.nodeType === 1) translateTree(n);
      }
    }
  });
  observer.observe(root, {
    subtree: true,
    childList: true,
    attributes: true,
    attributeFilter: [...SOURCE_ATTRIBUTES, "data-message-values"],
  });
  const release = () => {
    if (observed.get(root) !== release) return;
    observer.disconnect();
    observed.delete(root);
  };
  observed.set(root, release);
  return release;
}

export function onLanguageRefresh(callback) {
  subscribers.add(callback);
  return () => subscribers.delete(callback);
}

// ---- applying states

function applyState(state, { native }) {
  if (!state || typeof state !== "object") return;
  const pref = normalizePreference(state.preference);
  const resolved = matchLocale(state.resolvedLocale);
  if (!pref || !resolved || !validRevision(state.revision)) return;
  if (native) {
    if (state.revision < lastNativeRevision) return;
    lastNativeRevision = state.revision;
  }
  ensureCatalogue(resolved);
  const changed = pref !== preference || resolved !== resolvedLocale;
  preference = pref;
  resolvedLocale = resolved;
  revision = state.revision;
  const snap = snapshot();
  globalThis.__PARLINO_LANGUAGE_STATE__ = snap;
  const html = globalThis.document?.documentElement;
  if (html) {
    html.setAttribute("lang", resolvedLocale);
    html.setAttribute("dir", localeEntry(resolvedLocale)?.direction ?? "ltr");
    html.setAttribute("data-ui-language", resolvedLocale);
    html.setAttribute("data-language-preference", preference);
  }
  writeStorage(STORAGE_KEY, preference);
  for (const root of observed.keys()) {
    markHost(root);
    translateTree(root);
  }
  const gateSelect = globalThis.document?.getElementById("auth-gate-language");
  if (gateSelect && gateSelect.value !== preference) gateSelect.value = preference;
  if (!changed) return;
  for (const cb of [...subscribers]) {
    try {
      const r = cb(snap);
      if (r && typeof r.then === "function") r.catch((e) => console.error("Unable to refresh interface language", e));
    } catch (e) {
      console.error("Unable to refresh interface language", e);
    }
  }
  globalThis.dispatchEvent?.(new CustomEvent("parlino:language-updated", { detail: snap }));
}

async function refreshFromNative() {
  const api = shell();
  if (!api) return;
  const noted = setCounter;
  try {
    const answer = await api.invoke("ui_language_state");
    if (noted === setCounter) applyState(answer, { native: true });
  } catch (e) {
    console.warn("Unable to read interface language", e);
  }
}

export function setInterfaceLanguage(value) {
  const pref = normalizePreference(typeof value === "string" && value.toLowerCase() === "system" ? "system" : value);
  if (!pref) return Promise.reject(new Error(formatMessage("i18n.unsupportedLanguage")));
  const noted = ++setCounter;
  const run = pendingSet
    .catch(() => {})
    .then(async () => {
      const api = shell();
      if (!api) throw new Error("The desktop shell is not available");
      await api.invoke("ui_update_settings", { payload: { ui_language: pref } });
      const answer = await api.invoke("ui_language_state");
      if (noted === setCounter) applyState(answer, { native: true });
    });
  pendingSet = run;
  return run;
}

// ---- page start

function fillSelect(select) {
  const system = document.createElement("option");
  system.value = "system";
  system.setAttribute("data-message-id", "i18n.system");
  system.textContent = formatMessage("i18n.system");
  const options = [system];
  for (const l of LOCALES) {
    const o = document.createElement("option");
    o.value = l.tag;
    o.lang = l.tag;
    o.textContent = l.nativeName;
    options.push(o);
  }
  // Selected before they are inserted: setting the select's value makes the engine resolve the
  // page's styles at once.
  for (const o of options) o.selected = o.value === preference;
  select.replaceChildren(...options);
}

function wireGateSelect(select) {
  select.addEventListener("change", async () => {
    select.disabled = true;
    try {
      await setInterfaceLanguage(select.value);
      select.setCustomValidity("");
    } catch (e) {
      select.value = preference;
      select.setCustomValidity(formatMessage("i18n.saveFailed"));
      console.warn("Unable to save interface language", e);
      select.reportValidity();
    } finally {
      select.disabled = false;
    }
  });
}

let unlistenNative = null;

async function start() {
  for (const id of ["auth-gate-language", "modern-interface-language"]) {
    const s = document.getElementById(id);
    if (s) fillSelect(s);
  }
  observeMessages(document);
  applyState({ preference, resolvedLocale, revision }, { native: false });
  dispatchEvent(new Event("parlino:language-ready"));
  const gate = document.getElementById("auth-gate-language");
  if (gate) wireGateSelect(gate);
  const api = shell();
  if (api && typeof api.listen === "function") {
    try {
      const un = await api.listen("parlino:language-changed", (event) => applyState(event?.payload, { native: true }));
      if (hidden) un?.();
      else unlistenNative = un;
    } catch (e) {
      console.warn("Unable to subscribe to interface language changes", e);
    }
  }
  await refreshFromNative();
}

let hidden = false;
if (globalThis.document) {
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") refreshFromNative();
  });
  addEventListener("focus", () => refreshFromNative());
  addEventListener("storage", (e) => {
    if (e.key === STORAGE_KEY) refreshFromNative();
  });
  addEventListener("languagechange", () => {
    if (preference === "system") refreshFromNative();
  });
  addEventListener(
    "pagehide",
    () => {
      if (hidden) return;
      hidden = true;
      try {
        unlistenNative?.();
      } catch {
        // the page is going away
      }
      for (const release of [...observed.values()]) release();
    },
    { once: true },
  );
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", () => start(), { once: true });
  else queueMicrotask(() => start());
}

export { DEFAULT_LOCALE };
