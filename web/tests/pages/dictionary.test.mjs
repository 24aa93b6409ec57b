// The Dictionary view in headless Chromium with the stand-in shell: single-flight refreshes and
// their throttle, the term rules and normalisation before anything is sent, and answers of an
// earlier account dropped. Timers run on the page clock.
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

const zones = (terms) => ({
  zones: {
    hot: { entries: terms.map((term, i) => ({ id: `e${i}`, term, zone: "hot", version: 1, source: "manual", created_at: `2026-01-0${i + 1}T00:00:00Z` })), count: terms.length },
    candidate: { entries: [], count: 0 },
    old: { entries: [], count: 0 },
  },
  negative: { entries: [], count: 0, capacity: 900 },
});

function reduceMotion() {
  const real = window.matchMedia.bind(window);
  window.matchMedia = (q) => (q.includes("prefers-reduced-motion") ? { ...real(q), matches: true, media: q, addEventListener() {}, removeEventListener() {} } : real(q));
}
const base = {
  ui_language_state: () => ({ preference: "system", resolvedLocale: "en-US", revision: 0 }),
  ui_theme_state: () => ({ preference: "light", resolved: "light", palette: "neutral" }),
  set_main_decorations: () => null,
  ui_state: () => ({ settings: {}, settings_revision: 1, settings_applied: true, history: [] }),
  auth_state: () => ({ authenticated: true, local_session_available: true, user: { email: "ada@example.com" } }),
  desktop_platform_status: () => ({ platform: "linux", microphone_authorization: "authorized", permissions: {} }),
  onboarding_permissions_complete: () => ({ done: true }),
  dictionary_settings: () => ({ cloud_learning_enabled: true, notifications_enabled: true, sync_pending: false, accountRevision: 2 }),
  dictionary_zones: `() => (${JSON.stringify(zones(["Kyoto", "Lisbon"]))})`,
};

async function dictionaryView(answers = {}) {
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
  await page.click('.nav-item[data-view="personalize"]');
  await settle();
  const terms = () => page.$$eval(".dictionary-term", (els) => els.map((e) => e.textContent));
  return { page, calls, fire, settle, terms };
}

// Zones answers that wait until the test lets them go.
const heldZones = `() => new Promise((resolve) => (window.__held ??= []).push(() => resolve(${JSON.stringify(zones(["Kyoto"]))})))`;
const release = (page) => page.evaluate(() => window.__held.shift()());

test("two quick refreshes make one request and one follow-up; an unforced one 10 s later sends nothing", opts, async () => {
  const { page, calls, settle, terms } = await dictionaryView({ dictionary_zones: heldZones });
  assert.equal((await calls("dictionary_zones")).length, 1);
  await page.click(".dictionary-refresh");
  await page.click(".dictionary-refresh");
  await settle();
  assert.equal((await calls("dictionary_zones")).length, 1, "no second request while one runs");
  await release(page);
  await settle();
  assert.equal((await calls("dictionary_zones")).length, 2, "one follow-up");
  await release(page);
  await settle();
  assert.deepEqual(await terms(), ["Kyoto"]);
  await page.clock.runFor(10000);
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await settle();
  assert.equal((await calls("dictionary_zones")).length, 2);
  await page.close();
});

test("terms are normalised and checked before anything is sent", opts, async () => {
  const { page, calls, settle } = await dictionaryView({ dictionary_create: (args) => ({ id: "n1", term: args.term }) });
  assert.deepEqual(await page.$$eval(".dictionary-term", (els) => els.map((e) => e.textContent)), ["Lisbon", "Kyoto"]);
  await page.click(".dictionary-add");
  await page.fill(".dictionary-input", "Zürich Flughafen");
  await page.click(".dictionary-actions .btn-primary");
  await settle();
  assert.equal((await calls("dictionary_create")).length, 0);
  assert.match(await page.textContent(".dictionary-problem"), /up to 15 characters/);
  await page.fill(".dictionary-input", "Zurich Flughafen");
  await page.fill(".dictionary-input", "Kyoto\tTower\u00a0");
  await page.click(".dictionary-actions .btn-primary");
  await settle();
  assert.deepEqual(await calls("dictionary_create"), [{ term: "Kyoto Tower" }]);
  assert.equal(await page.$(".dictionary-dialog"), null, "the dialog closed");
  await page.close();
});

test("an answer that returns after an account change is dropped", opts, async () => {
  const { page, calls, fire, settle } = await dictionaryView({
    dictionary_create: `(args) => new Promise((resolve) => (window.__create = () => resolve({ id: "n1", term: args.term })))`,
  });
  await page.click(".dictionary-add");
  await page.fill(".dictionary-input", "Kyoto Tower");
  await page.click(".dictionary-actions .btn-primary");
  await settle();
  assert.equal((await calls("dictionary_create")).length, 1);
  await fire("accountchange", { transition: false });
  await settle();
  assert.equal(await page.$(".dictionary-dialog"), null, "the account change closed the dialog");
  await page.evaluate(() => window.__create());
  await settle();
  const toasts = await page.$$eval(".app-toast-copy", (els) => els.map((e) => e.textContent));
  assert.ok(!toasts.includes("Term added"), toasts.join(", "));
  await page.close();
});

test("the export follows its own progress events and reports the count", opts, async () => {
  const { page, calls, fire, settle } = await dictionaryView({
    dictionary_transfer_state: () => ({ account_revision: 2, authenticated: true }),
    dictionary_export_csv: `() => new Promise((resolve) => (window.__export = () => resolve({ cache_hit: true, count: 2, saved: true })))`,
  });
  await page.click(".dictionary-export");
  await settle();
  const [args] = await calls("dictionary_export_csv");
  assert.equal(args.accountRevision, 2);
  assert.match(args.operationId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal(await page.isDisabled(".dictionary-export"), true);
  await fire("dictionary-export-progress", { account_revision: 2, operation_id: "another-export", stage: "saving" });
  await settle();
  assert.equal(await page.textContent(".dictionary-transfer-status"), "Opening save dialog…");
  await fire("dictionary-export-progress", { account_revision: 2, operation_id: args.operationId, stage: "saving" });
  await settle();
  assert.equal(await page.textContent(".dictionary-transfer-status"), "Saving terms…");
  await page.evaluate(() => window.__export());
  await settle();
  const toasts = await page.$$eval(".app-toast-copy", (els) => els.map((e) => e.textContent));
  assert.ok(toasts.includes("Active terms exported: 2 (using recently synced active terms)"), toasts.join(", "));
  assert.equal(await page.isHidden(".dictionary-transfer-status"), true);
  assert.equal(await page.isDisabled(".dictionary-export"), false);
  await page.close();
});

test("turning auto-learning off whose cloud sync stays pending keeps the switch off and offers a retry", opts, async () => {
  const { page, calls, settle } = await dictionaryView({
    dictionary_set_cloud_learning: () => ({ cloud_learning_enabled: false, sync_pending: true }),
  });
  await page.click("#sidebar-settings-button");
  await settle();
  await page.evaluate(() => document.querySelector('[data-modern-settings-panel="voice"] [data-dictionary-learning]').click());
  await settle();
  assert.deepEqual(await calls("dictionary_set_cloud_learning"), [{ enabled: false }]);
  const state = await page.$eval('[data-modern-settings-panel="voice"]', (p) => ({
    checked: p.querySelector("[data-dictionary-learning]").checked,
    status: p.querySelector(".voice-switch-status").textContent,
    retry: !p.querySelector(".voice-switch-retry").hidden,
  }));
  assert.deepEqual(state, { checked: false, status: "Turned off locally; cloud sync is still pending.", retry: true });
  await page.close();
});

// ---- the import dialog

const transfer = {
  dictionary_transfer_state: () => ({ account_revision: 2, authenticated: true }),
  dictionary_import_parse: ({ text }) => ({
    name: "",
    format: "paste",
    rows: text.split("\n").filter((l) => l.trim()).map((l, i) => ({ line: i + 1, cells: l.split("\t") })),
  }),
  dictionary_import_preview: ({ terms }) => ({ items: terms.map((term, index) => ({ index, term, status: term === "Kyoto" ? "existing" : "new", reason: null })), available: 10 }),
};

async function importDialog(answers = {}) {
  const view = await dictionaryView({ ...transfer, ...answers });
  await view.page.click(".dictionary-import-open");
  await view.settle();
  await view.page.click('[data-dictionary-import] [data-action="mode-paste"]');
  return view;
}
const importStatus = (page) => page.textContent("[data-dictionary-import] .dictionary-problem");

test("the term column follows the header names: source,term picks column 2, word,correction the correction", opts, async () => {
  const { page, calls, settle } = await importDialog();
  await page.fill('[data-dictionary-import] [data-action="paste-text"]', "source\tterm\nchat\tKyōto\nmail\tOsaka");
  await page.click('[data-dictionary-import] [data-action="preview"]');
  await settle();
  assert.equal(await importStatus(page), "Content loaded. Confirm the header and term column, then preview again.");
  assert.equal(await page.inputValue('[data-dictionary-import] [data-action="column"]'), "1");
  assert.equal(await page.isChecked('[data-dictionary-import] [data-action="header"]'), true);
  assert.equal((await calls("dictionary_import_preview")).length, 0, "the mapping is confirmed first");
  await page.click('[data-dictionary-import] [data-action="preview"]');
  await settle();
  assert.deepEqual(await calls("dictionary_import_preview"), [{ terms: ["Kyōto", "Osaka"], accountRevision: 2 }]);

  await page.click('[data-dictionary-import] [data-action="back"]');
  await page.fill('[data-dictionary-import] [data-action="paste-text"]', "word\tcorrection\tterm\nkioto\tKyoto\tx");
  await page.click('[data-dictionary-import] [data-action="preview"]');
  await settle();
  assert.equal(await page.inputValue('[data-dictionary-import] [data-action="column"]'), "1", "correction outranks term");
  await page.close();
});

test("one term per line previews at once; a retried commit keeps its request id, a changed selection makes a new one", opts, async () => {
  // The first commit fails, the second succeeds.
  const { page, calls, settle } = await importDialog({
    dictionary_import_commit: `() => (window.__fail = (window.__fail ?? 1) - 1) >= 0 ? Promise.reject({ id: "native.dictionary.action_failed", values: {} }) : { added_count: 1, skipped_count: 0, can_undo: true, batch_id: "b1" }`,
    dictionary_import_undo: () => ({ undone: true, removed_count: 1, skipped_count: 0 }),
  });
  await page.fill('[data-dictionary-import] [data-action="paste-text"]', "Kyoto\nNara\nUji\n");
  await page.click('[data-dictionary-import] [data-action="preview"]');
  await settle();
  assert.equal((await calls("dictionary_import_preview")).length, 1, "no confirmation stop for one column");
  assert.equal(await page.textContent('[data-dictionary-import] [data-action="commit"]'), "Import selected (2)");
  await page.click('[data-dictionary-import] [data-action="commit"]');
  await settle();
  assert.match(await importStatus(page), /Preview again to confirm the dictionary state/);
  await page.click('[data-dictionary-import] [data-action="commit"]');
  await settle();
  const commits = await calls("dictionary_import_commit");
  assert.equal(commits.length, 2);
  assert.deepEqual(commits[0].terms, ["Nara", "Uji"]);
  assert.equal(commits[1].requestId, commits[0].requestId);
  assert.equal(await page.textContent("[data-dictionary-import] h3"), "Added active terms: 1");
  await page.click('[data-dictionary-import] [data-action="undo"]');
  await settle();
  const [undo] = await calls("dictionary_import_undo");
  assert.equal(undo.batchId, "b1");
  assert.match(undo.requestId, /^[0-9a-f-]{36}$/);
  assert.equal(await page.textContent("[data-dictionary-import] h3"), "Removed imported terms: 1");
  await page.close();

  const second = await importDialog({ dictionary_import_commit: () => Promise.reject({ id: "native.dictionary.action_failed", values: {} }) });
  await second.page.fill('[data-dictionary-import] [data-action="paste-text"]', "Nara\nUji");
  await second.page.click('[data-dictionary-import] [data-action="preview"]');
  await second.settle();
  await second.page.click('[data-dictionary-import] [data-action="commit"]');
  await second.settle();
  await second.page.click("[data-dictionary-import] .dictionary-import-item:nth-child(2) input");
  await second.page.click('[data-dictionary-import] [data-action="commit"]');
  await second.settle();
  const sent = await second.calls("dictionary_import_commit");
  assert.deepEqual(sent.map((c) => c.terms), [["Nara", "Uji"], ["Nara"]]);
  assert.notEqual(sent[1].requestId, sent[0].requestId);
  await second.page.close();
});

test("a selection larger than the space available shows the deselect line and keeps Import disabled", opts, async () => {
  const { page, settle } = await importDialog();
  await page.fill('[data-dictionary-import] [data-action="paste-text"]', Array.from({ length: 12 }, (_, i) => `Term ${i}`).join("\n"));
  await page.click('[data-dictionary-import] [data-action="preview"]');
  await settle();
  assert.equal(await page.textContent(".dictionary-import-selection"), "Selected: 12. Deselect 2 more; existing active terms are never replaced.");
  assert.equal(await page.isDisabled('[data-dictionary-import] [data-action="commit"]'), true);
  await page.click("[data-dictionary-import] .dictionary-import-item:nth-child(1) input");
  await page.click("[data-dictionary-import] .dictionary-import-item:nth-child(2) input");
  await settle();
  assert.equal(await page.textContent(".dictionary-import-selection"), "Selected: 10 · Spaces available: 10");
  assert.equal(await page.isDisabled('[data-dictionary-import] [data-action="commit"]'), false);
  await page.close();
});

test("an account change closes the import dialog and its late preview answer is dropped", opts, async () => {
  const { page, fire, settle } = await importDialog({
    dictionary_import_preview: `({ terms }) => new Promise((resolve) => (window.__preview = () => resolve({ items: terms.map((term, index) => ({ index, term, status: "new" })), available: 5 })))`,
  });
  await page.fill('[data-dictionary-import] [data-action="paste-text"]', "Nara");
  await page.click('[data-dictionary-import] [data-action="preview"]');
  await settle();
  await fire("accountchange", { transition: false });
  await settle();
  assert.equal(await page.$("[data-dictionary-import]"), null);
  await page.evaluate(() => window.__preview());
  await settle();
  assert.equal(await page.$("[data-dictionary-import]"), null);
  assert.equal(await page.$(".dictionary-import-item"), null);
  await page.close();
});

// ---- candidates and the saved-term notice

const withCandidates = {
  zones: {
    hot: { entries: [{ id: "h1", term: "Kyoto", zone: "hot", version: 1, source: "manual", created_at: "2026-01-01T00:00:00Z" }], count: 1 },
    candidate: {
      entries: [
        { id: "c1", term: "Tōhoku", zone: "candidate", version: 4, source: "auto", evidence_count: 1, evidence_target: 0, evaluation_status: "collecting", raw_evidence_snippet: "", evidence_snippet: "<b>trip to Tōhoku</b>" },
        { id: "c2", term: "Nara", zone: "candidate", version: 2, source: "auto", evidence_count: 5, evidence_target: 3, evaluation_status: "evaluating" },
      ],
      count: 2,
    },
    old: { entries: [], count: 0 },
  },
  negative: { entries: [], count: 0, capacity: 900 },
};

test("candidates show their learning progress and evidence as text, and Activate sends the entry's version", opts, async () => {
  const { page, calls, settle } = await dictionaryView({
    dictionary_zones: `() => (${JSON.stringify(withCandidates)})`,
    dictionary_activate: () => ({ id: "c1" }),
  });
  const rows = await page.$$eval(".dictionary-candidates .dictionary-entry", (els) => els.map((e) => e.textContent));
  assert.deepEqual(rows, ["Tōhoku1/2 · Collecting", "Nara3/3 · Evaluating"], "a target of 0 reads as 2; the count is clamped");
  await page.click(".dictionary-candidates .dictionary-entry >> nth=0");
  await settle();
  assert.equal(await page.textContent(".dictionary-dialog .dictionary-evidence"), "<b>trip to Tōhoku</b>");
  assert.equal(await page.$(".dictionary-dialog .dictionary-evidence b"), null);
  assert.equal(await page.textContent(".dictionary-dialog .dictionary-progress"), "1/2 · Collecting");
  await page.click('.dictionary-dialog button:has-text("Activate")');
  await settle();
  assert.deepEqual(await calls("dictionary_activate"), [{ id: "c1", expectedVersion: 4, accountRevision: 2 }]);
  const toasts = await page.$$eval(".app-toast-copy", (els) => els.map((e) => e.textContent));
  assert.ok(toasts.includes("Term activated"), toasts.join(", "));
  await page.close();
});

test("a saved term the list does not show gets a notice whose View opens its details", opts, async () => {
  const { page, settle } = await dictionaryView({
    dictionary_create: (args) => ({ id: "n1", term: args.term }),
    // The saved term is listed from the second zones answer on.
    dictionary_zones: `(args, n) => {
      const answer = ${JSON.stringify(zones(["Kyoto"]))};
      if (n > 0) answer.zones.hot.entries.push({ id: "n1", term: "Osaka", zone: "hot", version: 1, source: "manual", created_at: "2026-02-01T00:00:00Z" });
      return answer;
    }`,
  });
  await page.fill(".dictionary-search", "Kyo");
  await page.click(".dictionary-add");
  await page.fill(".dictionary-input", "Osaka");
  await page.click(".dictionary-actions .btn-primary");
  await settle();
  assert.equal(await page.isVisible(".dictionary-notice"), true);
  assert.equal(await page.textContent(".dictionary-notice span"), "Term saved");
  await page.click(".dictionary-notice-view");
  await settle();
  assert.equal(await page.inputValue(".dictionary-dialog .dictionary-input"), "Osaka");
  assert.equal(await page.isVisible(".dictionary-notice"), false);
  await page.close();
});

test("an account change reads the new account's dictionary settings while the view is not shown", opts, async () => {
  const { page } = await openPage(browser, "/index.html", { answers: base, clock: true, init: reduceMotion });
  await page.waitForFunction(() => window.parlinoAuthGate !== undefined);
  await page.clock.runFor(1);
  const settingsReads = () => page.evaluate(() => window.__test.calls.filter((c) => c.command === "dictionary_settings").length);
  const before = await settingsReads();
  assert.equal(await page.isVisible(".dictionary-refresh"), false, "the dictionary is not the view shown");
  await page.evaluate(() => window.__test.fire("accountchange", { transition: false }, "main"));
  for (let i = 0; i < 4; i++) {
    await page.clock.runFor(0);
    await page.evaluate(() => 0);
  }
  assert.equal(await settingsReads(), before + 1);
  await page.close();
});
