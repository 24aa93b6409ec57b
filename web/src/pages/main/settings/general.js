// The shortcuts tab: a row per shortcut family (voice, translation, assistant) with its keycaps,
// which start recording a new shortcut, its cancel and reset; the notice that global shortcuts
// are unavailable, with its retry; and the guide's re-entry row.
import { createMessageDescriptor, formatMessage, onLanguageRefresh, setMessageText } from "../../../kit/i18n.js";
import { FAMILIES } from "../../../lib/hotkey-rules.js";
import { element, labelShortcutRows, setLabel, shortcutRow } from "../../../kit/shortcut-rows.js";
import { reopenRow } from "../onboarding.js";
import { createPlatformStatusMonitor } from "../../../kit/bridge/platform.js";

const d = createMessageDescriptor;

function settingsRow(family) {
  const { row, copy, change } = shortcutRow(
    family,
    { row: "settings-row shortcut-row", copy: "modern-setting-copy", name: "shortcut-row-name", change: "shortcut-keycaps", keys: "keycaps" },
    { "data-setting-row": "" },
  );
  if (family === "translation") row.id = "settings-translation-shortcut-row";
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

// The reset and cancel buttons' accessible names carry the family.
const labelRows = (surface) =>
  labelShortcutRows(surface, (row, action) => {
    setLabel(row.querySelector("[data-hotkey-reset]"), "aria-label", `${action}: ${formatMessage("shortcuts.reset")}`);
    setLabel(row.querySelector("[data-hotkey-cancel]"), "aria-label", `${action}: ${formatMessage("index.cancel")}`);
  });

let hotkeys = null;
let surface = null;

export default {
  id: "general",
  mount(page, { openGuide, hotkeys: controller, invoke }) {
    hotkeys = controller;
    surface = element("section", "settings-shortcuts", { id: "settings-shortcuts-surface" });
    for (const family of FAMILIES) surface.append(settingsRow(family));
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
