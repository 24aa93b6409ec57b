// The main window's own small reports: page errors, the typable focus and Alt-key diagnostics.
import { invokeCommand } from "./channel.js";

// ---- page error reports

export function installPageErrorReports(invoke = invokeCommand, { now = () => Date.now(), target = globalThis } = {}) {
  const sent = [];
  const report = (event) => {
    const t = now();
    while (sent.length && t - sent[0] >= 60000) sent.shift();
    if (sent.length >= 10) return;
    sent.push(t);
    Promise.resolve()
      .then(() => invoke("ui_diagnostics_event", { event }))
      .catch(() => {});
  };
  const onError = (e) => {
    if (e.target === target) report("javascript_error");
  };
  const onRejection = () => report("unhandled_rejection");
  target.addEventListener("error", onError);
  target.addEventListener("unhandledrejection", onRejection);
  return () => {
    target.removeEventListener("error", onError);
    target.removeEventListener("unhandledrejection", onRejection);
  };
}

// ---- typable-focus reports

const NON_TEXT_INPUTS = new Set(["hidden", "button", "submit", "reset", "checkbox", "radio", "file", "image", "range", "color", "password"]);

export function isTypable(el) {
  if (!el || el.nodeType !== 1) return false;
  const tag = el.localName;
  if (tag === "textarea") return !el.disabled && !el.readOnly;
  if (tag === "input") {
    const type = (el.getAttribute("type") ?? "text").toLowerCase();
    return !el.disabled && !el.readOnly && !NON_TEXT_INPUTS.has(type);
  }
  return el.isContentEditable === true;
}

function deepActiveElement(doc) {
  let el = doc.activeElement;
  while (el?.shadowRoot?.activeElement) el = el.shadowRoot.activeElement;
  return el;
}

export function installTypableFocusReports(invoke = invokeCommand, doc = globalThis.document) {
  const win = doc.defaultView;
  const send = () => {
    const typable = doc.hasFocus() && isTypable(deepActiveElement(doc));
    Promise.resolve()
      .then(() => invoke("report_own_typable_focus", { typable }))
      .catch(() => {});
  };
  const later = () => queueMicrotask(send);
  doc.addEventListener("focusin", send, true);
  doc.addEventListener("focusout", later, true);
  win.addEventListener("focus", send);
  win.addEventListener("blur", send);
  doc.addEventListener("visibilitychange", send);
  send();
  return () => {
    doc.removeEventListener("focusin", send, true);
    doc.removeEventListener("focusout", later, true);
    win.removeEventListener("focus", send);
    win.removeEventListener("blur", send);
    doc.removeEventListener("visibilitychange", send);
  };
}

// ---- Alt-key diagnostics

const isAltKey = (e) => e.code === "AltLeft" || e.code === "AltRight" || e.key === "Alt" || e.key === "AltGraph";

export function installAltKeyDiagnostics(invoke = invokeCommand, win = globalThis) {
  const down = new Set();
  const keyOf = (e) => `${e.code}|${e.key}`;
  const describe = (e) => ({
    code: e.code === "AltLeft" || e.code === "AltRight" ? e.code : "other",
    key: e.key === "Alt" || e.key === "AltGraph" ? e.key : "other",
    location: e.location,
    repeat: e.repeat,
    ctrl: e.ctrlKey,
    alt: e.altKey,
    shift: e.shiftKey,
    meta: e.metaKey,
    isComposing: e.isComposing,
  });
  const send = (e, phase, paired) =>
    Promise.resolve()
      .then(() => invoke("ui_alt_key_diagnostic", { event: describe(e), phase, paired }))
      .catch(() => {});
  const onDown = (e) => {
    if (!e.isTrusted || !isAltKey(e)) return;
    const k = keyOf(e);
    if (down.has(k)) return;
    down.add(k);
    send(e, "down", true);
  };
  const onUp = (e) => {
    if (!e.isTrusted || !isAltKey(e)) return;
    const k = keyOf(e);
    const paired = down.delete(k);
    send(e, "up", paired);
  };
  const onBlur = () => down.clear();
  win.addEventListener("keydown", onDown, true);
  win.addEventListener("keyup", onUp, true);
  win.addEventListener("blur", onBlur);
  return () => {
    win.removeEventListener("keydown", onDown, true);
    win.removeEventListener("keyup", onUp, true);
    win.removeEventListener("blur", onBlur);
  };
}
