// The feedback dialog of one history entry: what will be reported, a problem type, a note, a contact
// address and three inclusion choices; the meta object goes to ui_submit_history_feedback, and the
// dialog shows the returned ticket or one error message. One dialog at a time.
import { applyBrandLinks } from "./brand-links.js";
import { invokeCommand } from "../../kit/bridge/channel.js";
import { installPopupClose } from "../../kit/dialogs.js";
import { bindMessageAttribute, createMessageDescriptor, currentLocale, setMessageText } from "../../kit/i18n.js";
import {
  feedbackErrorMessage,
  feedbackRequest,
  newFeedbackId,
  NOTE_LIMIT,
  originalText,
  positiveId,
  PROBLEM_TYPES,
  recordKind,
  resultText,
} from "./history-feedback-meta.js";
import { cancelMotion, motionEnter, motionExit } from "../../kit/motion.js";
import { dateTimeFormat } from "../../lib/intl.js";

const PROBLEM_LABELS = {
  asr_wrong: "historyFeedback.problemAsrWrong",
  result_wrong: "historyFeedback.problemResultWrong",
  insert_failed: "historyFeedback.problemInsertFailed",
  slow: "historyFeedback.problemSlow",
  inappropriate: "historyFeedback.problemInappropriate",
  other: "historyFeedback.problemOther",
};
const CATEGORY_OF_KIND = { voice: "voice", translation: "translation", assistant: "assistant", rewrite: "assistant" };

const message = (id, values) => createMessageDescriptor(id, values);
const element = (tag, className, attributes = {}) => {
  const el = document.createElement(tag);
  if (className) el.className = className;
  for (const [k, v] of Object.entries(attributes)) el.setAttribute(k, v);
  return el;
};

// ---- the dialog

let current = null; // removes the open dialog at once

function formatRecordTime(createdAt) {
  const date = new Date(createdAt);
  if (createdAt === undefined || createdAt === null || Number.isNaN(date.getTime())) return String(createdAt ?? "");
  try {
    return dateTimeFormat(currentLocale(), { dateStyle: "medium", timeStyle: "short" }).format(date);
  } catch {
    return date.toISOString();
  }
}

function previewRow(labelId, value) {
  const row = element("div", "history-feedback-row");
  const term = element("dt");
  setMessageText(term, message(labelId));
  const detail = element("dd");
  setMessageText(detail, value);
  row.append(term, detail);
  return row;
}

function textBlock(className, titleId, value) {
  const block = element("section", `history-feedback-text ${className}`);
  const title = element("h3");
  setMessageText(title, message(titleId));
  const body = element("p");
  setMessageText(body, value.trim() ? value : message("historyFeedback.emptyText"));
  block.append(title, body);
  return block;
}

function checkbox(name, labelId, hintId) {
  const label = element("label", `history-feedback-include history-feedback-include-${name}`);
  const box = element("input", null, { type: "checkbox", name });
  box.checked = true;
  const caption = element("span");
  setMessageText(caption, message(labelId));
  const hint = element("small", "history-feedback-hint");
  setMessageText(hint, message(hintId));
  label.append(box, caption, hint);
  return { label, box };
}

// Asks for what the dialog shows, then opens it; `onFailed` when it cannot open.
export async function openHistoryFeedback(item, { onFailed = () => {}, invoke = invokeCommand } = {}) {
  try {
    const [ui, auth] = await Promise.all([
      invoke("ui_state", { limit: 1, offset: 0 }).catch(() => null),
      invoke("auth_state").catch(() => null),
    ]);
    const status = await invoke("desktop_platform_status").catch(() => null);
    showDialog(item, {
      appVersion: typeof ui?.app_version === "string" ? ui.app_version : "",
      os: typeof status?.platform === "string" ? status.platform : typeof ui?.platform === "string" ? ui.platform : "",
      email: typeof auth?.user?.email === "string" ? auth.user.email : typeof auth?.email === "string" ? auth.email : "",
      invoke,
    });
  } catch (e) {
    console.warn("The feedback dialog could not open", e);
    onFailed();
  }
}

function showDialog(item, { appVersion, os, email, invoke }) {
  current?.();
  const kind = recordKind(item);
  const hasAudio = item?.has_audio === true;
  const feedbackId = newFeedbackId();

  const dialog = element("dialog", "ui-dialog history-feedback-dialog", { "aria-labelledby": "history-feedback-title" });
  dialog.setAttribute("data-motion-owned", "true");
  const shell = element("section", "ui-dialog-shell");
  const heading = element("h2", "ui-dialog-title", { id: "history-feedback-title" });
  setMessageText(heading, message("historyFeedback.title"));

  const body = element("div", "history-feedback-body");
  const preview = element("section", "history-feedback-preview");
  const previewTitle = element("h3");
  setMessageText(previewTitle, message("historyFeedback.preview"));
  const facts = element("dl", "history-feedback-facts");
  facts.append(
    previewRow("historyFeedback.recordType", message(`history.category.${CATEGORY_OF_KIND[kind]}`)),
    previewRow("historyFeedback.recordTime", () => formatRecordTime(item?.created_at)),
    previewRow("historyFeedback.appVersion", appVersion ? appVersion : message("app.currentVersionUnknown")),
    previewRow("historyFeedback.os", os || "—"),
    previewRow("historyFeedback.locale", () => currentLocale()),
  );
  const originalTitle = { assistant: "historyFeedback.myQuestion", rewrite: "historyFeedback.beforeRewrite" }[kind] ?? "historyFeedback.original";
  const resultTitle =
    { assistant: "historyFeedback.answer", translation: "historyFeedback.translation", rewrite: "historyFeedback.rewriteResult" }[kind] ??
    "historyFeedback.result";
  preview.append(
    previewTitle,
    facts,
    textBlock("history-feedback-original", originalTitle, originalText(item)),
    textBlock("history-feedback-result", resultTitle, resultText(item)),
  );
  if (hasAudio) {
    const play = element("button", "btn btn-secondary history-feedback-play", { type: "button" });
    setMessageText(play, message("historyFeedback.playRecording"));
    play.addEventListener("click", async () => {
      const id = positiveId(item?.id);
      if (id === null) return;
      try {
        const bytes = await invoke("ui_history_audio", { id });
        const player = element("audio", "history-feedback-player", { controls: "", controlslist: "nodownload noplaybackrate" });
        player.src = URL.createObjectURL(new Blob([bytes], { type: "audio/wav" }));
        play.replaceWith(player);
        await player.play().catch(() => {});
      } catch (e) {
        console.warn("The recording could not play", e);
      }
    });
    preview.append(play);
  }

  const form = element("form", "history-feedback-form", { novalidate: "" });
  const formTitle = element("h3");
  setMessageText(formTitle, message("historyFeedback.form"));
  const group = element("fieldset", "history-feedback-problems", { role: "radiogroup", "aria-required": "true" });
  const legend = element("legend");
  setMessageText(legend, message("historyFeedback.problemTypeRequired"));
  const fieldError = element("p", "ui-field-error history-feedback-problem-error", { id: "history-feedback-problem-error" });
  group.append(legend);
  const radios = PROBLEM_TYPES.map((type) => {
    const label = element("label", "history-feedback-problem");
    const radio = element("input", null, { type: "radio", name: "problem_type", value: type });
    const caption = element("span");
    setMessageText(caption, message(PROBLEM_LABELS[type]));
    label.append(radio, caption);
    group.append(label);
    radio.addEventListener("change", () => {
      setMessageText(fieldError, "");
      group.removeAttribute("aria-invalid");
    });
    return radio;
  });
  group.append(fieldError);

  const optional = () => {
    const span = element("span", "history-feedback-optional");
    setMessageText(span, message("historyFeedback.optional"));
    return span;
  };
  const noteLabel = element("label", "history-feedback-field");
  const noteCaption = element("span");
  setMessageText(noteCaption, message("historyFeedback.note"));
  const note = element("textarea", "ui-textarea history-feedback-note", { rows: "6", maxlength: String(NOTE_LIMIT) });
  bindMessageAttribute(note, "placeholder", message("historyFeedback.notePlaceholder"));
  noteLabel.append(noteCaption, optional(), note);

  const emailLabel = element("label", "history-feedback-field");
  const emailCaption = element("span");
  setMessageText(emailCaption, message("historyFeedback.contactEmail"));
  const contact = element("input", "ui-input history-feedback-email", { type: "email", autocomplete: "email" });
  contact.value = email;
  emailLabel.append(emailCaption, optional(), contact);

  const content = checkbox("content", "historyFeedback.includeContent", "historyFeedback.includeContentHint");
  const audio = checkbox("audio", "historyFeedback.includeAudio", "historyFeedback.includeAudioHint");
  const diagnostics = checkbox("diagnostics", "historyFeedback.includeDiagnostics", "historyFeedback.includeDiagnosticsHint");
  if (!hasAudio) {
    audio.box.checked = false;
    audio.label.hidden = true;
  }
  form.append(formTitle, group, noteLabel, emailLabel, content.label, audio.label, diagnostics.label);
  body.append(preview, form);

  const footer = element("footer", "history-feedback-footer");
  const consent = element("p", "history-feedback-consent");
  const before = element("span");
  setMessageText(before, message("historyFeedback.consentBefore"));
  const link = element("a", "history-feedback-privacy", {
    "data-brand-link": "privacy_url",
    "data-help-link": "",
    "data-brand-fragment": "feedback",
    target: "_blank",
    rel: "noopener",
  });
  setMessageText(link, message("historyFeedback.privacyLink"));
  const after = element("span");
  setMessageText(after, message("historyFeedback.consentAfter"));
  consent.append(before, " ", link, " ", after);
  const alert = element("p", "ui-dialog-error history-feedback-alert", { role: "alert" });
  const status = element("p", "history-feedback-status", { role: "status" });
  const actions = element("div", "ui-dialog-actions");
  const cancel = element("button", "btn btn-secondary history-feedback-cancel", { type: "button" });
  setMessageText(cancel, message("historyFeedback.cancel"));
  const submit = element("button", "btn btn-primary history-feedback-submit", { type: "button" });
  setMessageText(submit, message("historyFeedback.submit"));
  actions.append(cancel, submit);
  footer.append(consent, alert, status, actions);

  shell.append(heading, body, footer);
  dialog.append(shell);
  document.body.append(dialog);
  applyBrandLinks(null, dialog);

  let phase = "editing"; // editing, sending, sent, closed
  const closeButton = installPopupClose(dialog, {
    parent: shell,
    onClose: () => requestClose(),
    ariaLabel: message("historyFeedback.close"),
  });

  function remove() {
    if (phase === "closed") return;
    phase = "closed";
    if (current === remove) current = null;
    cancelMotion(dialog);
    if (dialog.open) dialog.close();
    dialog.remove();
  }
  // Cancel, the close buttons and Escape: nothing while sending; else the closing motion, then gone.
  async function requestClose() {
    if (phase === "sending" || phase === "closed") return;
    if (!(await motionExit(dialog, { kind: "dialog" }))) return;
    remove();
  }
  current = remove;

  const controls = () => [...dialog.querySelectorAll("input, textarea, button")];
  const setBusy = (on) => {
    for (const c of controls()) c.disabled = on;
    if (on) {
      dialog.setAttribute("data-busy", "");
      setMessageText(status, message("authUi.sending"));
    } else {
      dialog.removeAttribute("data-busy");
      setMessageText(status, "");
    }
  };

  function showSent(ticketNo) {
    phase = "sent";
    const panel = element("div", "history-feedback-success");
    const mark = element("span", "history-feedback-check", { "aria-hidden": "true" });
    mark.textContent = "✓";
    const title = element("h3");
    setMessageText(title, message("historyFeedback.successTitle"));
    const ticket = element("p", "history-feedback-ticket");
    setMessageText(ticket, message("historyFeedback.successTicket", { ticketNo: String(ticketNo ?? "") }));
    const done = element("button", "btn btn-primary history-feedback-done", { type: "button" });
    setMessageText(done, message("historyFeedback.close"));
    done.addEventListener("click", () => requestClose());
    panel.append(mark, title, ticket, done);
    body.replaceChildren(panel);
    footer.hidden = true;
    if (closeButton) closeButton.disabled = false;
    done.focus({ preventScroll: true });
  }

  async function send() {
    if (phase !== "editing") return;
    const chosen = radios.find((r) => r.checked);
    if (!chosen) {
      setMessageText(fieldError, message("historyFeedback.problemTypeRequired"));
      group.setAttribute("aria-invalid", "true");
      radios[0].focus({ preventScroll: true });
      return;
    }
    phase = "sending";
    setMessageText(alert, "");
    setBusy(true);
    const request = feedbackRequest({
      feedbackId,
      item,
      appVersion,
      os,
      locale: currentLocale(),
      problemType: chosen.value,
      note: note.value,
      email: contact.value,
      include: { content: content.box.checked, audio: hasAudio && audio.box.checked, diagnostics: diagnostics.box.checked },
    });
    try {
      const answer = await invoke("ui_submit_history_feedback", request);
      setBusy(false);
      showSent(answer?.ticket_no);
    } catch (e) {
      phase = "editing";
      setBusy(false);
      setMessageText(alert, message(feedbackErrorMessage(e)));
      submit.focus({ preventScroll: true });
    }
  }

  submit.addEventListener("click", send);
  cancel.addEventListener("click", () => requestClose());
  dialog.addEventListener("cancel", (e) => {
    e.preventDefault();
    requestClose();
  });

  dialog.showModal();
  motionEnter(dialog, { kind: "dialog" });
  radios[0].focus({ preventScroll: true });
}
