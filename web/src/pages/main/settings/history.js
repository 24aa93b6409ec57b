// The history rows of the "Appearance & app" tab: how many records the account keeps on this
// device, and clearing its whole history. Both confirm what they delete first.
import { MAX_RETENTION, applyRetention, clearHistory, retentionValue } from "../history-retention.js";
import { createMessageDescriptor, setMessageText } from "../../../kit/i18n.js";

const CHOICES = ["0", "10", "50", "100", "500", "1000", "5000", "10000", "forever"];

function element(tag, className, attributes = {}) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  for (const [k, v] of Object.entries(attributes)) el.setAttribute(k, v);
  return el;
}

function choiceLabel(value) {
  if (value === "forever") return createMessageDescriptor("history.retention.forever");
  if (value === "0") return createMessageDescriptor("history.settings.keepNone");
  return createMessageDescriptor("history.retention.newest", { count: Number(value) });
}

function row(labelId, hintId, control) {
  const line = element("div", "settings-row", { "data-setting-row": "" });
  const copy = element("div", "modern-setting-copy");
  const label = element("span", "", { "data-message-id": labelId });
  const hint = element("small", "", { "data-message-id": hintId });
  copy.append(label, hint);
  line.append(copy, control);
  return line;
}

let select = null;
let stored = "50";

// Shows `value`, with an option of its own when it is a count the list does not offer.
function show(value) {
  select.querySelector("[data-stored]")?.remove();
  if (!CHOICES.includes(value)) {
    const option = element("option", "", { "data-stored": "" });
    option.value = value;
    setMessageText(option, choiceLabel(value));
    select.insertBefore(option, select.querySelector('option[value="forever"]'));
  }
  select.value = value;
}

export default {
  id: "appearance",
  mount(page, { invoke, writer } = {}) {
    if (!page || !invoke) return;
    const group = element("section", "settings-group history-settings", { "aria-labelledby": "history-settings-title" });
    const title = element("h3", "settings-section-title", { id: "history-settings-title", "data-message-id": "index.history" });
    select = element("select", "", { id: "modern-history-retention", "data-message-aria-label": "history.settings.keep" });
    for (const value of CHOICES) {
      const option = element("option");
      option.value = value;
      setMessageText(option, choiceLabel(value));
      select.append(option);
    }
    select.addEventListener("change", async () => {
      const value = select.value;
      const limit = value === "forever" ? value : Math.min(Number(value), MAX_RETENTION);
      select.disabled = true;
      let applied = false;
      try {
        applied = await applyRetention(limit, { invoke, writer });
      } finally {
        select.disabled = false;
      }
      if (applied) stored = value;
      show(stored);
    });
    const clear = element("button", "btn btn-secondary", { type: "button", id: "modern-clear-history", "data-message-id": "history.clear.action" });
    clear.addEventListener("click", async () => {
      clear.disabled = true;
      try {
        await clearHistory({ invoke });
      } finally {
        clear.disabled = false;
      }
    });
    group.append(title, row("history.settings.keep", "history.settings.keepHint", select), row("history.clear.action", "history.clear.hint", clear));
    page.append(group);
    show(stored);
  },
  stateLoaded(snapshot) {
    if (!select || select.disabled) return;
    stored = retentionValue(snapshot?.settings?.retention);
    show(stored);
  },
};
