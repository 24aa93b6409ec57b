// The home view in headless Chromium on the page clock: the usage overview card (values and their
// formats, the empty states, the stale note, the debounce and the version guard) and the recent
// assistant answers.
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

const base = {
  ui_language_state: () => ({ preference: "system", resolvedLocale: "en-US", revision: 0 }),
  ui_theme_state: () => ({ preference: "light", resolved: "light", palette: "neutral" }),
  set_main_decorations: () => null,
  desktop_platform_status: () => ({ platform: "linux", microphone_authorization: "authorized", permissions: {} }),
  onboarding_permissions_complete: () => ({ done: true }),
  ui_state: () => ({ settings: { voice_hotkey: "AltRight+Space" }, settings_revision: 1, settings_applied: true, history: [] }),
  auth_state: () => ({ authenticated: true, local_session_available: true, user: { email: "ada@example.com" } }),
};

// A statistics answer for the given totals, as a stand-in function source.
const answering = (...answers) =>
  new Function("_args", "n", `const list = ${JSON.stringify(answers)}; return list[Math.min(n, list.length - 1)];`);
const data = (totals, version = 1) => ({
  account_id: "acct", stale: false,
  data: { total_characters: 0, total_duration_ms: 0, total_voice_count: 0, total_question_count: 0, started_at: null,
          version, timezone: "Asia/Shanghai", activity_days: [], ...totals },
});

async function home(statistics, extra = {}) {
  const { page } = await openPage(browser, "/index.html", { answers: { ...base, ui_account_statistics: statistics, ...extra }, clock: true });
  await page.waitForFunction(() => window.parlinoAuthGate !== undefined);
  const settle = async (ms = 0) => {
    await page.clock.runFor(ms);
    for (let i = 0; i < 4; i++) {
      await page.clock.runFor(0);
      await page.evaluate(() => 0);
    }
  };
  await settle(1);
  await settle(250);
  const text = (selector) => page.textContent(selector);
  const requests = () => page.evaluate(() => window.__test.calls.filter((c) => c.command === "ui_account_statistics").length);
  return { page, settle, text, requests };
}

test("speed, time saved and their units and labels", opts, async () => {
  const cases = [
    [{ total_characters: 1900, total_duration_ms: 600000 }, { speed: "190", saved: "1.5", unit: "hr", label: "Time saved：90 min" }],
    [{ total_characters: 380 }, { speed: "0", saved: "20", unit: "min", label: "Time saved：20 min" }],
    [{ total_characters: 57000 }, { speed: "0", saved: "2.1", unit: "days", label: "Time saved：3,000 min" }],
  ];
  for (const [totals, want] of cases) {
    const { page, text } = await home(answering(data(totals)));
    assert.equal(await text("#dashboard-voice-speed .dashboard-metric-value"), want.speed);
    assert.equal(await text("#dashboard-saved-time .dashboard-metric-value"), want.saved);
    assert.equal(await text("#dashboard-saved-time .dashboard-metric-unit"), want.unit);
    assert.equal(await page.getAttribute("#dashboard-saved-time", "aria-label"), want.label);
    assert.equal(await page.isHidden("#dashboard-stats-empty"), true);
    assert.equal(await text("#dashboard-statistics-status"), "");
    await page.close();
  }
  const { page, text } = await home(answering(data({ total_characters: 12345, total_duration_ms: 60000 })));
  assert.equal(await text("#dashboard-voice-characters .dashboard-metric-value"), "12.3K");
  assert.equal(await page.getAttribute("#dashboard-voice-characters", "aria-label"), "Total words：12,345 words");
  assert.equal(await text("#dashboard-voice-speed .dashboard-metric-value"), "12,345");
  await page.close();
});

test("empty states and the stale note", opts, async () => {
  const cases = [
    [data({}), "Your stats start with your first dictation", false, ""],
    [{ account_id: null, data: null, stale: true }, "Usage stats unavailable", true, ""],
    [{ account_id: "acct", data: null, stale: false }, "Sign in to view your account statistics", true, ""],
  ];
  for (const [answer, title, bodyHidden] of cases) {
    const { page, text } = await home(answering(answer));
    assert.equal(await page.isHidden(".dashboard-metrics"), true);
    assert.equal(await text("#dashboard-stats-empty-title"), title);
    assert.equal(await page.isHidden("#dashboard-stats-empty-body"), bodyHidden);
    if (!bodyHidden) {
      const caps = await page.evaluate(() => [...document.querySelectorAll("#dashboard-stats-empty-keys kbd")].map((k) => k.textContent));
      assert.deepEqual(caps, ["Right Alt", "Space"]);
    }
    await page.close();
  }
  const { page, text } = await home(answering({ ...data({ total_voice_count: 2 }), stale: true }));
  assert.equal(await text("#dashboard-voice-count .dashboard-metric-value"), "2");
  assert.equal(await text("#dashboard-statistics-status"), "Not synced yet · Showing the last synced data");
  await page.close();
});

test("a state poll that brings nothing new leaves the drawn view untouched", opts, async () => {
  // Any change to a rendered node lays out and draws the window again, every 5 s while idle.
  for (const answer of [data({}), data({ total_characters: 1900, total_duration_ms: 600000, total_voice_count: 3 })]) {
    const { page, settle } = await home(answering(answer));
    const polls = () => page.evaluate(() => window.__test.calls.filter((c) => c.command === "ui_state").length);
    const before = await polls();
    await page.evaluate(() => {
      window.__drawn = [];
      new MutationObserver((list) => {
        for (const m of list) {
          const el = m.target.nodeType === 1 ? m.target : m.target.parentElement;
          if (el?.getClientRects().length) window.__drawn.push(`${m.type} ${el.id || el.className} ${m.attributeName ?? ""}`);
        }
      }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
    });
    await settle(5000);
    assert.ok((await polls()) > before, "no state poll ran");
    assert.deepEqual(await page.evaluate(() => window.__drawn), []);
    await page.close();
  }
});

test("events 100 ms apart give one request, and an older version never replaces a newer one", opts, async () => {
  const { page, settle, text, requests } = await home(answering(data({ total_voice_count: 9 }, 9), data({ total_voice_count: 7 }, 7)));
  assert.equal(await requests(), 1);
  assert.equal(await text("#dashboard-voice-count .dashboard-metric-value"), "9");
  await page.evaluate(() => window.__test.fire("parlino:account-statistics-changed", null, "main"));
  await settle(100);
  await page.evaluate(() => window.__test.fire("parlino:account-statistics-changed", null, "main"));
  await settle(150);
  assert.equal(await requests(), 1, "still within the debounce");
  await settle(100);
  assert.equal(await requests(), 2);
  assert.equal(await text("#dashboard-voice-count .dashboard-metric-value"), "9");

  // A transition blanks the card and freezes it until the account is settled.
  await page.evaluate(() => window.__test.fire("accountchange", { transition: true }, "main"));
  await page.evaluate(() => window.__test.fire("parlino:account-statistics-changed", null, "main"));
  await settle(400);
  assert.equal(await requests(), 2);
  assert.equal(await text("#dashboard-stats-empty-title"), "Usage stats unavailable");
  await page.evaluate(() => window.__test.fire("accountchange", { transition: false }, "main"));
  await settle(400);
  assert.equal(await requests(), 3);
  assert.equal(await text("#dashboard-voice-count .dashboard-metric-value"), "7");
  await page.close();
});

// The saved answers the stand-in holds: `window.__saved`, newest first, read at each call.
function savedAnswers() {
  window.__saved = [
    { id: "a2", question: "  What is the capital of Peru?  ", answer: "Lima.\n\nIt lies on the coast.", created_at: "2026-03-02T10:00:00Z", sources: [], status: "done" },
    { id: "a1", question: "<b>markup</b>", answer: "x".repeat(400), created_at: "2026-03-01T09:30:00Z", sources: [], status: "done" },
  ];
}
const savedAnswerCommands = {
  assistant_recent: () => ({ recent: window.__saved }),
  assistant_open_saved: ({ id }) => (id === "gone" ? Promise.reject({ id: "native.assistant.action_failed", values: {} }) : null),
};

test("recent answers: listed, reopened in the card, reloaded when one is recorded, cleared on an account change", opts, async () => {
  const { page, settle } = await home(answering(data({})), savedAnswerCommands);
  await page.evaluate(savedAnswers);
  await page.evaluate(() => window.__test.fire("parlino:assistant-recorded", null, "main"));
  await settle();
  const rows = () => page.$$eval(".dashboard-answer", (els) => els.map((e) => [e.querySelector(".dashboard-answer-question").textContent, e.querySelector(".dashboard-answer-preview").textContent]));
  const listed = await rows();
  assert.deepEqual(listed.map((r) => r[0]), ["What is the capital of Peru?", "<b>markup</b>"]);
  assert.equal(listed[0][1], "Lima. It lies on the coast.");
  assert.equal(listed[1][1], "x".repeat(160) + "…", "a long answer is cut");
  assert.equal(await page.$(".dashboard-answer-question b"), null, "a question is text, never markup");
  const recent = await page.evaluate(() => window.__test.calls.filter((c) => c.command === "assistant_recent").map((c) => c.args));
  assert.ok(recent.length >= 2 && recent.every((a) => a.limit === 20), JSON.stringify(recent));

  await page.click('.dashboard-answer[data-answer-id="a1"]');
  await settle();
  assert.deepEqual(await page.evaluate(() => window.__test.calls.filter((c) => c.command === "assistant_open_saved").map((c) => c.args)), [{ id: "a1" }]);

  // A newer answer arrives; one that fails to open says so.
  await page.evaluate(() => window.__saved.unshift({ id: "gone", question: "Newest", answer: "", created_at: "2026-03-03T08:00:00Z" }));
  await page.evaluate(() => window.__test.fire("parlino:assistant-recorded", null, "main"));
  await settle();
  assert.equal((await rows())[0][0], "Newest");
  await page.click('.dashboard-answer[data-answer-id="gone"]');
  await settle();
  assert.match(await page.textContent("#toast"), /The assistant could not complete this action\. Try again\./);

  // An account change empties the list; the new account has none.
  await page.evaluate(() => (window.__saved = []));
  await page.evaluate(() => window.__test.fire("accountchange", { transition: false }, "main"));
  await settle();
  assert.deepEqual(await rows(), []);
  assert.equal(await page.textContent(".dashboard-answers-empty"), "Ask the assistant a question and its answer is saved here.");

  // "View all" opens the History view.
  await page.click("#dashboard-view-all");
  await settle(250);
  assert.equal(await page.getAttribute("body", "data-view"), "history-demo");
  await page.close();
});

test("the shortcut rows: one per family with its keys; a click on a row records its shortcut, its settings button opens the shortcuts tab", opts, async () => {
  const settings = { voice_hotkey: "AltRight", translation_hotkey: "AltRight+ShiftRight", assistant_hotkey: "AltRight+Space" };
  const { page, settle } = await home(answering(data({})), {
    ui_state: `() => ({ settings: window.__settings ??= ${JSON.stringify(settings)}, settings_revision: 1, settings_applied: true, history: [] })`,
    ui_update_settings: `(a) => ((window.__settings = { ...window.__settings, ...a.payload }),
      { persisted: true, applied: true, settings: window.__settings, settings_revision: 2 })`,
    set_hotkey_capture_mode: () => true,
  });
  const rows = () =>
    page.$$eval("#dashboard-home-view [data-hotkey-family]", (els) =>
      els.map((r) => [r.getAttribute("data-hotkey-family"), r.querySelector("[data-hotkey-keys]").getAttribute("data-shortcut"), r.querySelector(".home-shortcut-name").textContent]));
  await page.waitForFunction(() => document.querySelector('#dashboard-home-view [data-hotkey-family="voice"] .keycap'));
  assert.deepEqual(await rows(), [
    ["voice", "AltRight", "Voice input"],
    ["translation", "AltRight+ShiftRight", "Translation"],
    ["assistant", "AltRight+Space", "Quick assistant"],
  ]);
  assert.equal(await page.getAttribute('#dashboard-home-view [data-hotkey-family="voice"] [data-home-shortcut-settings]', "aria-label"), "Voice input: Shortcut settings");

  // A click on the row's name starts recording for that family; the engine's idle report saves it.
  await page.click('#dashboard-home-view [data-hotkey-family="translation"] .home-shortcut-name');
  await settle();
  const starts = await page.evaluate(() => window.__test.calls.filter((c) => c.command === "set_hotkey_capture_mode" && c.args.active));
  assert.equal(starts.length, 1);
  assert.equal(await page.evaluate(() => document.querySelector('#dashboard-home-view [data-hotkey-family="translation"]').hasAttribute("data-capturing")), true);
  const captureId = starts[0].args.captureId;
  await page.evaluate((id) => window.__test.fire("parlino:hotkey-capture-key",
    { active: true, capture_id: id, phase: "idle", pressed: [], candidate: ["ShiftLeft", "Home"], code: "Home", down: false, repeat: false }, "main"), captureId);
  await settle();
  assert.deepEqual(await page.evaluate(() => window.__test.calls.filter((c) => c.command === "ui_update_settings").map((c) => c.args.payload)),
    [{ translation_hotkey: "ShiftLeft+Home" }]);
  assert.equal(await page.getAttribute('#dashboard-home-view [data-hotkey-family="translation"] [data-hotkey-keys]', "data-shortcut"), "ShiftLeft+Home");
  assert.equal(await page.evaluate(() => document.querySelector('#dashboard-home-view [data-hotkey-family="translation"]').hasAttribute("data-capturing")), false);

  // The settings button opens the shortcuts tab, and records nothing.
  await page.click('#dashboard-home-view [data-hotkey-family="assistant"] [data-home-shortcut-settings]');
  await page.waitForFunction(() => document.getElementById("modern-settings-panel").getAttribute("data-preview-tab") === "general");
  assert.equal(await page.evaluate(() => document.body.classList.contains("settings-open")), true);
  assert.equal(await page.evaluate(() => window.__test.calls.filter((c) => c.command === "set_hotkey_capture_mode" && c.args.active).length), 1);

  // The home rows and the shortcuts tab's rows have the same parts: the family's name, a hidden
  // feedback line and the keycaps button named after the family and its shortcut.
  const parts = (surface) =>
    page.$$eval(`${surface} [data-hotkey-family]`, (els) =>
      els.map((r) => [r.getAttribute("data-hotkey-family"), r.querySelector("[data-hotkey-change]").getAttribute("aria-label"), r.querySelector("[data-hotkey-feedback]").hidden]));
  const onHome = await parts("#dashboard-home-view");
  assert.deepEqual(await parts("#settings-shortcuts-surface"), onHome);
  assert.deepEqual(onHome.map(([family, , hidden]) => [family, hidden]), [["voice", true], ["translation", true], ["assistant", true]]);
  assert.match(onHome[1][1], /^Translation: .*Shift.*Home.*Click to change\.$/);
  await page.close();
});
