// The History view's feedback dialog in headless Chromium with the stand-in shell: what it asks for
// when it opens, the required problem type, the busy state, an error and a retry with the same
// feedback id, the success panel, and a record without a recording.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { skipReason, launch, openPage } from "./harness.mjs";

const skip = skipReason();
let browser;
before(async () => {
  if (!skip) browser = await launch();
});
after(async () => browser?.close());
const opts = { skip: skip ?? false };

const ITEMS = [
  { id: "12", kind: "voice", history_category: "voice", created_at: "2026-03-02T08:15:00Z", title: "With audio", display_text: "Clean text.",
    raw_text: "raw words", clean_text: "Clean text.", status: "completed", has_audio: true, capabilities: { audio: true, reprocess: false, versions: false } },
  { id: "11", kind: "voice", history_category: "voice", created_at: "2026-03-02T08:14:00Z", title: "Without audio", display_text: "No audio.",
    raw_text: "no audio", clean_text: "No audio.", status: "completed", has_audio: false, capabilities: { audio: false, reprocess: false, versions: false } },
];

function reduceMotion() {
  const real = window.matchMedia.bind(window);
  window.matchMedia = (q) => (q.includes("prefers-reduced-motion") ? { ...real(q), matches: true, media: q, addEventListener() {}, removeEventListener() {} } : real(q));
}

const base = {
  ui_language_state: () => ({ preference: "system", resolvedLocale: "en-US", revision: 0 }),
  ui_theme_state: () => ({ preference: "light", resolved: "light", palette: "neutral" }),
  set_main_decorations: () => null,
  ui_state: () => ({ settings: {}, settings_revision: 1, settings_applied: true, history: [], app_version: "0.1.20", platform: "macos" }),
  auth_state: () => ({ authenticated: true, local_session_available: true, user: { email: " ada@example.com " } }),
  desktop_platform_status: () => ({ platform: "linux", microphone_authorization: "authorized", permissions: {} }),
  onboarding_permissions_complete: () => ({ done: true }),
  ui_history_list: `() => ({ items: ${JSON.stringify(ITEMS)}, total: 2, next_cursor: null })`,
  ui_history_detail: `(args) => (${JSON.stringify(ITEMS)}).find((e) => e.id === args.id)`,
};

async function feedbackDialog(answers = {}, entry = "voice:12") {
  const { page } = await openPage(browser, "/index.html", { answers: { ...base, ...answers }, clock: true, init: reduceMotion });
  const calls = (command) => page.evaluate((c) => window.__test.calls.filter((x) => x.command === c).map((x) => x.args), command);
  const settle = async () => {
    for (let i = 0; i < 4; i++) {
      await page.clock.runFor(0);
      await page.evaluate(() => 0);
    }
  };
  await page.waitForFunction(() => window.parlinoAuthGate !== undefined);
  await page.clock.runFor(1);
  await page.click('.nav-item[data-view="history-demo"]');
  await settle();
  await page.click(`.history-item[data-key="${entry}"]`);
  await settle();
  await page.click(".history-feedback-open");
  await settle();
  await page.waitForSelector("dialog.history-feedback-dialog[open]");
  return { page, calls, settle };
}

test("a submit sends the meta, an error keeps the form and the retry sends the same feedback id", opts, async () => {
  const { page, calls, settle } = await feedbackDialog({
    ui_submit_history_feedback: `(args, n) => n === 0
      ? Promise.reject({ id: "historyFeedback.errorRateLimitedMinutes", values: { minutes: 2 }, status: 429 })
      : new Promise((resolve) => (window.__resolveSubmit = () => resolve({ id: null, ticket_no: "FB-000042" })))`,
  });
  assert.equal((await calls("ui_state")).some((a) => a?.limit === 1 && a?.offset === 0), true);
  assert.equal((await calls("desktop_platform_status")).length >= 1, true);
  assert.equal(await page.inputValue(".history-feedback-email"), "ada@example.com");
  assert.equal(await page.textContent(".history-feedback-original p"), "raw words");
  assert.equal(await page.isVisible(".history-feedback-include-audio"), true);
  assert.equal(await page.isVisible(".history-feedback-play"), true);

  // No problem type: the group's error, the first option focused, nothing sent.
  await page.click(".history-feedback-submit");
  await settle();
  assert.equal(await page.textContent(".history-feedback-problem-error"), "Choose a problem type");
  assert.equal(await page.evaluate(() => document.activeElement?.value), "asr_wrong");
  assert.equal((await calls("ui_submit_history_feedback")).length, 0);

  await page.check('input[name="problem_type"][value="slow"]');
  assert.equal(await page.textContent(".history-feedback-problem-error"), "");
  await page.fill(".history-feedback-note", "It took ages.");
  await page.uncheck('input[name="content"]');
  await page.click(".history-feedback-submit");
  await settle();
  assert.equal(await page.textContent(".history-feedback-alert"), "Too many submissions. Please wait and try again.");
  assert.equal(await page.evaluate(() => document.activeElement?.classList.contains("history-feedback-submit")), true);
  assert.equal(await page.inputValue(".history-feedback-note"), "It took ages.");

  await page.click(".history-feedback-submit");
  await settle();
  // Busy while the answer is out: every control disabled, the status line says so.
  assert.equal(await page.isDisabled(".history-feedback-cancel"), true);
  assert.equal(await page.isDisabled(".history-feedback-note"), true);
  assert.equal(await page.textContent(".history-feedback-status"), "Sending…");
  await page.keyboard.press("Escape");
  await settle();
  assert.equal(await page.isVisible("dialog.history-feedback-dialog"), true);
  await page.evaluate(() => window.__resolveSubmit());
  await settle();

  const sent = await calls("ui_submit_history_feedback");
  assert.equal(sent.length, 2);
  assert.deepEqual(sent[0], sent[1]);
  const { meta, historyId, audioHistoryId } = sent[0];
  assert.deepEqual({ historyId, audioHistoryId }, { historyId: 12, audioHistoryId: 12 });
  assert.match(meta.client_feedback_id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.deepEqual({ ...meta, client_feedback_id: null }, {
    client_feedback_id: null, record_id: "12", record_kind: "voice", record_time: "2026-03-02T08:15:00.000Z", app_version: "0.1.20",
    os: "linux", locale: "en-US", problem_type: "slow", note: "It took ages.", include: { content: false, audio: true, diagnostics: true },
    contact_email: "ada@example.com",
  });

  assert.equal(await page.textContent(".history-feedback-ticket"), "Reference: FB-000042");
  assert.equal(await page.isHidden(".history-feedback-footer"), true);
  assert.equal(await page.evaluate(() => document.activeElement?.classList.contains("history-feedback-done")), true);
  await page.click(".history-feedback-done");
  await settle();
  assert.equal(await page.$("dialog.history-feedback-dialog"), null);
  await page.close();
});

test("a record without a recording hides the audio choice and sends no audio id", opts, async () => {
  const { page, calls, settle } = await feedbackDialog({ ui_submit_history_feedback: () => ({ id: "x", ticket_no: "T-1" }) }, "voice:11");
  assert.equal(await page.isHidden(".history-feedback-include-audio"), true);
  assert.equal(await page.$(".history-feedback-play"), null);
  await page.check('input[name="problem_type"][value="other"]');
  await page.fill(".history-feedback-email", "   ");
  await page.click(".history-feedback-submit");
  await settle();
  const [sent] = await calls("ui_submit_history_feedback");
  assert.equal(sent.audioHistoryId, null);
  assert.equal(sent.historyId, 11);
  assert.equal(sent.meta.include.audio, false);
  assert.equal("contact_email" in sent.meta, false);
  assert.equal(sent.meta.original_text, "no audio");
  assert.equal(sent.meta.result_text, "No audio.");
  await page.click("dialog.history-feedback-dialog [data-popup-close]");
  await settle();
  assert.equal(await page.$("dialog.history-feedback-dialog"), null);
  await page.close();
});

test("a note at the limit is sent within it: 1,999 letters and an emoji go as the 1,999 letters", opts, async () => {
  const { page, calls, settle } = await feedbackDialog({ ui_submit_history_feedback: () => ({ id: null, ticket_no: "FB-1" }) });
  await page.check('input[name="problem_type"][value="slow"]');
  // Pasted text that already holds 2,001 units, as an input method may leave it.
  await page.$eval(".history-feedback-note", (el) => {
    el.removeAttribute("maxlength");
    el.value = "a".repeat(1999) + "😀";
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await page.click(".history-feedback-submit");
  await settle();
  const [{ meta }] = await calls("ui_submit_history_feedback");
  assert.equal(meta.note.length, 1999);
  assert.equal(meta.note, "a".repeat(1999));
  await page.close();
});
