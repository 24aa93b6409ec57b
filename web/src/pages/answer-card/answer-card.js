// The answer card's page: the assistant's state (a snapshot merged with the deltas of the newest
// operation), the answer rendered from Markdown and cleaned, the sources, copying, and the card
// growing out of the voice-bar capsule and shrinking back into it.
import MarkdownIt from "markdown-it";
import DOMPurify from "dompurify";
import { formatMessage, formatDescriptor, observeMessages, onLanguageRefresh } from "../../kit/i18n.js";
import { createEventSubscriber, invokeCommand, shellInterface } from "../../kit/bridge/channel.js";
import { currentPlatform, scopedListen } from "../../kit/bridge/platform.js";
import { applyMarkupIcons } from "../../kit/ui-icons.js";
import { capsuleOrigin, morphCardIn, morphCardOut, resetCardMorph } from "../../kit/capsule-morph.js";

const LABEL = "answer-card";
export const MAX_SOURCES = 64;
export const COPIED_MS = 1200;
const ALLOWED_TAGS = ["a", "blockquote", "br", "code", "em", "h1", "h2", "h3", "h4", "h5", "h6", "hr", "li", "ol", "p",
  "pre", "strong", "ul", "table", "thead", "tbody", "tr", "th", "td"];
const SAFE_LINK = /^(https?:|mailto:)/i;

const markdown = new MarkdownIt({ html: false, breaks: true, linkify: false });
markdown.enable("table");
// Every Markdown link becomes an anchor here; renderAnswer then reduces each one whose address is not
// http(s) or mailto (script-like schemes included) to its text.
markdown.validateLink = () => true;

// The answer as sanitized HTML; null when no sanitizer works here.
export function renderAnswer(text, purify = DOMPurify) {
  if (!purify?.sanitize || purify.isSupported === false) return null;
  const html = markdown.render(text ?? "");
  const clean = purify.sanitize(html, {
    ALLOWED_TAGS,
    ALLOWED_ATTR: ["href"],
    ALLOW_DATA_ATTR: false,
    ALLOW_ARIA_ATTR: false,
    RETURN_DOM_FRAGMENT: true,
  });
  for (const a of clean.querySelectorAll("a")) {
    const href = a.getAttribute("href") ?? "";
    if (!SAFE_LINK.test(href)) {
      a.replaceWith(document.createTextNode(a.textContent));
      continue;
    }
    a.setAttribute("target", "_blank");
    a.setAttribute("rel", "noopener noreferrer");
  }
  return clean;
}

const blank = (text) => !text || !String(text).trim();
const collapse = (text) => String(text ?? "").replace(/\s+/g, " ").trim();

export function startAnswerCard({ doc = document, invoke = invokeCommand, listen, purify = DOMPurify } = {}) {
  const $ = (s) => doc.querySelector(s);
  const card = $("[data-answer-card]");
  const scroll = $("[data-answer-scroll]");
  const selection = $("[data-answer-selection]");
  const question = $("[data-answer-question]");
  const stage = $("[data-answer-stage]");
  const stageLabel = $("[data-answer-stage-label]");
  const stageDetail = $("[data-answer-stage-detail]");
  const sourcesList = $("[data-answer-sources]");
  const body = $("[data-answer-body]");
  const copyQuestion = $("[data-answer-copy-question]");
  const copyAnswer = $("[data-answer-copy-answer]");
  const close = $("[data-answer-close]");

  const ignore = () => {};
  let state = { status: "idle", question: "", answer: "", selection: null, sources: [], error: null };
  let sourceCount = 0;
  let revision = -1;
  let expanded = false;
  let opened = false;
  let closing = false;
  let origin = null;
  const copied = { question: 0, answer: 0 };  // until when each shows "copied"

  const pending = () => (state.status === "thinking" || state.status === "streaming") && blank(state.answer);
  const count = () => (Array.isArray(state.sources) && state.sources.length > 0 ? state.sources.length : sourceCount || 0);

  function listedSources() {
    const out = [];
    for (const s of (Array.isArray(state.sources) ? state.sources : []).slice(0, MAX_SOURCES)) {
      const title = collapse(s?.title || s?.site_name || s?.siteName);
      if (!title) continue;
      const url = typeof s?.url === "string" ? s.url : "";
      out.push({ title, url: /^https?:/i.test(url) ? url : null });
    }
    return out;
  }

  function renderSources(list) {
    sourcesList.replaceChildren();
    for (const s of list) {
      const li = doc.createElement("li");
      if (s.url) {
        const a = doc.createElement("a");
        a.href = s.url;
        a.textContent = s.title;
        a.target = "_blank";
        a.rel = "noopener noreferrer";
        li.append(a);
      } else {
        li.textContent = s.title;
      }
      sourcesList.append(li);
    }
  }

  function renderBody() {
    if (state.status === "error" && blank(state.answer)) {
      body.textContent = state.error ? formatDescriptor(state.error) : formatMessage("answerCard.failed");
      body.classList.add("failed");
      return;
    }
    body.classList.remove("failed");
    const fragment = renderAnswer(state.answer ?? "", purify);
    if (fragment) body.replaceChildren(fragment);
    else body.textContent = state.answer ?? "";
  }

  function renderCopy(button, which, labelId, disabled, hidden) {
    button.hidden = hidden;
    button.disabled = disabled;
    const label = formatMessage(Date.now() < copied[which] ? "answerCard.copied" : labelId);
    button.textContent = label;
    button.title = label;
  }

  function render() {
    const atBottom = scroll.scrollHeight - scroll.scrollTop - scroll.clientHeight <= 2;
    const preparing = pending();
    stageLabel.textContent = formatMessage(preparing ? "answerCard.preparing" : "answerCard.answer");
    stageDetail.textContent = !preparing && count() > 0 ? formatMessage("answerCard.sources", { count: count() }) : "";
    card.dataset.stage = preparing ? "preparing" : "answer";
    question.textContent = state.question ?? "";
    selection.hidden = blank(state.selection);
    selection.textContent = state.selection ?? "";
    const list = listedSources();
    renderSources(list);
    const expandable = list.length > 0;
    if (!expandable) expanded = false;
    stage.disabled = !expandable;
    stage.setAttribute("aria-expanded", String(expanded));
    if (expandable) stage.title = formatMessage(expanded ? "answerCard.collapseProcess" : "answerCard.expandProcess");
    else stage.removeAttribute("title");
    sourcesList.hidden = !expanded;
    renderBody();
    const failed = state.status === "error" && blank(state.answer);
    renderCopy(copyQuestion, "question", "answerCard.copyQuestion", blank(state.question), false);
    renderCopy(copyAnswer, "answer", "historyFeedback.copyAnswer", blank(state.answer) || preparing, failed || preparing);
    if (state.status === "streaming" && atBottom) scroll.scrollTop = scroll.scrollHeight;
  }

  function takeRevision(value) {
    const next = Number(value);
    if (!Number.isFinite(next) || next === revision) return;
    revision = next;
    expanded = false;
    scroll.scrollTop = 0;
  }

  function merge(payload) {
    if (!payload || typeof payload !== "object") return;
    state = { ...state, ...payload };
    takeRevision(payload.operation_revision);
    render();
  }

  function applyDelta(payload) {
    if (!payload || typeof payload !== "object") return;
    const next = Number(payload.operation_revision);
    if (Number.isFinite(next) && next < revision) return;
    if (Number.isFinite(next) && next > revision) {
      state = { ...state, answer: "", sources: [] };
      takeRevision(next);
    }
    state.answer = (state.answer ?? "") + (typeof payload.delta === "string" ? payload.delta : "");
    if (typeof payload.status === "string") state.status = payload.status;
    if (Number.isFinite(Number(payload.source_count))) sourceCount = Number(payload.source_count);
    render();
  }

  async function open() {
    if (opened) return;
    opened = true;
    origin = await capsuleOrigin(invoke);
    card.classList.add("shown");
    await morphCardIn(card, origin);
  }

  async function shut() {
    if (closing) return;
    closing = true;
    await morphCardOut(card, origin);
    try {
      await invoke("answer_card_close");
      card.classList.remove("shown");
      opened = false;
    } catch {
      // the card stays as it is
    }
    resetCardMorph(card);
    closing = false;
  }

  async function copy(which, text) {
    const at = revision;
    try {
      await invoke("copy_text", { text });
    } catch {
      return;
    }
    if (at !== revision) return;
    copied[which] = Date.now() + COPIED_MS;
    render();
    setTimeout(render, COPIED_MS);
  }

  function openLink(event) {
    const a = event.target?.closest?.("a");
    if (!a) return;
    event.preventDefault();
    const href = a.getAttribute("href") ?? "";
    if (SAFE_LINK.test(href)) invoke("assistant_open_source", { url: href }).catch(ignore);
  }

  stage.addEventListener("click", () => {
    if (listedSources().length === 0) return;
    expanded = !expanded;
    render();
  });
  copyQuestion.addEventListener("click", () => void copy("question", state.question ?? ""));
  copyAnswer.addEventListener("click", () => void copy("answer", state.answer ?? ""));
  close.addEventListener("click", () => void shut());
  body.addEventListener("click", openLink);
  sourcesList.addEventListener("click", openLink);
  doc.addEventListener("keydown", (e) => {
    if (e.key === "Escape") void shut();
  });
  onLanguageRefresh(render);

  const subscriber = createEventSubscriber(listen);
  subscriber.subscribe("parlino:answer-card-state", (e) => {
    merge(e?.payload);
    card.focus({ preventScroll: true });
  });
  subscriber.subscribe("parlino:answer-card-delta", (e) => applyDelta(e?.payload));
  subscriber.subscribe("parlino:capsule-card-open", () => {
    opened = false;
    void open();
  });
  subscriber.subscribe("parlino:capsule-card-close", () => void shut());

  const ready = invoke("answer_card_state")
    .then((snapshot) => {
      merge(snapshot);
      if (doc.visibilityState === "visible" && state.status && state.status !== "idle") void open();
    })
    .catch(ignore);
  render();
  return { ready, state: () => state, revision: () => revision, dispose: subscriber.dispose };
}

const api = shellInterface();
if (api && globalThis.document?.querySelector("[data-answer-card]")) {
  observeMessages(document);
  applyMarkupIcons(document);
  startAnswerCard({ listen: scopedListen((e, h, o) => api.listen(e, h, o), currentPlatform(), LABEL) });
}
