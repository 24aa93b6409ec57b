// The onboarding course of the main window: fourteen steps over practice runs, the saved guide
// step, the microphone test, practice results and selections, and the resume and re-open entries.
import { invokeCommand } from "../../kit/bridge/channel.js";
import { errorDescriptor } from "../../kit/bridge/errors.js";
import { createMessageDescriptor, formatMessage, setMessageText, onLanguageRefresh } from "../../kit/i18n.js";
import { motionExit } from "../../kit/motion.js";
import { updateInertness } from "../../lib/inertness.js";
import { isSupportedKeyCode } from "../../lib/keys.js";
import { INPUT_LANGUAGES, languageName as nameOfLanguage } from "../../lib/input-languages.js";
import { fillMicrophoneSelect } from "../../lib/microphone-options.js";

const d = createMessageDescriptor;
const c = (name) => `onboarding.course.${name}`;

// The course; the index is the guide step saved with `onboarding_progress`.
export const COURSE = Object.freeze(
  [
    { view: "microphone", kind: "dictation", phase: "prepare", title: "microphoneTitle", description: "microphoneDescription" },
    { view: "intro", kind: "dictation", phase: "complete", title: "dictationIntroTitle", description: "dictationIntroDescription" },
    { view: "shortcut", kind: "dictation", phase: "prepare" },
    { view: "recognition-language", kind: "dictation", phase: "complete", title: "recognitionLanguageTitle", description: "recognitionLanguageDescription" },
    { view: "dictation", kind: "dictation", phase: "practice", scene: "list", description: "listDescription", example: "listExample" },
    { view: "intro", kind: "translation", phase: "complete", title: "translationIntroTitle", description: "translationIntroDescription" },
    { view: "shortcut", kind: "translation", phase: "prepare" },
    { view: "language", kind: "translation", phase: "complete", title: "translationLanguageTitle", description: "translationLanguageDescription" },
    { view: "dictation", kind: "translation", phase: "practice", scene: "translation", description: "translationDescription", example: "translationExample" },
    { view: "intro", kind: "assistant", phase: "complete", title: "assistantIntroTitle", description: "assistantIntroDescription" },
    { view: "shortcut", kind: "assistant", phase: "prepare" },
    { view: "assistant", kind: "assistant", phase: "practice", scene: "ask", description: "assistantAskDescription", example: "assistantAskExample" },
    { view: "assistant", kind: "assistant", phase: "practice", scene: "selectAsk", description: "assistantSelectAskDescription", example: "assistantSelectAskExample" },
    { view: "finish", kind: "dictation", phase: "complete", title: "finishTitle", description: "finishDescription" },
  ].map((s) => Object.freeze(s)),
);
export const STEP_COUNT = COURSE.length;
export const LAST_STEP = STEP_COUNT - 1;
export const MIC_POLL_MS = 120;
export const MIC_LIMIT_MS = 60000;
export const METER_BARS = 16;
export const STEP_EXIT_MS = 120;
const KIND_ORDER = ["dictation", "translation", "assistant"];
const INTRO_OF = Object.fromEntries(KIND_ORDER.map((k) => [k, COURSE.findIndex((s) => s.view === "intro" && s.kind === k)]));
const HOTKEY_OF = { dictation: "voice_hotkey", translation: "translation_hotkey", assistant: "assistant_hotkey" };
const NAME_OF = { dictation: "dictationName", translation: "translationName", assistant: "assistantName", transforms: "transformsName" };
const SCENE_LABEL = { list: "sceneList", translation: "sceneTranslation", ask: "sceneAsk", selectAsk: "sceneSelectAsk", transforms: "sceneTransforms" };
const TRANSLATION_TARGETS = ["en", "es", "fr", "de", "it", "pt", "nl", "pl", "ru", "uk", "tr", "ar", "hi", "ja", "ko", "zh", "vi", "th", "id", "sv"];

// The saved step as a course index: 0..13, 0 when missing.
export const clampStep = (step) => (Number.isInteger(step) ? Math.min(Math.max(step, 0), LAST_STEP) : 0);

// The stage of a step: 0 prepare, 1 dictation, 2 explore.
export function stageOf(step) {
  if (step === 0 || COURSE[step]?.view === "microphone") return 0;
  return step < INTRO_OF.translation ? 1 : 2;
}

// The step that `skip-group` opens: the next kind's intro, after the last kind the finish step.
export function skipGroupTarget(step) {
  const kind = COURSE[step]?.kind;
  const next = KIND_ORDER[KIND_ORDER.indexOf(kind) + 1];
  return next ? INTRO_OF[next] : LAST_STEP;
}

// Which of the meter's bars are lit for a level.
export const meterBars = (level) => Array.from({ length: METER_BARS }, (_, n) => level > n / METER_BARS);

const blank = (text) => typeof text !== "string" || text.trim() === "";
const resultKey = (runId, taskOrText) => `${runId}:${taskOrText}`;

// The descriptor an error shows: its own, then its carried ones, else the fallback.
export const errorMessage = (error, fallback = "onboarding.unavailable") => errorDescriptor(error, fallback);

// The page message for a practice document, or null for none.
export function practiceMessage(step, practice, { translationHotkey } = {}) {
  if (!step || !practice) return null;
  const status = practice.status;
  if (step.view === "assistant" && status === "completed" && !blank(practice.answer)) return { tone: "success", message: d("onboarding.assistantSuccess") };
  if (step.kind === "transforms" && status === "completed" && practice.voice_recognized === true && !blank(practice.text)) {
    return { tone: "success", message: d("onboarding.transformsSuccess") };
  }
  if (step.kind === "translation" && step.phase !== "complete" && blank(translationHotkey)) {
    return { tone: "warning", message: d("onboarding.practiceShortcutDisabled") };
  }
  if (status === "failed") {
    const fallback = step.kind === "translation" ? "onboarding.translationFailed" : "onboarding.practiceFailed";
    return { tone: "error", message: errorDescriptor(practice.error_descriptor, fallback) };
  }
  if (status === "cancelled") return { tone: "info", message: d("onboarding.paused") };
  return null;
}

// Whether a practice document carries a dictation result that the course confirms.
export const confirmableResult = (practice) =>
  practice?.status === "completed" && practice.voice_recognized === true && typeof practice.task_id === "string" && practice.task_id !== "" && !blank(practice.text);

const el = (tag, className, attrs = {}) => {
  const e = document.createElement(tag);
  if (className) e.className = className;
  for (const [k, v] of Object.entries(attrs)) {
    if (v === true) e.setAttribute(k, "");
    else if (v !== false && v !== null && v !== undefined) e.setAttribute(k, String(v));
  }
  return e;
};
const msg = (tag, className, id, values) => {
  const e = el(tag, className);
  setMessageText(e, d(id, values));
  return e;
};
const FOCUSABLE = "button, [href], select, input, textarea, [tabindex]:not([tabindex='-1'])";

export function startOnboarding({ invoke = invokeCommand, subscribe, doc = document, win = window } = {}) {
  const host = doc.getElementById("onboarding-host");
  const content = host?.querySelector(".onboarding-content") ?? null;
  const body = doc.body;
  const settingsApi = () => win.parlinoOnboardingSettings ?? null;
  const gate = () => win.parlinoAuthGate ?? null;
  const signedIn = () => gate()?.isAuthenticated?.() === true || gate()?.getState?.()?.localSessionAvailable === true;

  const page = {
    step: 0,
    kind: "dictation",
    practice: null,
    state: null,
    target: null,
    nav: 0,
    opening: false,
    finishing: false,
    translationHotkeySeen: null,
    refreshing: false,
    texts: new Map(),
    inserted: new Set(),
    confirming: new Set(),
    confirmed: new Set(),
    focusBefore: null,
    error: null,
    shortcutHitShown: false,
    selectionReady: false,
    mic: { generation: 0, active: false, starting: false, level: 0, detected: false, error: null, poll: null, limit: null },
  };

  const visible = () => Boolean(host && !host.hidden);
  const runId = () => page.practice?.run_id ?? null;
  const hotkeys = () => {
    const s = settingsApi()?.getState?.() ?? {};
    const fromState = page.state?.settings ?? {};
    return {
      dictation: s.voice_hotkey ?? fromState.voice_hotkey ?? "",
      translation: s.translation_hotkey ?? fromState.translation_hotkey ?? "",
      assistant: s.assistant_hotkey ?? fromState.assistant_hotkey ?? "",
    };
  };
  const focused = () => doc.hasFocus();

  function notifyError(message) {
    if (visible()) {
      page.error = message;
      renderStatus();
    } else {
      settingsApi()?.notify?.(message);
    }
  }

  // ---- layer visibility

  function setVisible(open) {
    if (!host || visible() === open) return;
    if (open) {
      const active = doc.activeElement;
      page.focusBefore = active && active !== body && !host.contains(active) ? active : null;
    }
    host.hidden = !open;
    body.classList.toggle("onboarding-open", open);
    updateInertness(doc);
    updateResume();
    win.dispatchEvent(new CustomEvent("parlino:onboarding-visibility", { detail: { open } }));
  }

  function updateResume() {
    const show = signedIn() && !visible() && page.state?.should_show === true;
    for (const section of doc.querySelectorAll("[data-onboarding-resume]")) section.hidden = !show;
  }

  // ---- microphone test

  function clearMicTimers() {
    if (page.mic.poll !== null) win.clearTimeout(page.mic.poll);
    if (page.mic.limit !== null) win.clearTimeout(page.mic.limit);
    page.mic.poll = null;
    page.mic.limit = null;
  }

  async function stopMicrophoneTest() {
    const was = page.mic.active || page.mic.starting;
    page.mic.generation += 1;
    page.mic.active = false;
    page.mic.starting = false;
    clearMicTimers();
    renderMeter();
    if (was) {
      try {
        await invoke("microphone_test_stop", {});
      } catch {
        // the test ends with the page anyway
      }
    }
  }

  function failMicrophone(error) {
    page.mic.error = error ? errorDescriptor(error, "onboarding.microphoneError") : d("onboarding.microphoneError");
    stopMicrophoneTest();
    renderMeter();
  }

  async function startMicrophoneTest() {
    if (!visible() || COURSE[page.step]?.view !== "microphone" || page.mic.active || page.mic.starting) return;
    const generation = ++page.mic.generation;
    page.mic.starting = true;
    page.mic.error = null;
    page.mic.level = 0;
    page.mic.detected = false;
    renderMeter();
    let answer;
    try {
      answer = await invoke("microphone_test_start", {});
    } catch (error) {
      if (generation === page.mic.generation) failMicrophone(error);
      return;
    }
    if (generation !== page.mic.generation) return;
    page.mic.starting = false;
    if (answer?.active !== true || answer?.error) {
      failMicrophone(answer?.error ?? null);
      return;
    }
    page.mic.active = true;
    page.mic.limit = win.setTimeout(() => {
      page.mic.limit = null;
      if (generation === page.mic.generation) stopMicrophoneTest();
    }, MIC_LIMIT_MS);
    const poll = () => {
      page.mic.poll = win.setTimeout(async () => {
        page.mic.poll = null;
        if (generation !== page.mic.generation) return;
        let status;
        try {
          status = await invoke("microphone_test_status", {});
        } catch (error) {
          if (generation === page.mic.generation) failMicrophone(error);
          return;
        }
        if (generation !== page.mic.generation) return;
        if (status?.error) {
          failMicrophone(status.error);
          return;
        }
        const level = Math.min(Math.max(Number(status?.level) || 0, 0), 1);
        page.mic.level = level;
        if (level > 0) page.mic.detected = true;
        renderMeter();
        if (status?.active === false) {
          stopMicrophoneTest();
          return;
        }
        poll();
      }, MIC_POLL_MS);
    };
    renderMeter();
    poll();
  }

  // ---- shortcut capture (the settings object's)

  function cancelCapture() {
    try {
      settingsApi()?.cancelHotkey?.();
    } catch {
      // no capture running
    }
  }

  // ---- opening a step

  async function openStep(index, { label = "next", reveal = false, signal } = {}) {
    if (page.opening || page.finishing || signal?.aborted || !signedIn() || !COURSE[index]) return false;
    page.opening = true;
    page.busyLabel = label;
    const nav = ++page.nav;
    saveText();
    renderBusy();
    await stopMicrophoneTest();
    cancelCapture();
    const wasVisible = visible();
    try {
      const previous = runId();
      if (previous === null) {
        const ready = await settingsApi()?.prepare?.();
        if (ready === false) return false;
      } else {
        await invoke("onboarding_action", { runId: previous, action: "cancel", text: null });
      }
      const step = COURSE[index];
      let revealed = false;
      if (reveal && !wasVisible) {
        await waitForFocus(nav);
        if (nav !== page.nav) return false;
        page.step = index;
        page.kind = step.kind;
        setVisible(true);
        render();
        revealed = true;
      }
      const args = {
        phase: step.phase,
        kind: step.kind,
        view: step.view,
        targetLanguage: step.kind === "translation" && step.phase === "practice" ? page.target : null,
        requiresSelection: step.scene === "selectAsk",
      };
      const practice = await invoke("onboarding_open", args);
      if (nav !== page.nav || !signedIn() || signal?.aborted) {
        invoke("onboarding_close", { runId: practice?.run_id ?? null }).catch(() => {});
        return false;
      }
      const sameStep = page.step === index && wasVisible;
      page.step = index;
      page.kind = step.kind;
      page.practice = practice ?? null;
      page.error = null;
      page.selectionReady = false;
      if (step.kind === "translation") page.translationHotkeySeen = hotkeys().translation;
      if (!visible()) setVisible(true);
      const progress = saveProgress(index, nav);
      if (wasVisible || revealed) await progress;
      if (wasVisible && !sameStep) {
        const current = content?.querySelector("[data-course-step]");
        const done = current ? await motionExit(current, { duration: STEP_EXIT_MS, distance: 4 }) : true;
        if (!done || nav !== page.nav || !visible()) return false;
      }
      if (!revealed || wasVisible) render();
      else renderPractice();
      if (step.view === "microphone") settingsApi()?.refreshDevices?.()?.catch?.(() => notifyError(d("onboarding.deviceError")));
      return true;
    } catch (error) {
      if (nav === page.nav) notifyError(errorMessage(error));
      return false;
    } finally {
      if (nav === page.nav) {
        page.opening = false;
        renderBusy();
        const step = COURSE[page.step];
        if (visible() && step?.view === "microphone" && runId() && focused()) startMicrophoneTest();
        if (visible() && step?.kind === "translation") refreshShortcuts();
      } else if (page.opening && nav < page.nav) {
        // a newer navigation owns the flag
      }
    }
  }

  async function saveProgress(index, nav) {
    try {
      const state = await invoke("onboarding_progress", { step: index, finish: null, runId: runId() });
      if (nav !== page.nav) return;
      acceptState(state);
    } catch (error) {
      if (nav === page.nav) notifyError(errorDescriptor(error, "onboarding.saveError"));
    }
  }

  function acceptState(state) {
    if (!state || typeof state !== "object") return;
    page.state = state;
    if (state.practice && state.practice.run_id === runId()) page.practice = state.practice;
    updateResume();
  }

  function waitForFocus(nav) {
    if (focused()) return Promise.resolve();
    return new Promise((resolve) => {
      const done = () => {
        win.removeEventListener("focus", done);
        resolve();
      };
      win.addEventListener("focus", done);
      const check = () => {
        if (nav !== page.nav || focused()) done();
        else win.setTimeout(check, 250);
      };
      win.setTimeout(check, 250);
    });
  }

  function saveText() {
    const area = content?.querySelector("[data-course-editor]");
    if (area) page.texts.set(page.step, area.value);
  }

  // ---- finishing and closing

  async function finish(kind) {
    if (page.finishing || page.opening) return;
    const run = runId();
    if (run === null) {
      close();
      return;
    }
    page.finishing = true;
    renderBusy();
    const nav = page.nav;
    const account = page.state?.account_id ?? null;
    await stopMicrophoneTest();
    cancelCapture();
    try {
      const state = await invoke("onboarding_progress", { step: page.step, finish: kind, runId: run });
      if (nav !== page.nav || runId() !== run || (account !== null && state?.account_id !== account)) return;
      page.state = state ? { ...state, should_show: false } : page.state;
      page.finishing = false;
      close();
    } catch (error) {
      if (nav === page.nav) notifyError(errorDescriptor(error, "onboarding.saveError"));
    } finally {
      page.finishing = false;
      renderBusy();
      if (!visible() && signedIn()) reconcile();
    }
  }

  // Skipping on an assistant practice: the service saves the skip, closes the run and sends the
  // return event, on which the course closes (`onAssistantReturn`).
  async function skipAssistant() {
    if (page.finishing || page.opening) return;
    const run = runId();
    page.finishing = true;
    renderBusy();
    const nav = page.nav;
    cancelCapture();
    try {
      await invoke("onboarding_assistant_skip", { practiceRunId: run });
    } catch (error) {
      if (nav === page.nav) notifyError(errorDescriptor(error, "onboarding.saveError"));
    } finally {
      page.finishing = false;
      renderBusy();
    }
  }

  function close() {
    page.nav += 1;
    const run = runId();
    page.practice = null;
    page.opening = false;
    const wasVisible = visible();
    setVisible(false);
    if (host) host.inert = false;
    updateInertness(doc);
    updateResume();
    stopMicrophoneTest();
    cancelCapture();
    if (wasVisible && page.focusBefore?.isConnected) page.focusBefore.focus?.({ preventScroll: true });
    page.focusBefore = null;
    invoke("onboarding_close", { runId: run }).catch(() => {});
  }

  // ---- the public operations

  async function open({ replay = false, signal } = {}) {
    if (!signedIn() || signal?.aborted) return false;
    if (!replay) {
      const perm = win.parlinoPermOnboarding;
      if (perm?.isOpen?.()) return false;
      const opened = await perm?.ensureBeforeOnboarding?.({ signal });
      if (opened === true || signal?.aborted) return false;
    }
    let state;
    try {
      state = await invoke("onboarding_state", {});
    } catch (error) {
      notifyError(errorMessage(error));
      return false;
    }
    if (signal?.aborted) return false;
    acceptState(state);
    if (!visible()) resetSession();
    const index = replay ? 0 : clampStep(state?.step);
    return openStep(index, { label: "next", reveal: !visible(), signal });
  }

  function resetSession() {
    page.target = settingsApi()?.getState?.()?.settings?.target_language ?? page.state?.settings?.target_language ?? page.target ?? null;
    page.texts.clear();
    page.inserted.clear();
    page.confirming.clear();
    page.confirmed.clear();
  }

  async function openFirstStep({ signal } = {}) {
    if (visible() || !signedIn() || signal?.aborted) return false;
    page.state = null;
    page.practice = null;
    resetSession();
    return openStep(0, { label: "next", reveal: true, signal });
  }

  async function reconcile(given) {
    let state = given;
    if (!state || typeof state !== "object") {
      try {
        state = await invoke("onboarding_state", {});
      } catch {
        return;
      }
    }
    if (!state || typeof state !== "object") return;
    if (visible() && page.state?.account_id && state.account_id && state.account_id !== page.state.account_id) {
      close();
      page.state = state;
      updateResume();
      return;
    }
    page.state = state;
    updateResume();
    if (state.practice && state.practice.run_id === runId()) applyPractice(state.practice);
  }

  // ---- practice results

  function applyPractice(practice) {
    if (!practice || practice.run_id !== runId() || !visible() || host.inert || !signedIn()) return;
    page.practice = practice;
    const step = COURSE[page.step];
    if (step.kind === "transforms" && practice.status === "completed" && practice.voice_recognized === true && !blank(practice.text)) {
      const key = resultKey(practice.run_id, practice.task_id ?? practice.text);
      if (!page.inserted.has(key)) {
        page.inserted.add(key);
        const area = content?.querySelector("[data-course-editor]");
        if (area) {
          area.value = practice.text;
          area.select();
          page.texts.set(page.step, practice.text);
        }
      }
    }
    if ((step.view === "dictation" || step.kind === "transforms") && confirmableResult(practice)) confirmResult(practice);
    renderPractice();
  }

  // Confirms a dictation result once per run and task: on the dictation and translation practice
  // the recognised result itself, in the transforms scene the result that the page inserted.
  async function confirmResult(practice) {
    const step = COURSE[page.step];
    const key = resultKey(practice.run_id, practice.task_id);
    if (page.confirming.has(key) || page.confirmed.has(key)) return;
    if (step.kind === "transforms" && !page.inserted.has(key)) return;
    page.confirming.add(key);
    const nav = page.nav;
    try {
      const state = await invoke("onboarding_progress", { step: page.step, finish: null, runId: practice.run_id, resultTaskId: practice.task_id });
      page.confirmed.add(key);
      if (nav === page.nav && state && (!page.state || state.account_id === page.state.account_id)) page.state = state;
    } catch (error) {
      if (nav === page.nav) notifyError(errorDescriptor(error, "onboarding.saveError"));
    } finally {
      page.confirming.delete(key);
    }
  }

  // ---- translation shortcut refresh

  async function refreshShortcuts() {
    const step = COURSE[page.step];
    const hotkey = hotkeys().translation;
    if (!visible() || step?.kind !== "translation" || step.phase === "complete" || page.opening || page.finishing || page.refreshing) return;
    if (settingsApi()?.getState?.()?.capturing === true || !focused() || hotkey === page.translationHotkeySeen || !runId()) return;
    page.refreshing = true;
    page.translationHotkeySeen = hotkey;
    try {
      const state = await invoke("onboarding_action", { runId: runId(), action: "refresh_shortcuts", text: null });
      if (state?.practice && state.practice.run_id === runId()) page.practice = state.practice;
      renderPractice();
    } catch (error) {
      notifyError(errorMessage(error));
    } finally {
      page.refreshing = false;
    }
    if (hotkeys().translation !== page.translationHotkeySeen) refreshShortcuts();
  }

  // ---- selections

  function sendSelection(area) {
    if (!runId() || COURSE[page.step]?.kind !== "transforms") return;
    const selected = area.value.slice(area.selectionStart, area.selectionEnd);
    invoke("onboarding_action", { runId: runId(), action: "set_selection", text: selected === "" ? null : selected }).catch(() => {});
  }

  function selectionText() {
    const area = content?.querySelector("#onboarding-selection");
    if (!area) return "";
    return area.value.slice(area.selectionStart, area.selectionEnd);
  }

  function onSelectionRequest(payload) {
    if (!payload || payload.run_id !== runId() || !runId()) return;
    const text = selectionText();
    invoke("onboarding_action", { runId: runId(), action: "confirm_selection", requestId: payload.request_id, text: blank(text) ? null : text }).catch(() => {});
  }

  function onRewriteUndo(payload) {
    const area = content?.querySelector("[data-course-editor]");
    if (!area || typeof payload?.previous !== "string") return;
    area.value = payload.previous;
    area.select();
    page.texts.set(page.step, payload.previous);
    sendSelection(area);
  }

  function onAssistantReturn(payload) {
    if (!payload || payload.run_id !== runId() || COURSE[page.step]?.view !== "assistant") return;
    if (payload.skipped === true) {
      invoke("onboarding_state", {})
        .then((state) => acceptState(state))
        .catch(() => {})
        .finally(() => close());
      return;
    }
    page.practice = null;
    openStep(12, { label: "next" });
  }

  // ---- buttons

  async function onAction(action) {
    const step = COURSE[page.step];
    const navigation = ["next", "back", "skip-group", "skip", "finish"].includes(action);
    if (navigation && (page.opening || page.finishing || page.acting)) return;
    if (navigation) page.acting = true;
    try {
      await act(action, step);
    } finally {
      if (navigation) page.acting = false;
    }
  }

  async function act(action, step) {
    switch (action) {
      case "next":
        if (!runId()) {
          await openStep(page.step, { label: "next", reveal: true });
          return;
        }
        if (step.view === "microphone") await invoke("assistant_acknowledge_privacy", {}).catch(() => {});
        if (page.step < LAST_STEP) await openStep(page.step + 1, { label: "next" });
        return;
      case "back":
        if (page.step > 0) await openStep(page.step - 1, { label: "back" });
        return;
      case "skip-group":
        await openStep(skipGroupTarget(page.step), { label: "skip-group" });
        return;
      case "skip":
        if (step.view === "assistant" && runId() !== null) await skipAssistant();
        else await finish("skipped");
        return;
      case "finish":
        await finish("completed");
        return;
      case "language":
        content?.querySelector("[data-course-language]")?.focus();
        return;
      case "microphone":
        page.mic.error = null;
        startMicrophoneTest();
        return;
      case "devices":
        Promise.resolve(settingsApi()?.refreshDevices?.()).catch(() => notifyError(d("onboarding.deviceError")));
        return;
      case "change-device": {
        const picker = content?.querySelector("[data-course-device]");
        picker?.classList.add("is-highlighted");
        picker?.focus();
        return;
      }
      case "hotkey": {
        const caps = content?.querySelector("[data-course-keycaps]");
        settingsApi()?.changeHotkey?.(caps, step.kind === "dictation" ? "voice" : step.kind);
        renderStatus();
        return;
      }
      default:
    }
  }

  async function chooseTarget(code) {
    const ok = await Promise.resolve(settingsApi()?.updateUiSettings?.({ target_language: code })).catch(() => false);
    if (ok !== true) {
      notifyError(d("onboarding.saveError"));
      return;
    }
    page.target = code;
    if (COURSE[page.step]?.phase === "practice") {
      page.practice = null;
      await openStep(page.step, { label: "next" });
    } else renderPractice();
  }

  async function chooseInputLanguage(code) {
    const ok = await Promise.resolve(settingsApi()?.updateUiSettings?.({ input_languages: [code] })).catch(() => false);
    if (ok !== true) notifyError(d("onboarding.saveError"));
  }

  async function chooseMicrophone(name) {
    await stopMicrophoneTest();
    const ok = await Promise.resolve(settingsApi()?.saveMicrophone?.(name)).catch(() => false);
    if (ok === false) {
      notifyError(d("onboarding.saveError"));
      return;
    }
    if (focused()) startMicrophoneTest();
  }

  // ---- rendering

  const languageName = (code) => nameOfLanguage(code, doc.documentElement.lang);

  function languageSelect(attr, codes, current, labelId) {
    const wrap = el("label", "course-field");
    wrap.append(msg("span", "course-field-label", labelId));
    const select = el("select", "course-select", { [attr]: true });
    for (const code of codes) {
      const option = el("option", null, { value: code });
      option.textContent = languageName(code);
      option.selected = code === current;
      select.append(option);
    }
    if (!codes.includes(current)) select.selectedIndex = -1;
    wrap.append(select);
    return wrap;
  }

  function keycaps(shortcut) {
    const caps = el("span", "course-keycaps", { "data-course-keycaps": true });
    if (settingsApi()?.renderKeycaps) {
      settingsApi().renderKeycaps(caps, shortcut);
      return caps;
    }
    for (const key of String(shortcut ?? "").split("+").filter(Boolean)) {
      const cap = el("kbd", "course-keycap");
      cap.textContent = key;
      caps.append(cap);
    }
    return caps;
  }

  function header() {
    const top = el("header", "course-top");
    const stages = el("ol", "course-stages");
    const stage = stageOf(page.step);
    ["stagePrepare", "stageDictation", "stageExplore"].forEach((id, i) => {
      const done = page.step === LAST_STEP || i < stage;
      const li = msg("li", `course-stage${done ? " is-done" : ""}${i === stage && page.step !== LAST_STEP ? " is-current" : ""}`, c(id));
      stages.append(li);
    });
    const counter = msg("span", "course-counter", "onboarding.step", { current: page.step + 1, total: STEP_COUNT });
    counter.setAttribute("data-course-counter", "");
    const bar = el("div", "course-progress", { role: "progressbar", "aria-valuemin": 0, "aria-valuemax": STEP_COUNT, "aria-valuenow": page.step + 1 });
    bar.style.setProperty("--course-progress", String((page.step + 1) / STEP_COUNT));
    bar.append(el("span", "course-progress-fill"));
    const skip = msg("button", "btn btn-ghost btn-small course-skip-all", "onboarding.skipAll");
    skip.type = "button";
    skip.setAttribute("data-onboarding-action", "skip");
    top.append(stages, counter, bar, skip);
    return top;
  }

  function button(action, id, tone = "btn-secondary") {
    const b = msg("button", `btn ${tone}`, id);
    b.type = "button";
    b.setAttribute("data-onboarding-action", action);
    return b;
  }

  function stepBody(step) {
    const section = el("section", `course-step course-step-${step.view}`, { "data-course-step": true, "data-view": step.view, "data-kind": step.kind });
    const kindName = NAME_OF[step.kind];
    if (step.view !== "finish" && step.view !== "microphone") section.append(msg("p", "course-eyebrow", c(kindName)));
    const titleId = step.title
      ? c(step.title)
      : step.view === "shortcut"
        ? c("shortcutTitle")
        : step.view === "assistant"
          ? c(step.scene === "selectAsk" ? "assistantSelectAskInstruction" : "assistantInstruction")
          : c(step.kind === "translation" ? "translationInstruction" : "dictationInstruction");
    const title = msg("h2", "course-title", titleId);
    title.id = "onboarding-title";
    section.append(title);
    if (step.description) section.append(msg("p", "course-description", c(step.description)));
    const hk = hotkeys();
    switch (step.view) {
      case "microphone": {
        section.append(msg("p", "course-question", c("microphoneQuestion")));
        const s = settingsApi()?.getState?.() ?? {};
        const field = el("label", "course-field");
        field.append(msg("span", "course-field-label", c("microphoneChoice")));
        const select = el("select", "course-select", { "data-course-device": true });
        fillMicrophoneSelect(select, s.devices, s.settings?.microphone_device ?? page.state?.settings?.microphone_device ?? "");
        field.append(select);
        const meter = el("div", "course-meter", { role: "meter", "aria-valuemin": 0, "aria-valuemax": 1, "data-course-meter": true });
        setMessageText(meter, "");
        meter.setAttribute("aria-label", formatMessage("onboarding.inputLevel"));
        for (let n = 0; n < METER_BARS; n++) meter.append(el("span", "course-meter-bar"));
        const meterRow = el("div", "course-meter-row");
        meterRow.append(msg("span", "course-field-label", "onboarding.inputLevel"), meter, el("span", "course-meter-status", { "data-course-meter-status": true, role: "status" }));
        const actions = el("div", "course-inline-actions");
        actions.append(button("microphone", "onboarding.microphone"), button("devices", "onboarding.retry", "btn-ghost"));
        section.append(field, meterRow, actions);
        break;
      }
      case "intro": {
        if (step.kind === "dictation") {
          const list = el("ul", "course-capabilities");
          list.append(msg("li", null, c("dictationCapabilitySpeak")), msg("li", null, c("dictationCapabilityFocus")));
          section.append(list);
        }
        if (step.kind === "assistant") {
          const note = el("aside", "course-note");
          note.append(msg("strong", null, "onboarding.searchPrivacyTitle"), msg("p", null, "onboarding.searchPrivacyBody"));
          section.append(note);
        }
        section.append(msg("p", "course-hint", c("skipGroupHint")));
        break;
      }
      case "shortcut": {
        section.append(msg("p", "course-description", c("shortcutDescription")));
        section.append(msg("p", "course-question", c("shortcutQuestion")));
        const box = el("div", "course-shortcut", { "data-course-shortcut": true });
        box.append(keycaps(hk[step.kind]));
        section.append(box);
        section.append(msg("p", "course-hint", c(settingsApi()?.getState?.()?.capturing ? "shortcutCapturingHint" : "shortcutEditHint")));
        if (step.kind === "translation") section.append(msg("p", "course-hint", c("translationGlobalHint")));
        break;
      }
      case "recognition-language": {
        const current = page.state?.settings?.input_languages?.[0] ?? settingsApi()?.getState?.()?.settings?.input_languages?.[0] ?? "en";
        section.append(languageSelect("data-course-input-language", INPUT_LANGUAGES, current, "onboarding.recognitionLanguage"));
        section.append(msg("p", "course-hint", c("recognitionLanguageHint")));
        break;
      }
      case "language": {
        section.append(languageSelect("data-course-language", TRANSLATION_TARGETS, page.target, "onboarding.targetLanguage"));
        section.append(msg("p", "course-hint", c("translationLanguageHint")));
        break;
      }
      case "dictation":
      case "assistant": {
        const scene = el("div", "course-scene", { "data-scene": step.scene });
        scene.append(msg("span", "course-scene-label", c(SCENE_LABEL[step.scene] ?? "sceneList")));
        const instruction = el("p", "course-instruction");
        instruction.append(keycaps(hk[step.kind]), msg("span", null, "onboarding.holdAlternative"));
        scene.append(instruction);
        if (step.kind === "translation") {
          const row = el("div", "course-target");
          const label = msg("span", "course-field-label", "onboarding.targetLanguage");
          const name = el("span", "course-target-name");
          name.textContent = page.target ? languageName(page.target) : formatMessage(c("chooseLanguage"));
          const change = button("language", c("chooseLanguage"), "btn-ghost btn-small");
          row.append(label, name, change);
          scene.append(row);
        }
        if (step.example) {
          const example = el("blockquote", "course-example");
          setMessageText(example, d(c(step.example)));
          scene.append(example);
        }
        if (step.scene === "selectAsk") {
          const area = el("textarea", "course-selection", { id: "onboarding-selection", readonly: true, rows: 3 });
          area.value = formatMessage(c("assistantSelectAskSelection"));
          scene.append(msg("p", "course-hint", c("assistantSelectAskHint")), area);
        } else if (step.view === "assistant") {
          scene.append(msg("p", "course-hint", c("assistantAskHint")));
        }
        if (step.view === "dictation") {
          const area = el("textarea", "course-editor", { "data-course-editor": true, rows: 5 });
          area.setAttribute("data-message-placeholder", c("editorPlaceholder"));
          area.value = page.texts.get(page.step) ?? "";
          scene.append(area, msg("p", "course-hint", "onboarding.editorHint"));
        }
        const result = el("div", "course-result", { "data-course-result": true, hidden: true });
        result.append(msg("span", "course-field-label", "onboarding.resultLabel"), el("p", "course-result-text", { "data-course-result-text": true }));
        scene.append(result);
        section.append(scene);
        break;
      }
      default:
    }
    return section;
  }

  function footer(step) {
    const foot = el("footer", "course-actions");
    const back = button("back", "onboarding.back", "btn-ghost");
    back.hidden = page.step === 0;
    const group = button("skip-group", c("skipGroup"), "btn-ghost");
    group.hidden = page.step === 0 || page.step === LAST_STEP;
    const spacer = el("span", "course-actions-spacer");
    foot.append(back, group, spacer);
    if (step.view === "microphone") foot.append(button("change-device", c("noMicrophone")), button("next", c("yesContinue"), "btn-primary"));
    else if (step.view === "shortcut") foot.append(button("hotkey", c("noShortcut")), button("next", c("yesContinue"), "btn-primary"));
    else if (step.view === "finish") foot.append(button("finish", "onboarding.goHome", "btn-primary"));
    else foot.append(button("next", "onboarding.next", "btn-primary"));
    return foot;
  }

  function render() {
    if (!content) return;
    const step = COURSE[page.step];
    const line = el("p", "course-status", { role: "status", "data-course-status": true, hidden: true });
    const busy = el("div", "course-busy busy-indicator", { "data-course-busy": true, hidden: true });
    busy.append(msg("span", "visually-hidden", "onboarding.loading"));
    const frame = el("div", "course");
    frame.append(header(), stepBody(step), line, busy, footer(step));
    content.replaceChildren(frame);
    host.setAttribute("aria-labelledby", "onboarding-title");
    renderPractice();
    renderMeter();
    renderBusy();
  }

  function renderBusy() {
    if (!content) return;
    const busy = page.opening || page.finishing;
    const indicator = content.querySelector("[data-course-busy]");
    if (indicator) indicator.hidden = !busy;
    content.querySelector(".course")?.setAttribute("aria-busy", busy ? "true" : "false");
    for (const b of content.querySelectorAll("[data-onboarding-action]")) {
      b.disabled = busy;
      if (busy && b.getAttribute("data-onboarding-action") === page.busyLabel) b.setAttribute("aria-busy", "true");
      else b.removeAttribute("aria-busy");
    }
  }

  function renderMeter() {
    const meter = content?.querySelector("[data-course-meter]");
    if (!meter) return;
    const lit = meterBars(page.mic.level);
    [...meter.children].forEach((bar, n) => bar.classList.toggle("is-active", lit[n]));
    meter.setAttribute("aria-valuenow", String(page.mic.level));
    const status = content.querySelector("[data-course-meter-status]");
    if (status) setMessageText(status, page.mic.error ?? (page.mic.detected ? d("onboarding.soundDetected") : ""));
    status?.classList.toggle("is-error", Boolean(page.mic.error));
  }

  function renderStatus() {
    const line = content?.querySelector("[data-course-status]");
    if (!line) return;
    const step = COURSE[page.step];
    let shown = null;
    let tone = "info";
    const capture = settingsApi()?.getState?.();
    if (page.error) {
      shown = page.error;
      tone = "error";
    } else if (capture?.feedback && step.view === "shortcut") {
      shown = capture.feedback;
    } else if (step.scene === "selectAsk" && page.selectionReady) {
      shown = d(c("assistantSelectionReady"));
      tone = "success";
    } else {
      const result = practiceMessage({ ...step }, page.practice, { translationHotkey: hotkeys().translation });
      if (result) {
        shown = result.message;
        tone = result.tone;
      } else if (step.view === "shortcut" && page.practice?.shortcut_hit === true) {
        shown = d("onboarding.shortcutDetected");
        tone = "success";
      }
    }
    line.hidden = shown === null;
    line.setAttribute("data-tone", tone);
    setMessageText(line, shown ?? "");
  }

  function renderPractice() {
    if (!content) return;
    const practice = page.practice;
    const result = content.querySelector("[data-course-result]");
    if (result) {
      const text = COURSE[page.step].view === "assistant" ? practice?.answer : practice?.text;
      result.hidden = blank(text);
      const p = result.querySelector("[data-course-result-text]");
      if (p) p.textContent = blank(text) ? "" : text;
    }
    const shortcut = hotkeys()[COURSE[page.step].kind];
    for (const caps of content.querySelectorAll("[data-course-keycaps]")) {
      const pressed = practice?.shortcut_down === true && (practice.shortcut_key == null || practice.shortcut_key === shortcut);
      caps.classList.toggle("is-pressed", pressed);
    }
    renderStatus();
  }

  // ---- focus trap and keys

  const controls = () => [...host.querySelectorAll(FOCUSABLE)].filter((e) => !e.disabled && !e.hidden && !e.closest("[hidden]") && e.getClientRects().length > 0);
  function onKeyDown(e) {
    if (!visible()) return;
    if (e.key === "Tab") {
      const list = controls();
      if (!list.length) return;
      const i = list.indexOf(doc.activeElement);
      const next = e.shiftKey ? (i <= 0 ? list.length - 1 : i - 1) : i < 0 || i === list.length - 1 ? 0 : i + 1;
      e.preventDefault();
      list[next].focus();
      return;
    }
    sendKey(e, true);
  }
  function sendKey(e, down) {
    const run = runId();
    if (!run || !isSupportedKeyCode(e.code) || COURSE[page.step]?.phase === "complete") return;
    invoke("onboarding_key_event", { runId: run, code: e.code, down, repeat: e.repeat === true }).catch(() => {});
  }

  // ---- wiring

  content?.addEventListener("click", (e) => {
    const b = e.target.closest?.("[data-onboarding-action]");
    if (b && !b.disabled) onAction(b.getAttribute("data-onboarding-action"));
  });
  content?.addEventListener("change", (e) => {
    const t = e.target;
    if (t.matches?.("[data-course-device]")) chooseMicrophone(t.value);
    else if (t.matches?.("[data-course-language]")) chooseTarget(t.value);
    else if (t.matches?.("[data-course-input-language]")) chooseInputLanguage(t.value);
  });
  const onEditor = (e) => {
    if (e.target.matches?.("[data-course-editor]")) sendSelection(e.target);
    if (e.target.matches?.("#onboarding-selection")) {
      const ready = !blank(selectionText());
      if (ready !== page.selectionReady) {
        page.selectionReady = ready;
        renderStatus();
      }
    }
  };
  for (const type of ["input", "select", "mouseup", "keyup"]) content?.addEventListener(type, onEditor);
  doc.addEventListener("selectionchange", () => {
    const active = doc.activeElement;
    if (active && content?.contains(active)) onEditor({ target: active });
  });
  host?.addEventListener("keydown", onKeyDown);
  host?.addEventListener("keyup", (e) => visible() && sendKey(e, false));
  win.addEventListener("blur", () => stopMicrophoneTest());
  win.addEventListener("focus", () => {
    if (visible() && !page.opening && COURSE[page.step]?.view === "microphone" && runId()) startMicrophoneTest();
    refreshShortcuts();
  });
  doc.addEventListener("visibilitychange", () => {
    if (doc.visibilityState === "hidden") stopMicrophoneTest();
  });
  win.addEventListener("parlino:onboarding-settings", (e) => {
    if (!visible()) return;
    const select = content?.querySelector("[data-course-device]");
    if (select && doc.activeElement !== select) fillMicrophoneSelect(select, e.detail?.devices, e.detail?.settings?.microphone_device ?? "");
    refreshShortcuts();
    renderStatus();
  });
  win.addEventListener("parlino:onboarding-auth-lost", () => visible() && close());
  const authObserver = new MutationObserver(() => {
    if (body.getAttribute("data-auth-gate") === "locked" && !signedIn() && visible()) close();
    else updateResume();
  });
  authObserver.observe(body, { attributes: true, attributeFilter: ["data-auth-gate"] });
  win.addEventListener("pagehide", () => {
    authObserver.disconnect();
    if (visible()) close();
  });
  onLanguageRefresh(() => visible() && render());

  // The resume section of the home view (the re-open entries are the settings panel's).
  doc.addEventListener("click", (e) => {
    if (e.target.closest?.("[data-onboarding-resume] button")) open();
  });

  subscribe?.("parlino:onboarding-practice", (e) => applyPractice(e?.payload));
  subscribe?.("parlino:onboarding-assistant-return", (e) => onAssistantReturn(e?.payload));
  subscribe?.("parlino:onboarding-selection-request", (e) => onSelectionRequest(e?.payload));
  subscribe?.("parlino:onboarding-rewrite-undo", (e) => onRewriteUndo(e?.payload));

  const api = Object.freeze({
    open,
    openFirstStep,
    reconcile,
    isOpen: visible,
  });
  win.parlinoOnboarding = api;
  return api;
}

// The home view's resume section: the guide's title, its text and the continue button.
export function resumeSection() {
  const section = el("section", "onboarding-resume ui-card", { "data-onboarding-resume": true, hidden: true });
  const copy = el("div", "onboarding-resume-copy");
  copy.append(msg("h2", null, "onboarding.title"), msg("p", null, "onboarding.continueDescription"));
  const b = msg("button", "btn btn-primary", "onboarding.continueGuide");
  b.type = "button";
  section.append(copy, b);
  return section;
}

// The re-entry row of the shortcuts tab: opens the guide again from its first step.
export function reopenRow() {
  const row = el("div", "settings-row", { "data-setting-row": true });
  const copy = el("div", "modern-setting-copy");
  copy.append(msg("span", null, "onboarding.openGuide"), msg("small", null, "onboarding.reopenDescription"));
  const b = msg("button", "btn btn-secondary", "onboarding.reopen");
  b.type = "button";
  b.id = "onboarding-reopen";
  row.append(copy, b);
  return row;
}
