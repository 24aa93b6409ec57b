// The home view's recent assistant answers: the account's saved answers (`assistant_recent`), each
// reopened in the answer card (`assistant_open_saved`), and "View all" into the History view.
// Answers are drawn only for the account generation they were asked under.
import { invokeCommand } from "../../../kit/bridge/channel.js";
import { errorDescriptor } from "../../../kit/bridge/errors.js";
import { createMessageDescriptor, currentLocale, onLanguageRefresh, setMessageText } from "../../../kit/i18n.js";
import { showToast } from "../../../kit/toast.js";
import { dateTimeFormat } from "../../../lib/intl.js";

export const RECENT_LIMIT = 20;
const PREVIEW_LENGTH = 160;

// A saved answer as the list shows it; null for an item without an id.
export function answerItem(raw) {
  if (!raw || typeof raw !== "object" || typeof raw.id !== "string" || raw.id === "") return null;
  const text = (value) => (typeof value === "string" ? value.trim() : "");
  const answer = text(raw.answer).replace(/\s+/g, " ");
  const chars = [...answer];
  return {
    id: raw.id,
    question: text(raw.question),
    preview: chars.length > PREVIEW_LENGTH ? `${chars.slice(0, PREVIEW_LENGTH).join("")}…` : answer,
    createdAt: text(raw.created_at),
  };
}

function when(createdAt, locale) {
  const date = new Date(createdAt);
  if (Number.isNaN(date.getTime())) return "";
  return dateTimeFormat(locale, { dateStyle: "medium", timeStyle: "short" }).format(date);
}

export function createSavedAnswers({ invoke = invokeCommand, notify = showToast } = {}) {
  let generation = 0;
  let transitioning = false;
  let items = [];
  let failed = false;
  let loadedOnce = false;
  let card = null;

  function element(tag, className, attributes = {}) {
    const el = document.createElement(tag);
    if (className) el.className = className;
    for (const [k, v] of Object.entries(attributes)) el.setAttribute(k, v);
    return el;
  }

  function build() {
    card = element("section", "dashboard-answers ui-card", { "aria-labelledby": "dashboard-answers-title" });
    const header = element("header", "dashboard-answers-header");
    const title = element("h2", "dashboard-answers-title", { id: "dashboard-answers-title", "data-message-id": "home.recentAnswers" });
    const all = element("button", "btn btn-secondary dashboard-view-all", {
      id: "dashboard-view-all",
      type: "button",
      "data-view": "history-demo",
      "data-route": "history-demo",
      "data-message-id": "home.viewAll",
    });
    header.append(title, all);
    const list = element("ul", "dashboard-answers-list");
    const empty = element("p", "dashboard-answers-empty", { role: "status" });
    card.append(header, list, empty);
    draw();
    return card;
  }

  // A row named by its question and described by its answer.
  function row(item, locale, index) {
    const li = element("li", "dashboard-answer-row");
    const button = element("button", "dashboard-answer", {
      type: "button",
      "data-answer-id": item.id,
      "aria-labelledby": `dashboard-answer-${index}-question`,
      "aria-describedby": `dashboard-answer-${index}-preview`,
    });
    const question = element("span", "dashboard-answer-question", { id: `dashboard-answer-${index}-question`, dir: "auto" });
    question.textContent = item.question;
    const preview = element("span", "dashboard-answer-preview", { id: `dashboard-answer-${index}-preview`, dir: "auto" });
    preview.textContent = item.preview;
    const time = element("time", "dashboard-answer-time", { datetime: item.createdAt });
    time.textContent = when(item.createdAt, locale);
    button.append(question, preview, time);
    button.addEventListener("click", () => open(item.id, button));
    li.append(button);
    return li;
  }

  function draw() {
    if (!card) return;
    const list = card.querySelector(".dashboard-answers-list");
    const empty = card.querySelector(".dashboard-answers-empty");
    const locale = currentLocale();
    list.replaceChildren(...items.map((item, index) => row(item, locale, index)));
    list.hidden = items.length === 0;
    empty.hidden = items.length > 0 || !loadedOnce;
    if (!empty.hidden) setMessageText(empty, createMessageDescriptor(failed ? "home.recentAnswersUnavailable" : "home.recentAnswersEmpty"));
  }

  async function load() {
    if (transitioning) return;
    const mine = generation;
    try {
      const answer = await invoke("assistant_recent", { limit: RECENT_LIMIT });
      if (mine !== generation || transitioning) return;
      items = (Array.isArray(answer?.recent) ? answer.recent : []).map(answerItem).filter(Boolean);
      failed = false;
    } catch (err) {
      if (mine !== generation || transitioning) return;
      console.warn("The saved answers could not be read", err);
      failed = items.length === 0;
    }
    loadedOnce = true;
    draw();
  }

  async function open(id, button) {
    if (button.getAttribute("aria-busy") === "true") return;
    button.setAttribute("aria-busy", "true");
    try {
      await invoke("assistant_open_saved", { id });
    } catch (err) {
      notify(errorDescriptor(err, "native.assistant.action_failed"), { tone: "error" });
    } finally {
      button.removeAttribute("aria-busy");
    }
  }

  onLanguageRefresh(() => draw());

  return {
    build,
    load,
    accountChange(payload) {
      generation += 1;
      transitioning = payload?.transition === true;
      items = [];
      failed = false;
      loadedOnce = false;
      draw();
      if (!transitioning) load();
    },
  };
}
