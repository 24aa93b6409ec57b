// The voice tab: the personal dictionary's two switches, cloud learning ("Auto-learning") and the
// notice of learned terms, over the dictionary view's state.
import { createMessageDescriptor, setMessageText } from "../i18n.js";
import { loadSettings, onSettingsChange, setCloudLearning, setNotifications, settingsState } from "../views/dictionary.js";

const element = (tag, className, attributes = {}) => {
  const el = document.createElement(tag);
  if (className) el.className = className;
  for (const [k, v] of Object.entries(attributes)) el.setAttribute(k, v);
  return el;
};

function switchRow(labelId, onChange) {
  const row = element("label", "voice-switch-row");
  const caption = element("span", "voice-switch-label");
  setMessageText(caption, createMessageDescriptor(labelId));
  const input = element("input", "native-toggle", { type: "checkbox", role: "switch" });
  input.addEventListener("change", () => onChange(input.checked));
  const track = element("span", "switch-track");
  track.append(element("span"));
  row.append(caption, input, track);
  return { row, input };
}

export default {
  id: "voice",
  mount(page) {
    const section = element("section", "voice-dictionary");
    const learning = switchRow("settings.autoLearning", (on) => setCloudLearning(on));
    const notify = switchRow("settings.notifyNewWord", (on) => setNotifications(on));
    const status = element("p", "voice-switch-status", { role: "status" });
    const retry = element("button", "btn-secondary btn-sm voice-switch-retry", { type: "button" });
    setMessageText(retry, createMessageDescriptor("app.retry"));
    retry.addEventListener("click", () => setCloudLearning(false));
    section.append(learning.row, status, retry, notify.row);
    page.replaceChildren(section);
    const render = (s) => {
      learning.input.checked = s.cloudLearning;
      learning.input.disabled = !s.authenticated || s.saving.cloud;
      notify.input.checked = s.notifications;
      notify.input.disabled = !s.authenticated || s.saving.notify;
      status.hidden = s.status === null;
      if (s.status !== null) setMessageText(status, s.status);
      retry.hidden = !s.retry;
    };
    onSettingsChange(render);
    render(settingsState());
    addEventListener("parlino:settings-opened", () => loadSettings());
  },
};
