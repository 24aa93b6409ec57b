// The appearance tab: display language and appearance, each row with its save status, and the
// quick dock's switch, which also brings back a dock turned off from its own menu.
import { bindAppearanceControl } from "../appearance-control.js";
import { bindLanguageControl } from "../language-control.js";
import { bindMessageAttribute, createMessageDescriptor, setMessageText } from "../../../kit/i18n.js";

let dock = null;
let read = () => ({});

function quickDockRow(page, save) {
  const row = document.createElement("div");
  row.className = "settings-row";
  row.setAttribute("data-setting-row", "");
  const copy = document.createElement("div");
  copy.className = "modern-setting-copy";
  const name = document.createElement("span");
  setMessageText(name, createMessageDescriptor("uiSimplify.showCapsule"));
  copy.append(name);
  const wrap = document.createElement("label");
  wrap.className = "settings-switch";
  const input = document.createElement("input");
  input.type = "checkbox";
  input.className = "native-toggle";
  input.setAttribute("role", "switch");
  input.id = "modern-quick-dock-toggle";
  bindMessageAttribute(input, "aria-label", createMessageDescriptor("uiSimplify.showCapsule"));
  const track = document.createElement("span");
  track.className = "switch-track";
  track.append(document.createElement("span"));
  wrap.append(input, track);
  row.append(copy, wrap);
  page.append(row);
  input.addEventListener("change", async () => {
    await save({ quick_dock_enabled: input.checked }, input);
    input.checked = read().quick_dock_enabled !== false;
  });
  return input;
}

export default {
  id: "appearance",
  mount(page, { beginSave, save, settings } = {}) {
    bindLanguageControl({ beginSave });
    bindAppearanceControl({ beginSave });
    if (settings) read = settings;
    if (page && save) dock = quickDockRow(page, save);
  },
  stateLoaded() {
    if (dock && document.activeElement !== dock) dock.checked = read().quick_dock_enabled !== false;
  },
};
