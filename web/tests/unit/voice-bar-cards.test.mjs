import test from "node:test";
import assert from "node:assert/strict";

import { bubbleFor, cardFor, cardKey, failureCard } from "../../src/lib/voice-bar-cards.js";
import { ringProgress } from "../../src/lib/countdown.js";

const frame = (fields) => ({ mode: "error", generation: 1, notice_id: 3, ...fields });

test("the card table", () => {
  const cases = [
    [{ error: "sign_in_required" }, "capsuleNotice.signInTitle", "open-sign-in", true],
    [{ error: "microphone_permission" }, "capsuleNotice.micPermissionTitle", "open-microphone-permission", true],
    [{ error: "accessibility_required" }, "capsuleNotice.accessibilityTitle", "open-accessibility-permission", true],
    [{ error: "microphone_disconnected" }, "capsuleNotice.micGoneTitle", "open-microphone-settings", true],
    [{ error: "silence_check" }, "capsuleNotice.silenceTitle", "open-microphone-settings", false],
    [{ error: "translation_language_required" }, "capsuleNotice.languageTitle", "add-translation-target", false],
    [{ error: "recording_cancelled" }, "capsuleNotice.cancelledTitle", "undo-cancel", false],
    [{ mode: "insert-failed", error: "recognition_result", result_text: "hi" }, "capsuleNotice.resultTitle", "copy-result", false],
    [{ mode: "insert-failed", error: "late_voice_result", result_text: "hi" }, "history.status.completed", "copy-result", false],
  ];
  for (const [fields, title, action, persistent] of cases) {
    const card = cardFor(frame(fields));
    assert.equal(card.title.id, title, JSON.stringify(fields));
    assert.deepEqual(card.actions.map((a) => a.action), [action], JSON.stringify(fields));
    assert.equal(card.persistent, persistent, JSON.stringify(fields));
  }
  for (const fields of [{ mode: "copied" }, { error: "paste_unconfirmed" }, { error: "service_busy" }, { error: "strange" }])
    assert.equal(cardFor(frame(fields)), null, JSON.stringify(fields));
});

test("a copied result shows its check and the copied label", () => {
  const card = cardFor(frame({ mode: "insert-failed", error: "recognition_result", result_text: "hi", copy_succeeded: true }));
  assert.equal(card.actions[0].label.id, "app.copied");
  assert.equal(card.actions[0].icon, "check");
});

test("the failure card follows its diagnostics", () => {
  const failure = (fields) => failureCard(frame({ notice_kind: "voice-finish-failure", error: "connection_lost", ...fields }));
  let c = failure({ diagnostic_stage: "asr", diagnostic_cause: "network", diagnostic_kept: "audio", diagnostic_retry: true });
  assert.deepEqual(c.title, { id: "voiceBar.failureTitle", values: { stage: "asr", cause: "network" } });
  assert.deepEqual(c.message, { id: "capsuleNotice.voiceFinishStorage", values: { storage: "audio" } });
  assert.equal(c.actions[0].action, "retry-voice-finish");
  c = failure({ diagnostic_stage: "network", diagnostic_cause: "timeout", diagnostic_kept: "both", diagnostic_retry: true });
  assert.deepEqual(c.title.values, { reason: "network" });
  assert.deepEqual(c.message.values, { storage: "network_retry" });
  c = failure({ error: "voice_finish_timeout" });
  assert.deepEqual(c.title.values, { reason: "timeout" });
  assert.equal(c.persistent, true);
  c = failure({ diagnostic_cause: "auth", diagnostic_stage: "auth" });
  assert.equal(c.actions[0].action, "open-sign-in");
  c = failure({ error: "silent_audio" });
  assert.equal(c.title.id, "voiceBar.noSoundInRecording");
  assert.equal(c.actions[0].action, "open-microphone-settings");
  c = failure({ diagnostic_cause: "account_disabled" });
  assert.equal(c.message.id, "native.auth.accountDisabled");
  assert.equal(c.actions[0].action, "open-account");
  c = failure({ diagnostic_kept: "memory" });
  assert.deepEqual(c.message.values, { storage: "unsaved" });
});

test("card keys and the hint bubble", () => {
  assert.equal(cardKey(frame({ notice_id: 7 })), "7");
  assert.equal(cardKey({ mode: "insert-failed", notice_id: null, error: null, result_text: "t", copy_failed: true }), "insert-failed:t:1");
  const bubble = (id, values, mode = "recording") => bubbleFor({ mode, notice_message: { id, values } });
  assert.deepEqual(bubble("native.capsule.recordingTimeLeft", { time: "01:15" }).message, {
    id: "capsuleNotice.hintRemaining",
    values: { seconds: 75 },
  });
  assert.equal(bubble("capsuleNotice.hintConnecting", {}).spinner, true);
  assert.equal(bubble("native.asr.offline_recording", {}, "processing").message.id, "capsuleNotice.hintReconnecting");
  assert.equal(bubble("native.capsule.busy", {}).message.id, "capsuleNotice.hintBusy");
  assert.equal(bubbleFor({ mode: "error", notice_message: { id: "capsuleNotice.hintBusy" } }), null);
  assert.deepEqual(bubbleFor({ mode: "starting", notice: "plain", notice_message: null }), { text: "plain", spinner: false });
});

test("the ring shows the elapsed share", () => {
  assert.equal(ringProgress(5000, 5000), 0);
  assert.equal(ringProgress(5000, 1250), 75);
});
