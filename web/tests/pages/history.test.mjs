// The History view in headless Chromium with the stand-in shell: loading and selection, search and
// categories, refresh keeping selection and scroll, one pending display change per entry, and
// answers of an earlier account dropped. Timers run on the page clock.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { skipReason, launch, openPage } from "./harness.mjs";

// What the store answers for a small history (written by the store's own test, history_list_test).
const STORE = JSON.parse(fs.readFileSync(new URL("./history-answers.json", import.meta.url), "utf8"));

const skip = skipReason();
let browser;
before(async () => {
  if (!skip) browser = await launch();
});
after(async () => browser?.close());
const opts = { skip: skip ?? false };

// List items in the store's form: voice entries 60 down to 1, one second apart, and an answer.
function entries(count = 60) {
  const items = [];
  for (let id = count; id >= 1; id--) {
    items.push({
      id: String(id),
      created_at: new Date(Date.UTC(2026, 0, 1, 10, 0, id)).toISOString().replace(".000Z", "Z"),
      kind: "voice",
      history_category: "voice",
      title: `Entry ${id}`,
      display_text: `Entry ${id} text`,
      text_source: "clean",
      status: "completed",
      target_app: "Notes",
      source: "speech",
      has_audio: false,
      capabilities: { audio: false, reprocess: true, versions: true },
    });
  }
  return items;
}

// The list command over the entries: pages of `limit` after the cursor's id, the query as a filter.
const listAnswer = (items) => `(args) => {
  const all = ${JSON.stringify(items)}.filter((e) => !args.query || e.display_text.toLowerCase().includes(args.query.toLowerCase()));
  const start = args.cursor ? all.findIndex((e) => e.id === JSON.parse(args.cursor).id) + 1 : 0;
  const page = all.slice(start, start + args.limit);
  const more = start + args.limit < all.length;
  const last = page[page.length - 1];
  return { items: page, total: all.length, next_cursor: more ? JSON.stringify({ created_at: last.created_at, id: last.id, kind: last.kind }) : null };
}`;
const detailAnswer = `(args) => ({ id: args.id, kind: "voice", history_category: "voice", source: "speech",
  session_id: "0f0e0d0c-0b0a-4908-8706-050403020100", created_at: "2026-01-01T10:00:00Z", title: "Entry " + args.id,
  display_text: "Entry " + args.id + " text", raw_text: "entry " + args.id + " raw", clean_text: "Entry " + args.id + " text",
  status: "completed", target_app: "Notes", show_original: false, show_audio: false, output_versions: [],
  selected_version_id: null, capabilities: { audio: false, reprocess: true, versions: true } })`;

const SIGNED_IN = () => ({ authenticated: true, local_session_available: true, user: { email: "ada@example.com" } });
function reduceMotion() {
  const real = window.matchMedia.bind(window);
  window.matchMedia = (q) => (q.includes("prefers-reduced-motion") ? { ...real(q), matches: true, media: q, addEventListener() {}, removeEventListener() {} } : real(q));
}
const base = {
  ui_language_state: () => ({ preference: "system", resolvedLocale: "en-US", revision: 0 }),
  ui_theme_state: () => ({ preference: "light", resolved: "light", palette: "neutral" }),
  set_main_decorations: () => null,
  ui_state: () => ({ settings: {}, settings_revision: 1, settings_applied: true, history: [] }),
  auth_state: SIGNED_IN,
  desktop_platform_status: () => ({ platform: "linux", microphone_authorization: "authorized", permissions: {} }),
  onboarding_permissions_complete: () => ({ done: true }),
  ui_history_list: listAnswer(entries()),
  ui_history_detail: detailAnswer,
};

async function historyView(answers = {}) {
  const { page } = await openPage(browser, "/index.html", { answers: { ...base, ...answers }, clock: true, init: reduceMotion });
  const calls = (command) => page.evaluate((c) => window.__test.calls.filter((x) => x.command === c).map((x) => x.args), command);
  const fire = (event, payload) => page.evaluate(([e, p]) => window.__test.fire(e, p, "main"), [event, payload]);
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
  const titles = () => page.$$eval(".history-item-title", (els) => els.map((e) => e.textContent));
  const selected = () => page.$eval('.history-item[aria-selected="true"]', (e) => e.getAttribute("data-key")).catch(() => null);
  return { page, calls, fire, settle, titles, selected };
}

test("opening the view lists the first page, selects the first entry and shows its detail", opts, async () => {
  const { page, calls, titles, selected, settle } = await historyView();
  assert.deepEqual((await calls("ui_history_list"))[0], { query: "", category: "all", cursor: null, limit: 50 });
  assert.equal((await titles()).length, 50);
  assert.equal(await selected(), "voice:60");
  assert.deepEqual((await calls("ui_history_detail"))[0], { id: "60" });
  assert.equal(await page.textContent(".history-detail-text"), "Entry 60 text");
  assert.match(await page.textContent(".history-total"), /60/);
  // Loading more passes the cursor of the last entry.
  await page.$eval(".history-more", (b) => b.click());
  await settle();
  assert.equal((await titles()).length, 60);
  assert.equal(JSON.parse((await calls("ui_history_list"))[1].cursor).id, "11");
  assert.equal(await page.isHidden(".history-more"), true);
  await page.close();
});

test("the store's own answers render: kinds, categories, the answer and the selected entry's text", opts, async () => {
  const { page, titles, selected } = await historyView({
    ui_history_list: `() => (${JSON.stringify(STORE.list)})`,
    ui_history_detail: `(args) => (${JSON.stringify(STORE.detail)})[args.id]`,
  });
  assert.deepEqual(await titles(), STORE.list.items.map((e) => (e.kind === "assistant" ? e.question : e.title)));
  const kinds = await page.$$eval(".history-item-kind", (els) => els.map((e) => e.textContent));
  assert.deepEqual(kinds.slice(0, STORE.list.items.length), STORE.list.items.map((e) =>
    ({ voice: "Dictations", translation: "Translations", transform: "Text transforms", assistant: "Assistant answers" })[e.history_category]));
  assert.equal(await selected(), `${STORE.list.items[0].kind}:${STORE.list.items[0].id}`);
  assert.equal(await page.textContent(".history-detail-text"), STORE.detail[STORE.list.items[0].id].display_text);
  await page.click(`.history-item[data-key="assistant:${STORE.list.items.find((e) => e.kind === "assistant").id}"]`);
  assert.equal(await page.textContent(".history-detail-text"), "Lisbon is the capital of Portugal.");
  await page.close();
});

test("a language change writes the entries' times in the new language, in the list and the detail", opts, async () => {
  const { page, fire, settle } = await historyView();
  // Each shown time beside its own instant formatted in the locale.
  const times = (locale) =>
    page.$$eval(
      ".history-item time, .history-detail-header time",
      (els, l) => els.map((e) => [e.textContent, new Intl.DateTimeFormat(l, { dateStyle: "medium", timeStyle: "short" }).format(new Date(e.dateTime))]),
      locale,
    );
  assert.equal(await page.locator(".history-detail-header time").count(), 1, "the detail shows its time");
  assert.ok((await page.locator(".history-item time").count()) > 1, "the list's entries show their times");
  const english = await times("en-US");
  for (const [shown, expected] of english) assert.equal(shown, expected);
  await fire("parlino:language-changed", { preference: "de-DE", resolvedLocale: "de-DE", revision: 1 });
  await settle();
  const german = await times("de-DE");
  assert.equal(german.length, english.length);
  german.forEach(([shown, expected], i) => {
    assert.notEqual(expected, english[i][1]);
    assert.equal(shown, expected, `time ${i} in German`);
  });
  await page.close();
});

test("search waits 250 ms of quiet with the trimmed text; a category loads at once", opts, async () => {
  const { page, calls, titles, settle } = await historyView();
  await page.fill(".history-search", "  entry 5 ");
  await settle();
  assert.equal((await calls("ui_history_list")).length, 1);
  assert.equal((await titles()).length, 0);
  await page.clock.runFor(249);
  await settle();
  assert.equal((await calls("ui_history_list")).length, 1);
  await page.clock.runFor(1);
  await settle();
  assert.equal((await calls("ui_history_list"))[1].query, "entry 5");
  assert.deepEqual(await titles(), ["Entry 59", "Entry 58", "Entry 57", "Entry 56", "Entry 55", "Entry 54", "Entry 53", "Entry 52", "Entry 51", "Entry 50", "Entry 5"]);
  await page.click('.history-category[data-category="voice"]');
  await settle();
  const last = (await calls("ui_history_list")).at(-1);
  assert.deepEqual(last, { query: "entry 5", category: "voice", cursor: null, limit: 50 });
  await page.close();
});

test("a refresh keeps the selected entry and the scroll position", opts, async () => {
  const { page, calls, fire, selected, settle } = await historyView();
  await page.$eval(".history-more", (b) => b.click());
  await settle();
  await page.click('.history-item[data-key="voice:12"]');
  await settle();
  await page.$eval(".history-list-scroller", (e) => (e.scrollTop = 400));
  const scroll = await page.$eval(".history-list-scroller", (e) => e.scrollTop);
  assert.ok(scroll > 0);
  const before = (await calls("ui_history_list")).length;
  await fire("parlino:history-changed", null);
  await settle();
  const after = await calls("ui_history_list");
  // Sixty entries were shown: two pages from the start.
  assert.equal(after.length, before + 2);
  assert.equal(after[before].cursor, null);
  assert.equal(await selected(), "voice:12");
  assert.equal(await page.$eval(".history-list-scroller", (e) => e.scrollTop), scroll);
  // The 5 s timer refreshes while the view is shown.
  await page.clock.runFor(5000);
  await settle();
  assert.ok((await calls("ui_history_list")).length > after.length);
  await page.close();
});

test("a refresh at an unchanged list revision reads one page; a moved one reloads the shown pages", opts, async () => {
  const revised = `(args) => ({ ...(${listAnswer(entries(120))})(args), revision: window.__revision ?? 7 })`;
  const { page, calls, fire, titles, settle } = await historyView({ ui_history_list: revised });
  await page.$eval(".history-more", (b) => b.click());
  await settle();
  assert.equal((await titles()).length, 100);
  const before = (await calls("ui_history_list")).length;
  await fire("parlino:history-changed", null);
  await settle();
  assert.equal((await calls("ui_history_list")).length, before + 1);
  assert.equal((await titles()).length, 100);
  await page.evaluate(() => (window.__revision = 8));
  await fire("parlino:history-changed", null);
  await settle();
  const after = await calls("ui_history_list");
  assert.equal(after.length, before + 3);
  assert.equal(JSON.parse(after[before + 2].cursor).id, "71");
  assert.equal((await titles()).length, 100);
  // Read at one revision again, the next refresh is one page.
  await page.clock.runFor(5000);
  await settle();
  assert.equal((await calls("ui_history_list")).length, before + 4);
  await page.close();
});

test("the end of the list in view loads the next page, also while a refresh runs", opts, async () => {
  // The second call (a refresh that finds nothing changed) answers after 1 s.
  const answer = `(args) => ({ ...(${listAnswer(entries(120))})(args), revision: 7 })`;
  const held = `(args, n) => n === 1 ? new Promise((r) => setTimeout(() => r((${answer})(args)), 1000)) : (${answer})(args)`;
  const { page, calls, fire, titles, settle } = await historyView({ ui_history_list: held });
  assert.equal((await titles()).length, 50);
  // The test's own watch on the end of the list, notified in the same step as the view's.
  const endInView = async () => {
    await page.evaluate(() => {
      window.__endSeen = false;
      const root = document.querySelector(".history-list-scroller");
      new IntersectionObserver((seen) => {
        if (seen.some((e) => e.isIntersecting)) window.__endSeen = true;
      }, { root }).observe(document.querySelector(".history-list-end"));
      root.scrollTop = root.scrollHeight;
    });
    await page.waitForFunction(() => window.__endSeen);
    await settle();
  };
  await fire("parlino:history-changed", null);
  await settle();
  assert.equal((await calls("ui_history_list")).length, 2);
  await endInView();
  assert.equal((await calls("ui_history_list")).length, 2);
  await page.clock.runFor(1000);
  await settle();
  const list = await calls("ui_history_list");
  assert.equal(list.length, 3);
  assert.equal(JSON.parse(list[2].cursor).id, "71");
  assert.equal((await titles()).length, 100);
  // At the end again with nothing running: the next page at once.
  await endInView();
  assert.equal((await calls("ui_history_list")).length, 4);
  assert.equal((await titles()).length, 120);
  await page.close();
});

test("a second display change of the same entry waits for the first answer", opts, async () => {
  const { page, calls, settle } = await historyView({
    ui_history_view_state: `(args) => new Promise((resolve) => setTimeout(() => resolve({ id: String(args.id), kind: "voice",
      history_category: "voice", display_text: "Entry 60 text", raw_text: "entry 60 raw", show_original: true,
      output_versions: [], status: "completed", created_at: "2026-01-01T10:01:00Z" }), 1000))`,
  });
  await page.click(".history-original");
  await settle();
  assert.equal(await page.isDisabled(".history-original"), true);
  await page.$eval(".history-original", (b) => b.click());
  await settle();
  assert.deepEqual(await calls("ui_history_view_state"), [{ id: 60, changes: { show_original: true } }]);
  await page.clock.runFor(1000);
  await settle();
  assert.equal(await page.textContent(".history-detail-text"), "entry 60 raw");
  assert.equal(await page.getAttribute(".history-original", "aria-pressed"), "true");
  await page.close();
});

test("an answer for the earlier account is dropped and the list cleared", opts, async () => {
  const slow = `(args, n) => n === 0 ? new Promise((r) => setTimeout(() => r((${listAnswer(entries(3))})(args)), 2000))
    : { items: [], total: 0, next_cursor: null }`;
  const { page, fire, titles, settle } = await historyView({ ui_history_list: slow });
  await fire("accountchange", { transition: false });
  await settle();
  await page.clock.runFor(2000);
  await settle();
  assert.deepEqual(await titles(), []);
  assert.match(await page.textContent(".history-empty"), /No history yet/);
  await page.close();
});

test("lowering one type's retention from 50 to 10 deletes its 11th and later entries only, beyond 2,000", opts, async () => {
  const answers = Array.from({ length: 2100 }, (_, i) => ({
    id: `answer-${String(2100 - i).padStart(4, "0")}`, kind: "assistant", history_category: "assistant",
    created_at: new Date(Date.UTC(2026, 0, 1) + (2100 - i) * 1000).toISOString().replace(".000Z", "Z"), question: `Question ${i}`,
  }));
  const byCategory = `(args) => {
    const all = args.category === "assistant" ? ${JSON.stringify(answers)} : ${JSON.stringify(entries(30))};
    const start = args.cursor ? all.findIndex((e) => e.id === JSON.parse(args.cursor).id) + 1 : 0;
    const page = all.slice(start, start + args.limit);
    const last = page[page.length - 1];
    const more = start + args.limit < all.length;
    return { items: page, total: all.length, next_cursor: more ? JSON.stringify({ created_at: last.created_at, id: last.id, kind: last.kind }) : null };
  }`;
  const { page, calls, settle } = await historyView({
    ui_history_list: byCategory,
    ui_history_retention_impact: () => ({ records: 0, recordings: 0, signature: "sig" }),
    ui_update_settings: (args) => ({ persisted: true, applied: true, settings: { retention: args.payload.retention }, settings_revision: 2 }),
    ui_delete_assistant_history: () => null,
    ui_delete_history: () => null,
    desktop_native_confirm: () => true,
  });
  assert.equal(await page.isHidden(".history-retention"), true);
  await page.click('.history-category[data-category="assistant"]');
  await settle();
  assert.equal(await page.inputValue(".history-retention-picker"), "50");
  await page.selectOption(".history-retention-picker", "10");
  await page.waitForFunction(() => window.__test.calls.filter((c) => c.command === "ui_delete_assistant_history").length === 2090);
  await settle();
  // The account keeps the largest count of the types.
  assert.deepEqual(await calls("ui_history_retention_impact"), [{ limit: 50 }]);
  assert.deepEqual((await calls("ui_update_settings")).map((a) => a.payload), [{ retention: 50, retention_expected_signature: "sig" }]);
  const deleted = (await calls("ui_delete_assistant_history")).map((a) => a.id);
  assert.deepEqual(deleted, answers.slice(10).map((e) => e.id));
  assert.deepEqual(await calls("ui_delete_history"), []);
  assert.equal(await page.evaluate(() => localStorage.getItem("parlino-history-retention-by-type")), JSON.stringify({ voice: "50", assistant: "10", translation: "50" }));
  await page.close();
});

test("a recording plays from its bytes at the chosen speed; one player, released on leaving the view", opts, async () => {
  // A 16-bit mono WAV of 8 silent samples at 16 kHz.
  const wav = [82, 73, 70, 70, 52, 0, 0, 0, 87, 65, 86, 69, 102, 109, 116, 32, 16, 0, 0, 0, 1, 0, 1, 0, 128, 62, 0, 0, 0, 125, 0, 0, 2, 0, 16, 0,
    100, 97, 116, 97, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0];
  const { page, calls, settle } = await historyView({
    ui_history_detail: `(args) => ({ ...(${detailAnswer})(args), has_audio: true, capabilities: { audio: true, reprocess: true, versions: true } })`,
    ui_history_view_state: `(args) => ({ ...(${detailAnswer})({ id: String(args.id) }), has_audio: true, show_audio: args.changes.show_audio,
      capabilities: { audio: true, reprocess: true, versions: true } })`,
    ui_history_audio: `() => ${JSON.stringify(wav)}`,
  });
  await page.click(".history-audio-open");
  await settle();
  assert.deepEqual(await calls("ui_history_view_state"), [{ id: 60, changes: { show_audio: true } }]);
  assert.deepEqual(await calls("ui_history_audio"), [{ id: 60 }]);
  assert.match(await page.getAttribute(".history-audio-player", "src"), /^blob:/);
  await page.selectOption(".history-audio-speed select", "1.5");
  assert.equal(await page.$eval(".history-audio-player", (a) => a.playbackRate), 1.5);
  // Another entry: the player goes; leaving the view releases it too.
  await page.click('.history-item[data-key="voice:59"]');
  await settle();
  assert.equal(await page.$$eval(".history-audio-player", (els) => els.length), 0);
  await page.click('.nav-item[data-view="dashboard-home"]');
  await settle();
  assert.equal(await page.$$eval("audio", (els) => els.length), 0);
  await page.close();
});

test("re-running: one operation at a time, none for a processing entry, the answer merged or the failure shown", opts, async () => {
  const { page, calls, settle } = await historyView({
    ui_history_detail: `(args) => ({ ...(${detailAnswer})(args), status: args.id === "59" ? "processing" : "error", error_message: "timeout" })`,
    ui_reprocess_history: `(args, n) => n === 0
      ? new Promise((r) => setTimeout(() => r({ id: String(args.id), status: "completed", display_text: "Fresh text", clean_text: "Fresh text" }), 1000))
      : Promise.reject({ id: "outputRules.chooseHistoryTranslationLanguage", values: {} })`,
  });
  assert.equal(await page.isVisible(".history-rerun-retry"), true);
  await page.click(".history-rerun-retry");
  await settle();
  assert.match(await page.textContent(".history-detail-notice"), /Retrying/);
  assert.equal(await page.$$eval(".history-detail [class*=history-rerun-]", (els) => els.length), 0);
  await page.clock.runFor(1000);
  await settle();
  assert.deepEqual(await calls("ui_reprocess_history"), [{ id: 60, action: "retry" }]);
  // The answer ends the notice, and the list is loaded again.
  assert.equal(await page.$$eval(".history-detail-notice", (els) => els.length), 0);
  assert.equal(await page.isVisible(".history-rerun-clean"), true);
  // A processing entry offers nothing.
  await page.click('.history-item[data-key="voice:59"]');
  await settle();
  assert.equal(await page.$$eval(".history-detail [class*=history-rerun-]", (els) => els.length), 0);
  await page.click('.history-item[data-key="voice:58"]');
  await settle();
  await page.click(".history-rerun-clean");
  await settle();
  assert.match(await page.textContent(".history-detail-notice"), /Choose a language to translate this recording again/);
  // The translation choice opens without a preset language (the settings could not be read:
  // the default mode); it translates once one is picked.
  assert.equal(await page.inputValue(".history-translate-language"), "");
  assert.equal(await page.isDisabled(".history-translate-run"), true);
  await page.selectOption(".history-translate-language", "de");
  await page.click(".history-translate-run");
  await settle();
  assert.deepEqual(await calls("ui_history_translate"), [{ id: 58, outputMode: "cleanup_translate", targetLanguage: "de" }]);
  await page.close();
});

test("translating again: the saved mode and target as the preset, favourites first; saved or kept", opts, async () => {
  const { page, calls, settle } = await historyView({
    ui_output_settings: () => ({ translation_output_mode: "raw_translate", target_language: "fr", target_language_favorites: ["ja", "fr"] }),
    ui_history_translate: `(args, n) => n === 0
      ? { ...(${detailAnswer})({ id: String(args.id) }), display_text: "Entrée 60", clean_text: "Entrée 60", output_mode: "raw_translate" }
      : Promise.reject({ id: "native.app.translation_did_not_finish_your_previous_results_are_kept", values: {} })`,
  });
  await page.click(".history-translate-open");
  await settle();
  assert.equal(await page.inputValue(".history-translate-language"), "fr");
  const codes = await page.$$eval(".history-translate-language option", (els) => els.map((e) => e.value));
  assert.deepEqual(codes.slice(0, 3), ["", "ja", "fr"]);
  assert.ok(codes.length > 100 && codes.includes("de") && codes.includes("zh-Hans"));
  await page.click(".history-translate-run");
  await settle();
  assert.deepEqual(await calls("ui_history_translate"), [{ id: 60, outputMode: "raw_translate", targetLanguage: "fr" }]);
  assert.match(await page.textContent(".history-detail-notice"), /Translation saved/);
  assert.equal(await page.$$eval(".history-translate", (els) => els.length), 0);
  // A failure reloads the entry and says its content was kept.
  const detailsBefore = (await calls("ui_history_detail")).length;
  await page.click(".history-translate-open");
  await settle();
  await page.click(".history-translate-run");
  await settle();
  assert.equal((await calls("ui_history_translate")).length, 2);
  assert.ok((await calls("ui_history_detail")).length > detailsBefore);
  assert.match(await page.textContent(".history-detail-notice"), /Translation did not complete/);
  await page.close();
});

test("a custom count for a type: 1 to 100000, applied like a listed one and shown as the stored choice", opts, async () => {
  const { page, calls, settle } = await historyView({
    ui_history_list: listAnswer(entries(30)),
    ui_history_retention_impact: () => ({ records: 0, recordings: 0, signature: "sig" }),
    ui_update_settings: (args) => ({ persisted: true, applied: true, settings: { retention: args.payload.retention }, settings_revision: 2 }),
    ui_delete_history: () => null,
  });
  await page.click('.history-category[data-category="voice"]');
  await settle();
  await page.selectOption(".history-retention-picker", "custom");
  assert.equal(await page.isVisible(".history-retention-count"), true);
  for (const refused of ["0", "100001", "2.5"]) {
    await page.fill(".history-retention-count", refused);
    await page.click(".history-retention-apply");
    await settle();
  }
  assert.match(await page.textContent(".app-toast"), /1 to 100,000/);
  assert.deepEqual(await calls("ui_history_retention_impact"), []);
  await page.fill(".history-retention-count", "7");
  await page.press(".history-retention-count", "Enter");
  await page.waitForFunction(() => window.__test.calls.filter((c) => c.command === "ui_delete_history").length === 23);
  await settle();
  assert.deepEqual(await calls("ui_history_retention_impact"), [{ limit: 50 }]);
  assert.deepEqual((await calls("ui_delete_history")).map((a) => a.id), Array.from({ length: 23 }, (_, i) => 23 - i));
  assert.equal(await page.evaluate(() => localStorage.getItem("parlino-history-retention-by-type")), JSON.stringify({ voice: "7", assistant: "50", translation: "50" }));
  assert.equal(await page.inputValue(".history-retention-picker"), "7");
  assert.match(await page.$eval(".history-retention-picker", (s) => s.selectedOptions[0].textContent), /Newest 7/);
  assert.equal(await page.isHidden(".history-retention-count"), true);
  await page.close();
});

test("a voice entry's diagnostic export runs once at a time and its outcome is the entry's notice", opts, async () => {
  const held = `(args, n) => n === 0 ? new Promise((resolve) => (window.__export = () => resolve({ saved: true }))) : Promise.reject({ id: "native.diagnostics.choose_zip", values: {}, code: "diagnostic_invalid_destination" })`;
  const { page, calls, settle } = await historyView({ ui_export_diagnostics: held });
  const action = '.history-detail [data-action="diagnostic-export"]';
  assert.equal(await page.textContent(action), "Export diagnostics");
  await page.click(action);
  await settle();
  assert.equal(await page.isDisabled(action), true, "disabled while the export runs");
  assert.deepEqual(await calls("ui_export_diagnostics"), [{ recordingId: 60 }]);
  await page.evaluate(() => window.__export());
  await settle();
  assert.equal(await page.textContent(".history-detail-notice"), "Diagnostic package saved.");
  await page.click(action);
  await settle();
  assert.equal(await page.textContent(".history-detail-notice"), "Choose a file with a .zip extension.");
  await page.close();
});

test("a failed re-run says why: refusals as they are, the five running voice tasks, otherwise the original is kept", opts, async () => {
  const cases = [
    [{ id: "outputRules.historyRetryUnavailable", values: {} }, "This task can’t be retried. Choose an action for this recording."],
    [{ id: "native.app.action_failed", values: {}, code: "voice_concurrency_limit" }, "This account already has 5 voice tasks running. Wait for one to finish and try again."],
    [{ id: "native.voice_failure.concurrency_limit.message", values: {} }, "This account already has 5 voice tasks running. Wait for one to finish and try again."],
    [{ id: "native.app.a_history_task_is_processing_try_again_shortly", values: {} }, "Processing did not finish. Your original text is saved in History."],
    ["a thrown text", "Processing did not finish. Your original text is saved in History."],
  ];
  for (const [error, shown] of cases) {
    const { page, settle } = await historyView({
      ui_history_detail: `(args) => ({ ...(${detailAnswer})(args), status: "error" })`,
      ui_reprocess_history: `() => Promise.reject(${JSON.stringify(error)})`,
    });
    await page.click(".history-rerun-retry");
    await settle();
    assert.equal(await page.textContent(".history-detail-notice"), shown, JSON.stringify(error));
    await page.close();
  }
});

test("a re-run of a completed entry that fails says so, though the entry stays completed", opts, async () => {
  // Transcribing again needs the recording; cleaning again the raw text the entry holds.
  for (const action of ["recognize", "clean"]) {
    const { page, calls, settle } = await historyView({
      ui_history_detail: `(args) => ({ ...(${detailAnswer})(args), has_audio: true })`,
      ui_reprocess_history: `() => Promise.reject({ id: "native.app.action_failed", values: {}, code: "voice_upstream" })`,
    });
    const detailsBefore = (await calls("ui_history_detail")).length;
    await page.click(`.history-rerun-${action}`);
    await settle();
    assert.deepEqual(await calls("ui_reprocess_history"), [{ id: 60, action }]);
    assert.ok((await calls("ui_history_detail")).length > detailsBefore, "the entry is read again");
    assert.equal(await page.textContent(".history-detail-notice"), "Processing did not finish. Your original text is saved in History.", action);
    assert.equal(await page.getAttribute(".history-detail-notice", "data-tone"), "error");
    assert.equal(await page.textContent(".history-detail-text"), "Entry 60 text", "the kept text stays shown");
    await page.close();
  }
});

test("a failure that left no text is listed by its reason", opts, async () => {
  const failed = (id, extra) => ({ ...entries(1)[0], id: String(id), title: "", display_text: "", status: "error", ...extra });
  const items = [
    failed(3, { error_code: "silent_audio", error_message: "The recording is nearly silent. Check the mute switch and input volume, then record again." }),
    failed(2, { error_code: "interrupted", error_message: "" }),
    { ...entries(1)[0], id: "1" },
  ];
  const { page, titles } = await historyView({
    ui_history_list: listAnswer(items),
    ui_history_detail: `(args) => ({ ...${JSON.stringify(items)}.find((e) => e.id === args.id), output_versions: [], selected_version_id: null })`,
  });
  assert.deepEqual(await titles(), [
    "The recording is nearly silent. Check the mute switch and input volume, then record again.",
    "Processing failed. Try again later.",
    "Entry 1",
  ]);
  assert.deepEqual(await page.$$eval(".history-item-status", (els) => els.map((e) => e.textContent)), ["Failed", "Failed"]);
  await page.close();
});

test("the application is named as a person knows it, and versions by what they hold", opts, async () => {
  // The desktop entry's name, when native code sends one, comes first.
  const apps = [
    ["Notes", "Notes"],
    ["/usr/bin/python3.11", "python3.11"],
    ["/usr/lib/firefox-esr/firefox-esr", "firefox-esr"],
    ["/usr/lib/firefox-esr/firefox-esr", "Firefox ESR", "Firefox ESR"],
    ["/usr/bin/gnome-text-editor", "Text Editor/Notes", "Text Editor/Notes"],
    ["unknown", null],
    ["", null],
  ];
  for (const [recorded, shown, named] of apps) {
    const name = named ? { target_app_name: named } : {};
    const versions = [
      { id: "v3", output_mode: "cleanup_translate", target_language: "de" },
      { id: "v2", output_mode: "smart_cleanup", target_language: null },
      { id: "v1", output_mode: "raw", target_language: null },
    ];
    const { page, titles } = await historyView({
      ui_history_list: listAnswer(entries(3).map((e) => ({ ...e, target_app: recorded, ...name }))),
      ui_history_detail: `(args) => ({ ...(${detailAnswer})(args), target_app: ${JSON.stringify(recorded)}, ...${JSON.stringify(name)}, output_versions: ${JSON.stringify(versions)}, selected_version_id: "v3" })`,
    });
    assert.equal((await titles()).length, 3);
    const detail = await page.$eval(".history-detail-header", (e) => e.querySelector(".history-detail-app")?.textContent ?? null);
    const row = await page.$eval(".history-item", (e) => e.querySelector(".history-item-app")?.textContent ?? null);
    assert.equal(detail, shown, recorded);
    assert.equal(row, shown, recorded);
    assert.doesNotMatch(await page.textContent(".history-view"), /unknown|\/usr\//);
    assert.deepEqual(await page.$$eval(".history-versions option", (els) => els.map((e) => e.textContent)), [
      "Version 3: cleaned up and translated into German",
      "Version 2: cleaned up",
      "Version 1: original text",
    ]);
    await page.close();
  }
});

test("the settings keep a chosen count after confirming what it deletes, start over when history changed, and clear it all", opts, async () => {
  const { page, calls, settle } = await historyView({
    ui_state: () => ({ settings: { retention: "50" }, settings_revision: 1, settings_applied: true, history: [] }),
    ui_history_retention_impact: ({ limit }, n) => ({ records: limit === 0 ? 100 : 40 + n, recordings: 7, signature: `sig-${n}` }),
    // The first write meets a history that changed since its preview.
    ui_update_settings: (args, n) =>
      n === 0
        ? Promise.reject({ id: "native.customer.history_changed", values: {}, code: "history_retention_changed" })
        : { persisted: true, applied: true, settings: { retention: String(args.payload.retention) }, settings_revision: 2 + n },
    // Confirms the first two questions, refuses the next two, confirms the fifth.
    desktop_native_confirm: (_args, n) => n < 2 || n > 3,
    ui_clear_history: () => ({ ok: true }),
  });
  await page.click("#sidebar-settings-button");
  await page.click('[data-preview-settings-tab="appearance"]');
  await settle();
  assert.equal(await page.inputValue("#modern-history-retention"), "50");
  await page.selectOption("#modern-history-retention", "100");
  await settle();
  await settle();
  const confirms = async () => (await calls("desktop_native_confirm")).map((c) => c.options);
  assert.deepEqual(await calls("ui_history_retention_impact"), [{ limit: 100 }, { limit: 100 }], "a fresh preview after the change");
  assert.deepEqual((await calls("ui_update_settings")).map((a) => a.payload), [
    { retention: 100, retention_expected_signature: "sig-0" },
    { retention: 100, retention_expected_signature: "sig-1" },
  ]);
  assert.equal((await confirms())[1].description, "41 records beyond the newest 100 are deleted, 7 of them with recordings.");
  assert.equal((await confirms())[1].danger, true);
  assert.equal(await page.inputValue("#modern-history-retention"), "100");

  // "Keep nothing", refused at its confirmation, leaves the setting as it was.
  await page.selectOption("#modern-history-retention", "0");
  await settle();
  await settle();
  assert.equal((await confirms())[2].description, "All 100 records are deleted, 7 of them with recordings.");
  assert.equal(await page.inputValue("#modern-history-retention"), "100");
  assert.equal((await calls("ui_update_settings")).length, 2);

  // Clearing names what goes and asks first; refused, nothing is cleared.
  await page.click("#modern-clear-history");
  await settle();
  await settle();
  assert.equal((await confirms())[3].title, "Clear all history?");
  assert.equal(
    (await confirms())[3].description,
    "All 100 records and the saved answers of this account are deleted from this device, 7 of the records with recordings. This can’t be undone.",
  );
  assert.deepEqual(await calls("ui_clear_history"), []);
  await page.click("#modern-clear-history");
  await settle();
  await settle();
  assert.equal((await calls("ui_clear_history")).length, 1);
  assert.match(await page.textContent("#toast"), /History cleared\./);
  await page.close();
});
