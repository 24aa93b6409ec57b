import test from "node:test";
import assert from "node:assert/strict";
import { cutUnits, feedbackErrorMessage, feedbackRequest, newFeedbackId, recordKind, resultText } from "../../src/pages/main/history-feedback-meta.js";

const base = {
  feedbackId: "5b0c3c1e-7d2a-4f4e-9b61-0a8d2f6c1e55",
  appVersion: "0.1.20",
  os: "linux",
  locale: "en-US",
  problemType: "slow",
  note: "",
  email: "",
  include: { content: true, audio: true, diagnostics: true },
  now: () => Date.UTC(2026, 0, 2, 3, 4, 5, 6),
};

test("the meta object and the two ids, by record", () => {
  const cases = [
    {
      item: { id: "7", kind: "voice", history_category: "voice", created_at: "2026-03-02T08:15:00Z", raw_text: "raw", clean_text: "  ", display_text: "shown" },
      meta: { record_id: "7", record_kind: "voice", record_time: "2026-03-02T08:15:00.000Z", original_text: "raw", result_text: "raw" },
      ids: { historyId: 7, audioHistoryId: 7 },
    },
    {
      item: { id: "9", kind: "assistant", created_at: "not a time", question: "q?", answer: "a." },
      meta: { record_id: "9", record_kind: "assistant", record_time: "not a time", original_text: "q?", result_text: "a." },
      ids: { historyId: null, audioHistoryId: 9 },
    },
    {
      item: { id: "4", kind: "transform", before_text: "before", display_text: "after" },
      meta: { record_id: "4", record_kind: "rewrite", record_time: "2026-01-02T03:04:05.006Z", original_text: "before", result_text: "after" },
      ids: { historyId: 4, audioHistoryId: 4 },
    },
    {
      item: { id: "0", kind: "voice", history_category: "translation", retry_raw_text: "again", display_text: "shown" },
      meta: { record_id: "0", record_kind: "translation", original_text: "again", result_text: "shown" },
      ids: { historyId: null, audioHistoryId: null },
    },
  ];
  for (const c of cases) {
    const { meta, historyId, audioHistoryId } = feedbackRequest({ ...base, item: c.item });
    for (const [k, v] of Object.entries(c.meta)) assert.equal(meta[k], v, `${c.item.id} ${k}`);
    assert.deepEqual({ historyId, audioHistoryId }, c.ids, c.item.id);
  }
  assert.equal(recordKind(null), "voice");
  assert.equal(resultText({ kind: "voice", display_text: "d" }), "d");
});

test("content, audio and the contact address shape the meta", () => {
  const item = { id: "7", kind: "voice", raw_text: "raw" };
  const off = feedbackRequest({ ...base, item, email: "  ada@example.com ", include: { content: false, audio: false, diagnostics: true } });
  assert.equal("original_text" in off.meta, false);
  assert.equal("result_text" in off.meta, false);
  assert.deepEqual(off.meta.include, { content: false, audio: false, diagnostics: true });
  assert.equal(off.meta.contact_email, "ada@example.com");
  assert.equal(off.audioHistoryId, null);
  assert.equal("contact_email" in feedbackRequest({ ...base, item, email: "   " }).meta, false);
  assert.deepEqual(Object.keys(off.meta), [
    "client_feedback_id", "record_id", "record_kind", "record_time", "app_version", "os", "locale", "problem_type", "note", "include", "contact_email",
  ]);
});

test("cuts stay within the limit and never split a surrogate pair", () => {
  const emoji = "😀";
  assert.equal(cutUnits("a".repeat(1999) + emoji, 2000), "a".repeat(1999), "the pair the cut would split is left out");
  assert.equal(cutUnits("a".repeat(1998) + emoji + "b", 2000), "a".repeat(1998) + emoji);
  assert.equal(cutUnits("a".repeat(2000) + emoji, 2000), "a".repeat(2000));
  assert.equal(cutUnits("short", 2000), "short");
  const note = feedbackRequest({ ...base, item: {}, note: "n".repeat(1999) + emoji + "tail" }).meta.note;
  assert.equal(note, "n".repeat(1999));
  assert.doesNotMatch(note, /[\ud800-\udfff]/u);
});

test("the message shown for each error", () => {
  const cases = [
    [{ status: 429, id: "historyFeedback.errorRateLimitedMinutes", values: { minutes: 2 } }, "historyFeedback.errorRateLimited"],
    [{ status: 401, id: "x" }, "historyFeedback.errorUnauthorized"],
    [{ status: 413, id: "x" }, "historyFeedback.errorTooLarge"],
    [{ status: 415, id: "x" }, "historyFeedback.errorUnsupportedType"],
    [{ status: 422, id: "x" }, "historyFeedback.errorInvalid"],
    [{ status: 500, id: "historyFeedback.errorGeneric", code: "busy" }, "historyFeedback.errorGeneric"],
    [{ id: "native.voice_failure.sign_in_required.message", code: "auth.sign_in_required" }, "historyFeedback.errorUnauthorized"],
    [{ id: "native.auth.accountChanged" }, "historyFeedback.errorUnauthorized"],
    [{ id: "historyFeedback.errorInvalid" }, "historyFeedback.errorInvalid"],
    [{ id: "historyFeedback.errorTooLarge" }, "historyFeedback.errorTooLarge"],
    [{ id: "native.app.action_failed" }, "historyFeedback.errorGeneric"],
    [{ id: "native.diagnostics.recording_account_mismatch" }, "historyFeedback.errorGeneric"],
    ["plain text", "historyFeedback.errorGeneric"],
  ];
  for (const [error, id] of cases) assert.equal(feedbackErrorMessage(error), id, JSON.stringify(error));
});

test("feedback ids are random version-4 UUIDs", () => {
  const a = newFeedbackId();
  assert.match(a, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.notEqual(a, newFeedbackId());
});
