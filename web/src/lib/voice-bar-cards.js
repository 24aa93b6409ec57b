// The capsule's cards as the page draws them from a frame: title, message and actions by message
// id, and whether the card counts down. Pure: the page renders what this returns.

export const CARD_MODES = new Set(["error", "insert-failed", "copied"]);
export const MOVING_MODES = new Set(["starting", "recording", "processing", "success"]);
export const DESTINATION_ACTIONS = new Set(["open-result", "open-microphone-settings", "open-account", "add-translation-target"]);

const SILENT = new Set([
  "paste_unconfirmed", "cleanup_failed", "cleanup_empty", "cleanup_invalid", "audio_save_failed", "service_busy",
  "service_unavailable", "service_error", "connection_failed", "connection_lost", "timeout", "no_speech", "no-speech",
  "silent_audio", "no_audio", "processing", "unknown", "voice_result_unavailable", "voice_concurrency_limit",
  "update_available", "update_ready", "update_failed",
]);

const message = (id, values = {}) => ({ id, values });
const action = (label, act, { icon = null, primary = true } = {}) => ({ label, action: act, icon, primary });

// Cards named by their error: title, message, action and whether they stay until acted on.
const SIMPLE = {
  recording_cancelled: [message("capsuleNotice.cancelledTitle"), null, action(message("capsuleNotice.undo"), "undo-cancel"), false, "undo-capsule"],
  translation_language_required: [message("capsuleNotice.languageTitle"), message("capsuleNotice.languageBody"), action(message("capsuleNotice.chooseLanguage"), "add-translation-target"), false],
  microphone_permission: [message("capsuleNotice.micPermissionTitle"), message("capsuleNotice.micPermissionBody"), action(message("capsuleNotice.turnOn"), "open-microphone-permission"), true],
  accessibility_required: [message("capsuleNotice.accessibilityTitle"), message("capsuleNotice.accessibilityBody"), action(message("capsuleNotice.turnOn"), "open-accessibility-permission"), true],
  silence_check: [message("capsuleNotice.silenceTitle"), message("capsuleNotice.silenceBody"), action(message("capsuleNotice.chooseMicrophone"), "open-microphone-settings"), false],
  sign_in_required: [message("capsuleNotice.signInTitle"), message("capsuleNotice.signInBody"), action(message("capsuleNotice.signIn"), "open-sign-in"), true],
};
for (const gone of ["microphone_disconnected", "microphone_unavailable", "microphone"])
  SIMPLE[gone] = [message("capsuleNotice.micGoneTitle"), message("capsuleNotice.micGoneBody"), action(message("capsuleNotice.chooseMicrophone"), "open-microphone-settings"), true];

const MIC_TITLES = {
  silent_audio: "voiceBar.noSoundInRecording",
  no_audio: "voiceBar.noRecordingReceived",
  no_speech: "voiceBar.noSpeechRecognized",
  microphone_unavailable: "voiceBar.microphoneUnavailable",
};
const STAGES = new Set(["asr", "translation", "polish", "assistant", "auth"]);
const CAUSES = new Set(["moderation", "timeout", "network", "rate_limit", "auth", "upstream", "no_result", "invalid_request"]);
const RETRY_CAUSES = new Set(["timeout", "network", "rate_limit", "upstream"]);
const KEPT = new Set(["transcript", "audio", "both"]);
const STORAGE = new Set(["audio", "transcript", "both", "memory", "unsaved"]);

const text = (v) => (typeof v === "string" && v !== "" ? v : null);

// The voice-finish failure card.
export function failureCard(frame) {
  const timeout = frame.error === "voice_finish_timeout";
  const stage = text(frame.diagnostic_stage) ?? (timeout ? "finalizing" : "unknown");
  const cause = text(frame.diagnostic_cause) ?? (timeout ? "timeout" : "unknown");
  const kept = text(frame.diagnostic_kept) ?? "none";
  const retry = frame.diagnostic_retry === true;
  const card = { persistent: timeout, layout: "standard" };

  const micTitle = MIC_TITLES[frame.error] ?? (stage === "record" ? "voiceBar.noSpeechRecognized" : null);
  if (micTitle) {
    return { ...card, title: message(micTitle), message: message("index.checkYourMicrophoneAndInputLevel"),
      actions: [action(message("voiceBar.checkMicrophone2"), "open-microphone-settings")] };
  }
  let title;
  let body;
  if (cause === "account_disabled") {
    title = message("capsuleNotice.voiceFinishTitle", { reason: "account" });
    body = message("native.auth.accountDisabled");
  } else {
    const c = CAUSES.has(cause) ? cause : "unknown";
    title = message("voiceBar.failureTitle", { stage: STAGES.has(stage) ? stage : "unknown", cause: c });
    body = message("voiceBar.failureBody", {
      cause: c,
      kept: KEPT.has(kept) ? kept : "none",
      retry: retry && RETRY_CAUSES.has(cause) ? "yes" : "no",
    });
    let networkRetitle = false;
    if ((stage === "permit" || stage === "network") && (cause === "network" || cause === "timeout")) {
      title = message("capsuleNotice.voiceFinishTitle", { reason: "network" });
      networkRetitle = true;
    } else if (stage === "finalizing" && cause === "timeout") {
      title = message("capsuleNotice.voiceFinishTitle", { reason: "timeout" });
    } else if (cause === "permit_expired") {
      title = message("capsuleNotice.voiceFinishTitle", { reason: "expired" });
      body = message("capsuleNotice.voiceFinishStorage", { storage: "expired" });
    } else if (cause === "unknown" && (!text(frame.diagnostic_stage) || stage === "unknown")) {
      title = message("capsuleNotice.voiceFinishTitle", { reason: "unknown" });
    }
    if (STORAGE.has(kept) && cause !== "permit_expired") {
      let storage = kept;
      if ((kept === "audio" || kept === "both") && networkRetitle && retry) storage = "network_retry";
      else if (kept === "memory" && !retry) storage = "unsaved";
      body = message("capsuleNotice.voiceFinishStorage", { storage });
    }
  }
  let act = null;
  if (cause === "auth") act = action(message("voiceBar.signInAgain"), "open-sign-in");
  else if (cause === "account_disabled") act = action(message("voiceBar.viewAccount"), "open-account");
  else if (retry) act = action(message("capsuleCard.retry"), "retry-voice-finish");
  else if (KEPT.has(kept)) act = action(message("voiceBar.viewHistory"), "open-result");
  return { ...card, title, message: body, actions: act ? [act] : [] };
}

// The card of a frame in a card mode, or null when it shows none.
export function cardFor(frame) {
  const mode = typeof frame?.mode === "string" ? frame.mode : "hidden";
  const error = text(frame?.error);
  if (frame?.notice_kind === "voice-finish-failure" || error === "voice_finish_timeout") return failureCard(frame);
  if (mode === "copied" || (error && SILENT.has(error))) return null;
  const result = text(frame?.result_text);
  if (error === "recognition_result" || (mode === "insert-failed" && result)) {
    const copied = frame.copy_succeeded === true;
    return {
      title: message(error === "late_voice_result" ? "history.status.completed" : "capsuleNotice.resultTitle"),
      message: null,
      resultText: result ?? "",
      // Where the text stays once the card has gone.
      kept: frame.result_in_history === true ? message("capsuleNotice.voiceFinishStorage", { storage: "transcript" }) : null,
      actions: [copied
        ? action(message("app.copied"), "copy-result", { icon: "check" })
        : action(message("historyFeedback.copyRewrite"), "copy-result", { icon: "copy" })],
      persistent: false,
      layout: "result",
    };
  }
  const simple = error ? SIMPLE[error] : null;
  if (!simple) return null;
  const [title, body, act, persistent, layout = "standard"] = simple;
  return { title, message: body, actions: [act], persistent, layout };
}

// The key under which the page tells one card from another.
export function cardKey(frame) {
  if (Number.isSafeInteger(frame.notice_id) && frame.notice_id > 0) return String(frame.notice_id);
  return [frame.error ?? frame.mode, frame.result_text ?? "", frame.copy_failed ? 1 : 0].join(":");
}

// The hint bubble's text for a frame: a message descriptor with a spinner flag, plain text, or null.
export function bubbleFor(frame) {
  const mode = frame.mode;
  if (CARD_MODES.has(mode) || mode === "hidden" || mode === "success") return null;
  const d = frame.notice_message;
  if (d && typeof d.id === "string") {
    const id = d.id;
    if (id === "capsuleNotice.hintConnecting") return { message: message(id), spinner: true };
    if (id === "capsuleNotice.hintReconnecting" || id === "native.capsule.reconnecting" ||
        (id === "native.asr.offline_recording" && mode !== "recording"))
      return { message: message("capsuleNotice.hintReconnecting"), spinner: true };
    if (id === "capsuleNotice.hintFinish" || id === "capsuleNotice.hintBusy") return { message: message(id), spinner: false };
    if (id === "native.capsule.busy") return { message: message("capsuleNotice.hintBusy"), spinner: false };
    if (id === "native.capsule.recordingTimeLeft" || id === "capsuleNotice.hintRemaining") {
      const v = d.values ?? {};
      let seconds = Number(v.seconds);
      if (!Number.isFinite(seconds) && typeof v.time === "string") {
        const [m, s] = v.time.split(":").map(Number);
        seconds = m * 60 + s;
      }
      return { message: message("capsuleNotice.hintRemaining", { seconds: Number.isFinite(seconds) ? seconds : 0 }), spinner: false };
    }
    return { message: message(id, d.values ?? {}), spinner: false };
  }
  return text(frame.notice) ? { text: frame.notice, spinner: false } : null;
}
