// The help tab's feedback guide: how a problem with one dictation is reported (the flag of a
// History record), a small picture of such a record, and the way to History.
import { iconMarkup } from "../../../kit/ui-icons.js";

function element(tag, className, attributes = {}) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  for (const [k, v] of Object.entries(attributes)) el.setAttribute(k, v);
  return el;
}

// A History record as the view draws it, with its flag marked; a picture, not a control.
function diagram() {
  const figure = element("figure", "feedback-guide-diagram");
  const record = element("div", "feedback-guide-record", { role: "img", "data-message-aria-label": "settingsFeedback.diagramAria" });
  const sample = element("span", "feedback-guide-sample", { "aria-hidden": "true", "data-message-id": "settingsFeedback.sampleText" });
  const flag = element("span", "feedback-guide-flag", { "aria-hidden": "true" });
  flag.innerHTML = iconMarkup("flag");
  record.append(sample, flag);
  const caption = element("figcaption", "feedback-guide-caption", { "data-message-id": "settingsFeedback.diagramCaption" });
  figure.append(record, caption);
  return figure;
}

export default {
  id: "help",
  mount(page, { openHistory } = {}) {
    const guide = page?.querySelector("#settings-feedback-guide");
    if (!guide) return;
    guide.className = "feedback-guide";
    guide.setAttribute("aria-labelledby", "settings-feedback-guide-title");
    const title = element("h3", "settings-section-title", { id: "settings-feedback-guide-title", "data-message-id": "settingsFeedback.title" });
    const intro = element("p", "feedback-guide-intro", { "data-message-id": "settingsFeedback.intro" });
    const go = element("button", "btn btn-secondary feedback-guide-history", { type: "button", "data-message-id": "settingsFeedback.goHistory" });
    go.addEventListener("click", () => openHistory?.());
    guide.replaceChildren(title, intro, diagram(), go);
  },
};
