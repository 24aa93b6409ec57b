// The shortcuts tab: a row per shortcut family (voice, translation, assistant) with its keycaps,
// which start recording a new shortcut, its cancel and reset; the notice that global shortcuts
// are unavailable, with its retry; and the guide's re-entry row.
import { createMessageDescriptor, formatMessage, onLanguageRefresh, setMessageText } from "../../../kit/i18n.js";
import { FAMILIES, FAMILY_LABEL } from "../../../lib/hotkey-rules.js";
import { reopenRow } from "../onboarding.js";
import { createPlatformStatusMonitor } from "../../../kit/bridge/platform.js";

const d = createMessageDescriptor;
const element = (tag, className, attributes = {}) => {
  const el = document.createElement(tag);
  if (className) el.className = className;
  for (const [k, v] of Object.entries(attributes)) el.setAttribute(k, v);
  return el;
};

function shortcutRow(family) {
  const row = element("div", "settings-row shortcut-row", { "data-setting-row": "", "data-hotkey-family": family });
  if (family === "translation") row.id = "settings-translation-shortcut-row";
  const copy = element("div", "modern-setting-copy");
  const name = element("span", "shortcut-row-name");
  setMessageText(name, d(FAMILY_LABEL[family]));
  const line = element("small", "shortcut-row-feedback", { "data-hotkey-feedback": "", role: "status" });
  line.hidden = true;
  copy.append(name, line);
  const change = element("button", "shortcut-keycaps", { type: "button", "data-hotkey-change": "" });
  const caps = element("span", "keycaps", { "data-hotkey-keys": "" });
  change.append(caps);
  const cancel = element("button", "btn btn-secondary btn-small", { type: "button", "data-hotkey-cancel": "" });
  setMessageText(cancel, d("index.cancel"));
  cancel.hidden = true;
  const reset = element("button", "btn btn-ghost btn-small", { type: "button", "data-hotkey-reset": "" });
  setMessageText(reset, d("shortcuts.reset"));
  const actions = element("div", "shortcut-row-actions");
  actions.append(change, cancel, reset);
  row.append(copy, actions);
  return row;
}

// The accessible names, which carry the family and the shortcut as shown.
function labelRows(surface) {
  for (const row of surface.querySelectorAll("[data-hotkey-family]")) {
    const action = formatMessage(FAMILY_LABEL[row.getAttribute("data-hotkey-family")]);
    const shortcut = [...row.querySelectorAll("[data-hotkey-keys] > *")].map((k) => k.textContent).join(" + ");
    row.querySelector("[data-hotkey-change]")?.setAttribute("aria-label", formatMessage("app.shortcutClickToChange", { action, shortcut }));
    row.querySelector("[data-hotkey-reset]")?.setAttribute("aria-label", `${action}: ${formatMessage("shortcuts.reset")}`);
    row.querySelector("[data-hotkey-cancel]")?.setAttribute("aria-label", `${action}: ${formatMessage("index.cancel")}`);
  }
}

let hotkeys = null;
let surface = null;

export default {
  id: "general",
  mount(page, { openGuide, hotkeys: controller, invoke }) {
    hotkeys = controller;
    surface = element("section", "settings-shortcuts", { id: "settings-shortcuts-surface" });
    for (const family of FAMILIES) surface.append(shortcutRow(family));
    const local = element("div", "settings-row shortcut-local-only", { role: "status" });
    const localText = element("span", "modern-setting-copy");
    setMessageText(localText, d("app.desktopShortcutsLocalOnly"));
    const retry = element("button", "btn btn-secondary btn-small", { type: "button", "data-shortcuts-retry": "" });
    setMessageText(retry, d("app.retry"));
    local.append(localText, retry);
    local.hidden = true;
    surface.append(local);
    const guide = reopenRow();
    page.replaceChildren(surface, guide);
    guide.querySelector("#onboarding-reopen").addEventListener("click", (e) => {
      e.stopPropagation();
      openGuide();
    });

    surface.addEventListener("click", (e) => {
      const row = e.target.closest?.("[data-hotkey-family]");
      const family = row?.getAttribute("data-hotkey-family");
      if (!family) return;
      const button = e.target.closest("button");
      const caps = row.querySelector("[data-hotkey-keys]");
      if (button?.hasAttribute("data-hotkey-change")) hotkeys.changeHotkey(caps, family, { control: button });
      else if (button?.hasAttribute("data-hotkey-cancel")) hotkeys.cancelHotkey();
      else if (button?.hasAttribute("data-hotkey-reset")) hotkeys.resetHotkey(caps, family, { control: button });
    });
    retry.addEventListener("click", async () => {
      retry.disabled = true;
      try {
        await invoke?.("desktop_retry_shortcuts");
      } catch (err) {
        console.warn("The global shortcuts could not be retried", err);
      } finally {
        retry.disabled = false;
      }
    });
    createPlatformStatusMonitor({
      onStatus: (status) => {
        local.hidden = status?.global_shortcuts?.available !== false;
      },
    });
    const render = () => {
      hotkeys.renderHotkeys(surface);
      labelRows(surface);
    };
    onLanguageRefresh(render);
    addEventListener("parlino:onboarding-settings", render);
    render();
  },
  stateLoaded() {
    if (surface) hotkeys?.refresh();
  },
  endCapture: () => hotkeys?.cancelHotkey(),
  captureRunning: () => hotkeys?.capturing() === true,
};
