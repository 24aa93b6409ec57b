// The home view's shortcut rows: one per shortcut family with its keycaps. A click on a row
// records a new shortcut for it (the shortcut editing shared with the shortcuts tab); its settings
// button opens the shortcuts tab.
import { createMessageDescriptor, formatMessage, onLanguageRefresh, setMessageText } from "../../../kit/i18n.js";
import { FAMILIES, FAMILY_LABEL } from "../../../lib/hotkey-rules.js";
import { setIcon } from "../../../kit/ui-icons.js";

const d = createMessageDescriptor;
const ICON_OF = { voice: "mic", translation: "language", assistant: "chat" };

const element = (tag, className, attributes = {}) => {
  const el = document.createElement(tag);
  if (className) el.className = className;
  for (const [k, v] of Object.entries(attributes)) el.setAttribute(k, v);
  return el;
};

function shortcutRow(family) {
  const row = element("div", "home-shortcut-row", { "data-hotkey-family": family });
  const icon = element("span", "home-shortcut-icon", { "aria-hidden": "true" });
  setIcon(icon, ICON_OF[family]);
  const copy = element("div", "home-shortcut-copy");
  const name = element("span", "home-shortcut-name");
  setMessageText(name, d(FAMILY_LABEL[family]));
  const line = element("small", "shortcut-row-feedback", { "data-hotkey-feedback": "", role: "status" });
  line.hidden = true;
  copy.append(name, line);
  const change = element("button", "shortcut-keycaps home-shortcut-change", { type: "button", "data-hotkey-change": "" });
  change.append(element("span", "keycaps home-keycaps", { "data-hotkey-keys": "" }));
  const settings = element("button", "btn btn-ghost btn-icon home-shortcut-settings", { type: "button", "data-home-shortcut-settings": "" });
  setIcon(settings, "gear");
  row.append(icon, copy, change, settings);
  return row;
}

// Changes an attribute only when it differs: the state poll renders the visible rows every 5 s.
const setLabel = (el, name, value) => el.getAttribute(name) !== value && el.setAttribute(name, value);

// The accessible names carry the family and the shortcut as shown.
function labelRows(section) {
  for (const row of section.querySelectorAll("[data-hotkey-family]")) {
    const action = formatMessage(FAMILY_LABEL[row.getAttribute("data-hotkey-family")]);
    const shortcut = [...row.querySelectorAll("[data-hotkey-keys] > *")].map((k) => k.textContent).join(" + ");
    setLabel(row.querySelector("[data-hotkey-change]"), "aria-label", formatMessage("app.shortcutClickToChange", { action, shortcut }));
    const settings = row.querySelector("[data-home-shortcut-settings]");
    const label = `${action}: ${formatMessage("home.configureShortcut")}`;
    setLabel(settings, "aria-label", label);
    setLabel(settings, "title", label);
  }
}

// Builds the rows over the shared shortcut editing; `openSettings` opens a settings tab.
export function createHomeShortcuts({ hotkeys, openSettings }) {
  const section = element("section", "home-shortcuts ui-card", { "data-message-aria-label": "uiSimplify.shortcuts" });
  for (const family of FAMILIES) section.append(shortcutRow(family));
  section.addEventListener("click", (e) => {
    const row = e.target.closest?.("[data-hotkey-family]");
    if (!row) return;
    if (e.target.closest("[data-home-shortcut-settings]")) {
      openSettings("general");
      return;
    }
    hotkeys.changeHotkey(row.querySelector("[data-hotkey-keys]"), row.getAttribute("data-hotkey-family"), { control: row });
  });
  const render = () => {
    hotkeys.renderHotkeys(section);
    labelRows(section);
  };
  onLanguageRefresh(render);
  addEventListener("parlino:onboarding-settings", render);
  render();
  return { element: section, render, endCapture: () => hotkeys.cancelHotkey() };
}
