// The home view's shortcut rows: one per shortcut family with its keycaps. A click on a row
// records a new shortcut for it (the shortcut editing shared with the shortcuts tab); its settings
// button opens the shortcuts tab.
import { formatMessage, onLanguageRefresh } from "../../../kit/i18n.js";
import { FAMILIES } from "../../../lib/hotkey-rules.js";
import { setIcon } from "../../../kit/ui-icons.js";
import { element, labelShortcutRows, setLabel, shortcutRow } from "../../../kit/shortcut-rows.js";

const ICON_OF = { voice: "mic", translation: "language", assistant: "chat" };

function homeRow(family) {
  const { row, copy, change } = shortcutRow(family, {
    row: "home-shortcut-row",
    copy: "home-shortcut-copy",
    name: "home-shortcut-name",
    change: "shortcut-keycaps home-shortcut-change",
    keys: "keycaps home-keycaps",
  });
  const icon = element("span", "home-shortcut-icon", { "aria-hidden": "true" });
  setIcon(icon, ICON_OF[family]);
  const settings = element("button", "btn btn-ghost btn-icon home-shortcut-settings", { type: "button", "data-home-shortcut-settings": "" });
  setIcon(settings, "gear");
  row.append(icon, copy, change, settings);
  return row;
}

// The settings button's accessible name carries the family.
const labelRows = (section) =>
  labelShortcutRows(section, (row, action) => {
    const settings = row.querySelector("[data-home-shortcut-settings]");
    const label = `${action}: ${formatMessage("home.configureShortcut")}`;
    setLabel(settings, "aria-label", label);
    setLabel(settings, "title", label);
  });

// Builds the rows over the shared shortcut editing; `openSettings` opens a settings tab.
export function createHomeShortcuts({ hotkeys, openSettings }) {
  const section = element("section", "home-shortcuts ui-card", { "data-message-aria-label": "uiSimplify.shortcuts" });
  for (const family of FAMILIES) section.append(homeRow(family));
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
