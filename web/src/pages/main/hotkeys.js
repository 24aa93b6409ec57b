// The main window's shortcut editing: the keycaps that show a saved shortcut, and the recording of
// a new one through the keyboard engine's capture (`set_hotkey_capture_mode`, the page's own key
// reports with `hotkey_capture_key_event`, the engine's "parlino:hotkey-capture-key" reports).
// One capture at a time serves the shortcuts tab, the onboarding course and the home key hint.
import { createMessageDescriptor, formatMessage, onLanguageRefresh, setMessageText } from "../../kit/i18n.js";
import { isSupportedKeyCode } from "../../lib/keys.js";
import { DEFAULT_OF, SETTING_OF, familyProblem, keyName, rightAltIsAltGr, shortcutKeys } from "../../lib/hotkey-rules.js";

const d = createMessageDescriptor;

// Fills `element` with one keycap per key of `shortcut`, named for people; "Not set" without one.
// Keycaps that already show these keys are left as they are (a state poll redraws every 5 s).
export function renderKeycaps(element, shortcut) {
  if (!element) return;
  const keys = Array.isArray(shortcut) ? shortcut : shortcutKeys(shortcut);
  if (showsKeys(element, keys)) return;
  const caps = keys.map((code) => {
    const cap = document.createElement("kbd");
    cap.className = "keycap";
    cap.setAttribute("data-key", code);
    const name = keyName(code);
    setMessageText(cap, typeof name === "string" ? name : d(name.id, name.values));
    return cap;
  });
  if (!caps.length) {
    const none = document.createElement("span");
    none.className = "keycap-none";
    setMessageText(none, d("app.notSet"));
    caps.push(none);
  }
  element.replaceChildren(...caps);
  element.setAttribute("data-shortcut", keys.join("+"));
  element.setAttribute("data-alt-gr", String(rightAltIsAltGr()));
}

function showsKeys(element, keys) {
  const shown = [...element.children];
  if (!keys.length) return shown.length === 1 && shown[0].matches("span.keycap-none");
  return (
    shown.length === keys.length &&
    element.getAttribute("data-shortcut") === keys.join("+") &&
    element.getAttribute("data-alt-gr") === String(rightAltIsAltGr()) &&
    shown.every((cap, i) => cap.matches("kbd.keycap") && cap.getAttribute("data-key") === keys[i])
  );
}

// A shortcut as one line of text for people ("Right Alt + Space").
export function shortcutText(shortcut) {
  return shortcutKeys(shortcut)
    .map((code) => {
      const name = keyName(code);
      return typeof name === "string" ? name : formatMessage(name.id, name.values);
    })
    .join(" + ");
}

export function createHotkeys({ invoke, subscribe, settings, save, onChange = () => {}, target = globalThis, doc = globalThis.document }) {
  let capture = null; // {family, element, control, id, tokens, pressed, candidate, finishing}
  let feedback = null; // {family, message, tone}
  let sequence = 0;
  const nextId = () => Date.now() * 1000 + (sequence++ % 1000);
  const watched = new Set(); // roots given to renderHotkeys

  const announce = () => {
    for (const root of [...watched]) if (root.isConnected) renderHotkeys(root);
    onChange();
  };
  const setFeedback = (family, message, tone = "info") => {
    feedback = message ? { family, message, tone } : null;
  };

  function shortcutOf(family) {
    const value = settings()?.[SETTING_OF[family]];
    return typeof value === "string" ? value : "";
  }

  // Every `[data-hotkey-family]` inside `root`: its keycaps `[data-hotkey-keys]`, its feedback
  // line `[data-hotkey-feedback]` and its buttons' states.
  function renderHotkeys(root) {
    if (!root) return;
    watched.add(root);
    for (const row of root.querySelectorAll("[data-hotkey-family]")) {
      const family = row.getAttribute("data-hotkey-family");
      const mine = capture?.family === family;
      const caps = row.querySelector("[data-hotkey-keys]");
      if (!(mine && caps === capture.element)) renderKeycaps(caps, shortcutOf(family));
      row.toggleAttribute("data-capturing", mine);
      const line = row.querySelector("[data-hotkey-feedback]");
      if (line) {
        const shown = feedback?.family === family ? feedback : null;
        line.hidden = !shown;
        line.setAttribute("data-tone", shown?.tone ?? "info");
        setMessageText(line, shown ? shown.message : "");
      }
      const change = row.querySelector("[data-hotkey-change]");
      const cancel = row.querySelector("[data-hotkey-cancel]");
      const reset = row.querySelector("[data-hotkey-reset]");
      // While recording, the row's keycaps show the keys held; its cancel ends the recording.
      if (change && mine) change.setAttribute("aria-disabled", "true");
      else change?.removeAttribute("aria-disabled");
      if (cancel) cancel.hidden = !mine;
      if (reset) reset.disabled = mine || shortcutOf(family) === DEFAULT_OF[family];
    }
  }

  function showLive() {
    if (!capture) return;
    const live = capture.pressed.length ? capture.pressed : capture.candidate;
    if (live.length) renderKeycaps(capture.element, live);
    else {
      const hint = document.createElement("span");
      hint.className = "keycap-prompt";
      setMessageText(hint, d("app.pressANewShortcut"));
      capture.element?.replaceChildren(hint);
    }
  }

  // Ends the running capture natively and in the page; resolves once the engine answered.
  async function endCapture() {
    const ending = capture;
    if (!ending) return;
    capture = null;
    try {
      await invoke("set_hotkey_capture_mode", { active: false, captureId: ending.id });
    } catch (err) {
      console.warn("The shortcut capture could not be ended", err);
    }
  }

  async function cancelHotkey() {
    if (!capture) return;
    const family = capture.family;
    await endCapture();
    if (feedback?.family === family && feedback.tone === "info") setFeedback(null, null);
    announce();
  }

  async function changeHotkey(element, family, { control = null } = {}) {
    if (!Object.hasOwn(SETTING_OF, family)) return false;
    if (capture && capture.family === family && capture.element === element) return true;
    await endCapture();
    const id = nextId();
    let started = false;
    try {
      started = (await invoke("set_hotkey_capture_mode", { active: true, captureId: id })) === true;
    } catch (err) {
      console.warn("The shortcut capture could not start", err);
    }
    if (!started) {
      setFeedback(family, d("app.hotkeyCaptureRecordingBusy"), "error");
      announce();
      return false;
    }
    capture = { family, element, control, id, tokens: new Map(), pressed: [], candidate: [], finishing: false };
    setFeedback(family, d("app.pressANewShortcut"));
    showLive();
    element?.setAttribute("aria-label", formatMessage("shortcuts.captureLabel", { action: formatMessage(familyLabel(family)) }));
    announce();
    return true;
  }

  const familyLabel = (family) => ({ voice: "index.voiceInput", translation: "app.translation", assistant: "app.quickAssistant" })[family];

  async function saveShortcut(family, text, control, element) {
    const problem = familyProblem(family, text, settings(), (id) => formatMessage(id));
    if (problem) {
      setFeedback(family, d(problem.id, problem.values), "error");
      renderKeycaps(element, shortcutOf(family));
      announce();
      return false;
    }
    const saved = await save({ [SETTING_OF[family]]: text }, control);
    setFeedback(family, saved ? null : d("app.unableToChangeTheShortcutRightNow"), "error");
    renderKeycaps(element, shortcutOf(family));
    announce();
    return saved;
  }

  async function resetHotkey(element, family, { control = null } = {}) {
    if (capture) await cancelHotkey();
    return saveShortcut(family, DEFAULT_OF[family], control, element);
  }

  // A report of the engine's capture.
  async function onCaptureKey(report) {
    if (!capture || !report || report.capture_id !== capture.id || capture.finishing) return;
    capture.pressed = Array.isArray(report.pressed) ? report.pressed : [];
    capture.candidate = Array.isArray(report.candidate) ? report.candidate : [];
    const family = capture.family;
    if (report.phase === "idle" && capture.candidate.length && !capture.pressed.length) {
      const { element, control, candidate } = capture;
      capture.finishing = true;
      await endCapture();
      await saveShortcut(family, candidate.join("+"), control, element);
      return;
    }
    if (report.active === false) {
      await cancelHotkey();
      return;
    }
    if (report.phase === "preparing") setFeedback(family, d("app.hotkeyCaptureReleaseAll"));
    else if (capture.candidate.length) setFeedback(family, d("shortcuts.releaseToSave"));
    else setFeedback(family, d("app.pressANewShortcut"));
    showLive();
    onChange();
    for (const root of [...watched]) {
      const line = root.querySelector?.(`[data-hotkey-family="${family}"] [data-hotkey-feedback]`);
      if (line) {
        line.hidden = false;
        setMessageText(line, feedback.message);
      }
    }
  }

  function preventShortcutDefault(e) {
    e.preventDefault();
    e.stopPropagation();
    e.stopImmediatePropagation?.();
  }

  // While capturing, every key of the document belongs to the capture; Escape ends it.
  function onKey(e) {
    if (!capture) return;
    preventShortcutDefault(e);
    if (!e.isTrusted) return;
    const down = e.type === "keydown";
    if (down && e.key === "Escape" && !capture.pressed.length) {
      cancelHotkey();
      return;
    }
    if (!isSupportedKeyCode(e.code) || (down && e.repeat)) return;
    const mine = capture;
    const args = { captureId: mine.id, code: e.code, down, repeat: false };
    if (!down) {
      if (!mine.tokens.has(e.code)) return;
      args.pressToken = mine.tokens.get(e.code);
      mine.tokens.delete(e.code);
    }
    invoke("hotkey_capture_key_event", args)
      .then((token) => {
        if (down && typeof token === "number" && capture === mine) mine.tokens.set(e.code, token);
      })
      .catch(() => {});
  }

  doc.addEventListener("keydown", onKey, true);
  doc.addEventListener("keyup", onKey, true);
  // A window blur does not end the capture by itself: the engine ends it at the first key from
  // another window, and its report (active false) ends it here.
  doc.addEventListener("visibilitychange", () => doc.visibilityState === "hidden" && cancelHotkey());
  target.addEventListener("beforeunload", () => {
    if (capture) invoke("set_hotkey_capture_mode", { active: false, captureId: capture.id }).catch(() => {});
  });
  subscribe?.("parlino:hotkey-capture-key", (e) => onCaptureKey(e?.payload));
  onLanguageRefresh(() => announce());

  return {
    renderKeycaps,
    renderHotkeys,
    changeHotkey,
    resetHotkey,
    cancelHotkey,
    preventShortcutDefault,
    refresh: announce,
    capturing: () => capture !== null,
    feedback: () => (capture && feedback?.family === capture.family ? feedback.message : feedback?.message ?? null),
    shortcutOf,
  };
}
