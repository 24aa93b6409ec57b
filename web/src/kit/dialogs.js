// Close buttons with backdrop dismissal, and the confirmation dialog: the native alert first
// where the platform has one, the in-page dialog otherwise.
import {
  bindMessageAttribute,
  createMessageDescriptor,
  formatDescriptor,
  isMessageDescriptor,
  setMessageText,
  onLanguageRefresh,
} from "./i18n.js";
import { iconMarkup } from "./ui-icons.js";
import { motionEnter, motionExit, cancelMotion } from "./motion.js";
import { shellInterface } from "./bridge/channel.js";
import { usesNativeChrome, currentPlatform } from "./bridge/platform.js";

const textOf = (v) => (isMessageDescriptor(v) ? formatDescriptor(v) : typeof v === "function" ? textOf(v()) : String(v ?? ""));

function labelWith(el, attributes, label) {
  for (const a of attributes) {
    if (isMessageDescriptor(label) || typeof label === "function") bindMessageAttribute(el, a, label);
    else el.setAttribute(a, String(label));
  }
}

export function makeCloseButton({ className = "popup-close", ariaLabel = createMessageDescriptor("popupClose.close") } = {}) {
  const button = document.createElement("button");
  button.type = "button";
  button.className = className;
  const glyph = document.createElement("span");
  glyph.className = "fluent-icon popup-close-glyph";
  glyph.innerHTML = iconMarkup("close");
  button.append(glyph);
  labelWith(button, ["aria-label", "title"], ariaLabel);
  return button;
}

const backdropHandlers = new WeakMap();

function outsideBox(dialog, e) {
  const r = dialog.getBoundingClientRect();
  return e.clientX < r.left || e.clientX > r.right || e.clientY < r.top || e.clientY > r.bottom;
}

export function onBackdropClick(dialog, handler) {
  if (!dialog) return;
  const existing = backdropHandlers.get(dialog);
  if (existing) {
    existing.handler = handler;
    return;
  }
  const state = { handler, pressed: false };
  backdropHandlers.set(dialog, state);
  dialog.addEventListener("pointerdown", (e) => {
    state.pressed = e.target === dialog && outsideBox(dialog, e);
  });
  dialog.addEventListener("pointercancel", () => {
    state.pressed = false;
  });
  dialog.addEventListener("click", (e) => {
    const pressed = state.pressed;
    state.pressed = false;
    if (pressed && e.target === dialog && outsideBox(dialog, e)) state.handler?.(e, dialog);
  });
}

export function installPopupClose(dialog, { parent = dialog, onClose, className, ariaLabel } = {}) {
  if (!dialog) return undefined;
  const existing = dialog.querySelector("[data-popup-close]");
  if (dialog.getAttribute("data-popup-close-installed") === "true" && existing) return existing;
  const button = makeCloseButton({ className, ariaLabel });
  button.setAttribute("data-popup-close", "true");
  parent.prepend(button);
  const close = (e) => (onClose ? onClose(e, dialog) : dialog.close());
  button.addEventListener("click", (e) => close(e));
  onBackdropClick(dialog, close);
  dialog.setAttribute("data-popup-close-installed", "true");
  return button;
}

// ---- confirmation

let confirmCount = 0;

async function nativeConfirm(options, labels) {
  const api = shellInterface();
  if (!api || !usesNativeChrome(currentPlatform())) return null;
  try {
    const answer = await api.invoke("desktop_native_confirm", {
      options: {
        title: labels.title,
        description: labels.description,
        confirmLabel: labels.confirm,
        cancelLabel: labels.cancel,
        danger: options.tone === "danger",
      },
    });
    if (typeof answer === "boolean") return document.body?.inert ? false : answer;
  } catch {
    if (document.body?.inert) return false;
  }
  return null;
}

const defaultErrorText = (error) =>
  createMessageDescriptor("confirmDialog.actionCouldNotBeCompleted", {
    value: error instanceof Error ? error.message : typeof error === "string" ? error : String(error?.message ?? error),
  });

export async function confirmAction(options = {}) {
  const {
    title,
    description = null,
    confirmLabel = createMessageDescriptor("confirmDialog.confirm"),
    cancelLabel = createMessageDescriptor("confirmDialog.cancel"),
    tone = "default",
    iconActions = null,
    onConfirm,
    errorText = defaultErrorText,
    root = document.body,
  } = options;
  if (!onConfirm) {
    const labels = {
      title: textOf(title),
      description: description === null ? "" : textOf(description),
      confirm: textOf(confirmLabel),
      cancel: textOf(cancelLabel),
    };
    const native = await nativeConfirm(options, labels);
    if (native !== null) return native;
  }
  return inPageConfirm({ title, description, confirmLabel, cancelLabel, tone, iconActions, onConfirm, errorText, root });
}

function inPageConfirm({ title, description, confirmLabel, cancelLabel, tone, iconActions, onConfirm, errorText, root }) {
  const n = ++confirmCount;
  const dialog = document.createElement("dialog");
  dialog.className = "ui-dialog ui-confirm-dialog";
  dialog.setAttribute("data-motion-owned", "true");
  dialog.setAttribute("data-tone", tone);
  dialog.setAttribute("aria-labelledby", `ui-confirm-${n}-title`);
  const shell = document.createElement("section");
  shell.className = "ui-dialog-shell";
  const heading = document.createElement("h2");
  heading.className = "ui-dialog-title";
  heading.id = `ui-confirm-${n}-title`;
  setMessageText(heading, title);
  shell.append(heading);
  if (description !== null && description !== undefined) {
    const p = document.createElement("p");
    p.className = "ui-dialog-description";
    p.id = `ui-confirm-${n}-description`;
    setMessageText(p, description);
    dialog.setAttribute("aria-describedby", p.id);
    shell.append(p);
  }
  const error = document.createElement("p");
  error.className = "ui-dialog-error";
  error.setAttribute("role", "alert");
  error.hidden = true;
  const status = document.createElement("p");
  status.className = "ui-sr-only";
  status.setAttribute("role", "status");
  const actions = document.createElement("div");
  actions.className = "ui-dialog-actions";
  const cancel = document.createElement("button");
  const confirm = document.createElement("button");
  cancel.type = confirm.type = "button";
  if (iconActions) {
    cancel.className = "btn btn-icon btn-secondary ui-icon-action";
    cancel.innerHTML = iconMarkup("close");
    const danger = iconActions === "trash" || iconActions === "logout";
    confirm.className = `btn btn-icon ${danger ? "btn-danger" : "btn-primary"} ui-icon-action`;
    confirm.innerHTML = iconMarkup("check");
    for (const b of [cancel, confirm]) b.style.fontSize = "16px";
    labelWith(cancel, ["aria-label", "data-tooltip"], cancelLabel);
    labelWith(confirm, ["aria-label", "data-tooltip"], confirmLabel);
  } else {
    cancel.className = "btn btn-secondary";
    confirm.className = tone === "danger" ? "btn btn-danger" : "btn btn-primary";
    setMessageText(cancel, cancelLabel);
    setMessageText(confirm, confirmLabel);
  }
  actions.append(cancel, confirm);
  shell.append(error, status, actions);
  dialog.append(shell);
  root.append(dialog);

  let busy = false;
  let settled = false;
  let shownError = null;
  let resolve;
  const result = new Promise((r) => (resolve = r));
  const closeButton = installPopupClose(dialog, { parent: shell, onClose: () => requestClose(false) });
  const unrefresh = onLanguageRefresh(() => {
    if (shownError !== null) error.textContent = textOf(shownError);
  });

  async function requestClose(value) {
    if (busy || settled) return;
    const ok = await motionExit(dialog, { kind: "dialog" });
    if (!ok) return;
    if (settled) return;
    settled = true;
    unrefresh();
    cancelMotion(dialog);
    dialog.close();
    dialog.remove();
    resolve(value);
  }

  const setBusy = (on) => {
    busy = on;
    if (on) {
      dialog.setAttribute("data-busy", "");
      confirm.setAttribute("aria-busy", "true");
      setMessageText(status, createMessageDescriptor("authUi.processing"));
    } else {
      dialog.removeAttribute("data-busy");
      confirm.removeAttribute("aria-busy");
      setMessageText(status, "");
    }
    cancel.disabled = confirm.disabled = on;
    if (closeButton) closeButton.disabled = on;
  };

  cancel.addEventListener("click", () => requestClose(false));
  dialog.addEventListener("cancel", (e) => {
    e.preventDefault();
    requestClose(false);
  });
  confirm.addEventListener("click", async () => {
    if (busy || settled) return;
    if (!onConfirm) {
      requestClose(true);
      return;
    }
    error.hidden = true;
    error.textContent = "";
    shownError = null;
    setBusy(true);
    try {
      await onConfirm();
    } catch (e) {
      setBusy(false);
      shownError = errorText(e);
      error.textContent = textOf(shownError);
      error.hidden = false;
      confirm.focus({ preventScroll: true });
      return;
    }
    setBusy(false);
    requestClose(true);
  });

  dialog.showModal();
  motionEnter(dialog, { kind: "dialog" });
  (tone === "danger" ? cancel : confirm).focus({ preventScroll: true });
  return result;
}
