// The main window's appearance: applies the native theme state to the root element (and the
// history view's host), follows the system scheme, other windows and the native event, and saves
// a new preference through the settings command. Changes are serialised; a revision counter
// drops reads that a later event or change overtook.
import { formatMessage } from "../../kit/i18n.js";
import { readStorage, writeStorage } from "../../kit/bridge/storage.js";

const PREFERENCES = new Set(["system", "light", "dark"]);
const APPEARANCE_KEY = "parlino-appearance";
const PALETTE_KEY = "parlino-appearance-palette";
const SCHEME_QUERY = "(prefers-color-scheme: dark)";

const topLevel = globalThis.top === globalThis;
const shell = () => {
  const api = topLevel ? globalThis.__PARLINO__ : null;
  return api && typeof api.invoke === "function" ? api : null;
};

const systemTheme = () => (globalThis.matchMedia?.(SCHEME_QUERY).matches ? "dark" : "light");
const resolveLocally = (preference) => (preference === "system" ? systemTheme() : preference);

const rootPreference = document.documentElement.getAttribute("data-theme-preference");
let applied = PREFERENCES.has(rootPreference) ? rootPreference : "system";
let revision = 0;
let signature = null;
let chain = Promise.resolve();

export const currentAppearance = () => applied;

function setAttr(el, name, value) {
  if (el.getAttribute(name) !== value) el.setAttribute(name, value);
}

function paint(el, resolved) {
  if (!el) return;
  setAttr(el, "data-theme", resolved);
  setAttr(el, "data-palette", "neutral");
  if (el.style.colorScheme !== resolved) el.style.colorScheme = resolved;
}

export function applyThemeState(state) {
  if (!state || !PREFERENCES.has(state.preference)) return;
  const preference = state.preference;
  const resolved = state.resolved === "light" || state.resolved === "dark" ? state.resolved : resolveLocally(preference);
  const next = `${preference}|${resolved}|neutral`;
  if (next === signature) return;
  signature = next;
  applied = preference;
  const root = document.documentElement;
  setAttr(root, "data-theme-preference", preference);
  paint(root, resolved);
  paint(document.getElementById("history-demo-view"), resolved);
  writeStorage(APPEARANCE_KEY, preference);
  writeStorage(PALETTE_KEY, "neutral");
  dispatchEvent(new CustomEvent("parlino:appearance-updated", { detail: { preference, resolved, palette: "neutral" } }));
}

export async function loadThemeState() {
  const api = shell();
  if (!api) return;
  const noted = revision;
  try {
    const state = await api.invoke("ui_theme_state");
    if (noted === revision) applyThemeState(state);
  } catch (e) {
    console.error("Unable to load appearance preference", e);
  }
}

export function setAppearance(preference) {
  if (!PREFERENCES.has(preference)) {
    return Promise.reject(new Error(formatMessage("theme.unsupportedAppearancePreference")));
  }
  const run = chain
    .catch(() => {})
    .then(async () => {
      const api = shell();
      if (!api) throw new Error("The desktop shell is not available");
      revision += 1;
      const answer = await api.invoke("ui_update_settings", { payload: { appearance: preference } });
      if (answer && answer.persisted === false) throw new Error(formatMessage("app.appearanceCouldNotBeSavedTryAgain"));
      const noted = revision;
      const state = await api.invoke("ui_theme_state");
      if (noted !== revision) return;
      revision += 1;
      applyThemeState(state);
    });
  chain = run;
  return run;
}

// ---- start

applyThemeState({ preference: applied, resolved: resolveLocally(applied) });

globalThis.matchMedia?.(SCHEME_QUERY).addEventListener("change", () => {
  if (applied !== "system") return;
  revision += 1;
  applyThemeState({ preference: "system", resolved: systemTheme() });
  loadThemeState();
});

addEventListener("storage", (e) => {
  if (e.key === PALETTE_KEY && e.newValue !== "neutral") writeStorage(PALETTE_KEY, "neutral");
  if (e.key === APPEARANCE_KEY) loadThemeState();
});

document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "visible") loadThemeState();
});

// Settles once the theme state has been asked for, after the subscription to its changes.
export const themeStateRequested = (async () => {
  const api = shell();
  if (!api || typeof api.listen !== "function") return;
  try {
    const unlisten = await api.listen("parlino:theme-changed", (event) => {
      revision += 1;
      applyThemeState(event?.payload);
    });
    addEventListener("pagehide", () => unlisten?.(), { once: true });
  } catch (e) {
    console.error("Unable to subscribe to appearance changes", e);
  }
  loadThemeState();
})();
