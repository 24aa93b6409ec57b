// The shortcut rows of the home view and the shortcuts tab: the parts every row has (the family's
// name, its feedback line, the keycaps button that records a new shortcut) and their accessible
// names. Each surface adds its own controls around them.
import { createMessageDescriptor, formatMessage, setMessageText } from "./i18n.js";
import { FAMILY_LABEL } from "../lib/hotkey-rules.js";

export const element = (tag, className, attributes = {}) => {
  const el = document.createElement(tag);
  if (className) el.className = className;
  for (const [k, v] of Object.entries(attributes)) el.setAttribute(k, v);
  return el;
};

// The row of `family` with its copy (name and feedback line) and its keycaps button, not yet
// placed in the row. `classes` names the classes of the row, copy, name, change button and keys.
export function shortcutRow(family, classes, attributes = {}) {
  const row = element("div", classes.row, { ...attributes, "data-hotkey-family": family });
  const copy = element("div", classes.copy);
  const name = element("span", classes.name);
  setMessageText(name, createMessageDescriptor(FAMILY_LABEL[family]));
  const line = element("small", "shortcut-row-feedback", { "data-hotkey-feedback": "", role: "status" });
  line.hidden = true;
  copy.append(name, line);
  const change = element("button", classes.change, { type: "button", "data-hotkey-change": "" });
  change.append(element("span", classes.keys, { "data-hotkey-keys": "" }));
  return { row, copy, change };
}

// Changes an attribute only when it differs: the state poll renders the visible rows every 5 s.
export const setLabel = (el, name, value) => el && el.getAttribute(name) !== value && el.setAttribute(name, value);

// The accessible names, which carry the family and the shortcut as shown; `more(row, action)`
// names a surface's own controls.
export function labelShortcutRows(container, more) {
  for (const row of container.querySelectorAll("[data-hotkey-family]")) {
    const action = formatMessage(FAMILY_LABEL[row.getAttribute("data-hotkey-family")]);
    const shortcut = [...row.querySelectorAll("[data-hotkey-keys] > *")].map((k) => k.textContent).join(" + ");
    setLabel(row.querySelector("[data-hotkey-change]"), "aria-label", formatMessage("app.shortcutClickToChange", { action, shortcut }));
    more(row, action);
  }
}
