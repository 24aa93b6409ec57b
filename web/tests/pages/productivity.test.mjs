// The Snippets and Style views in headless Chromium with the stand-in shell: the editor's checks,
// retried operation ids and stale drafts, import batches, the export file, custom styles, and
// service text shown as text. The stand-in keeps a toolkit state and applies mutations to it.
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

// Runs in the page before its scripts: reduced motion and the stand-in's toolkit.
function toolkitStandIn() {
  const real = window.matchMedia.bind(window);
  window.matchMedia = (q) => (q.includes("prefers-reduced-motion") ? { ...real(q), matches: true, media: q, addEventListener() {}, removeEventListener() {} } : real(q));
  const snippet = (id, trigger, replacement, extra = {}) => ({ id, trigger, replacement, title: "", enabled: true, version: 1, created_at: "2026-01-01T00:00:00Z", updated_at: "2026-01-01T00:00:00Z", ...extra });
  window.__tk = {
    snippet,
    state: {
      revision: 3,
      settings: { message_style: "formal", cleanup_mode: "cleanup", custom_cleanup_prompt: "", version: 2, updated_at: "2026-01-01T00:00:00Z" },
      snippets: [snippet("s1", "<b>x</b>", "bold text"), snippet("s2", "addr", "1 Main Street", { enabled: false })],
      transforms: [],
      tombstones: [],
      account_revision: 7,
      conflicts: [],
      sync: { status: "synced", pending_operations: 0, last_synced_at: "2026-01-01T00:00:00Z", error_code: null },
    },
    fail: 0, // apply calls still to refuse
  };
  window.__tkApply = ({ request }) => {
    if (window.__tk.fail > 0) {
      window.__tk.fail -= 1;
      return Promise.reject({ id: "native.app.action_failed", values: {}, code: "productivity_sync_timeout" });
    }
    const s = structuredClone(window.__tk.state);
    for (const m of request.mutations) {
      if (m.kind === "settings") s.settings = { ...m.value, version: s.settings.version + 1 };
      else if (m.kind === "snippet") {
        const i = s.snippets.findIndex((x) => x.id === m.id);
        if (m.deleted) s.snippets.splice(i, 1);
        else if (i >= 0) s.snippets[i] = { ...s.snippets[i], ...m.value, version: s.snippets[i].version + 1 };
        else s.snippets.push(window.__tk.snippet(m.id, m.value.trigger, m.value.replacement, { ...m.value, version: 1 }));
      }
    }
    window.__tk.state = s;
    return s;
  };
}

const answers = {
  ui_language_state: () => ({ preference: "system", resolvedLocale: "en-US", revision: 0 }),
  ui_theme_state: () => ({ preference: "light", resolved: "light", palette: "neutral" }),
  set_main_decorations: () => null,
  desktop_platform_status: () => ({ platform: "linux", microphone_authorization: "authorized", permissions: {} }),
  onboarding_permissions_complete: () => ({ done: true }),
  ui_state: () => ({ settings: {}, settings_revision: 1, settings_applied: true, history: [] }),
  auth_state: () => ({ authenticated: true, local_session_available: true, user: { email: "ada@example.com" } }),
  // While `__tkHeld` is a list, each state read waits there, answering the state as it was when read.
  productivity_get_state: () => {
    const state = structuredClone(window.__tk.state);
    return window.__tkHeld ? new Promise((resolve) => window.__tkHeld.push(() => resolve(state))) : state;
  },
  productivity_apply: (args) => window.__tkApply(args),
  productivity_preview_style_example: () => "  We should move the meeting to Thursday because Sam is away.  ",
  copy_text: () => null,
};

async function toolkitView(view, extra = {}, setup = null, setupArg = null) {
  const { page } = await openPage(browser, "/index.html", { answers: { ...answers, ...extra }, clock: true, init: toolkitStandIn });
  const calls = (command) => page.evaluate((c) => window.__test.calls.filter((x) => x.command === c).map((x) => x.args), command);
  const fire = (event, payload) => page.evaluate(([e, p]) => window.__test.fire(e, p, "main"), [event, payload]);
  const settle = async () => {
    for (let i = 0; i < 6; i++) {
      await page.clock.runFor(0);
      await page.evaluate(() => 0);
    }
  };
  await page.waitForFunction(() => window.parlinoAuthGate !== undefined);
  await page.clock.runFor(1);
  if (setup) await page.evaluate(setup, setupArg);
  await page.click(`.nav-item[data-view="${view}"]`);
  await settle();
  return { page, calls, fire, settle };
}

const triggers = (page) => page.$$eval("#snippets-view .productivity-trigger", (els) => els.map((e) => e.textContent));
const applied = async (calls) => (await calls("productivity_apply")).map((a) => a.request);

test("the list shows service text as text, filters, and the editor sends trimmed fields", opts, async () => {
  const { page, calls, settle } = await toolkitView("snippets");
  assert.deepEqual(await triggers(page), ["<b>x</b>", "addr"]);
  assert.equal(await page.$("#snippets-view .productivity-trigger b"), null, "no markup from a trigger");
  assert.equal(await page.textContent("#snippets-view .productivity-paused"), "Paused");
  await page.fill('#snippets-view [data-key="search"]', "MAIN st");
  await settle();
  assert.deepEqual(await triggers(page), ["addr"], "search covers the replacement, case-insensitively");
  await page.fill('#snippets-view [data-key="search"]', "zzz");
  await settle();
  assert.equal(await page.textContent("#snippets-view .productivity-empty"), "Nothing matches your search");
  await page.fill('#snippets-view [data-key="search"]', "");
  await settle();

  await page.click('#snippets-view [data-action="new"]');
  await page.click('dialog[data-editor="snippet"] [data-action="save"]');
  await settle();
  assert.deepEqual(await page.$$eval('dialog[data-editor="snippet"] .productivity-field-error:not([hidden])', (els) => els.map((e) => e.textContent)), [
    "Complete the required fields.",
    "Complete the required fields.",
  ]);
  await page.fill('dialog[data-editor="snippet"] [name="trigger"]', "x".repeat(129));
  await page.fill('dialog[data-editor="snippet"] [name="replacement"]', "text");
  await page.click('dialog[data-editor="snippet"] [data-action="save"]');
  await settle();
  assert.equal(await page.textContent('dialog[data-editor="snippet"] .productivity-field-error:not([hidden])'), "Keep this field within 128 characters.");
  await page.fill('dialog[data-editor="snippet"] [name="trigger"]', "  sig  ");
  await page.fill('dialog[data-editor="snippet"] [name="title"]', "  Signature  ");
  await page.fill('dialog[data-editor="snippet"] [name="replacement"]', "  Best,\n Ada  ");
  await page.click('dialog[data-editor="snippet"] [data-action="save"]');
  await settle();
  const [request] = await applied(calls);
  assert.equal(request.account_revision, 7);
  assert.match(request.operation_id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal(request.mutations.length, 1);
  const { id, ...rest } = request.mutations[0];
  assert.match(id, /^[0-9a-f-]{36}$/);
  assert.deepEqual(rest, { kind: "snippet", expected_version: 0, deleted: false, value: { title: "Signature", trigger: "sig", replacement: "  Best,\n Ada  ", enabled: true } });
  assert.equal(await page.$('dialog[data-editor="snippet"]'), null, "the editor closed");
  assert.deepEqual(await triggers(page), ["<b>x</b>", "addr", "sig"]);
  await page.close();
});

test("an unchanged save closes without a command; a retried save keeps its operation id", opts, async () => {
  const { page, calls, settle } = await toolkitView("snippets");
  await page.click('#snippets-view [data-key="edit:s1"]');
  await page.click('dialog[data-editor="snippet"] [data-action="save"]');
  await settle();
  assert.equal(await page.$('dialog[data-editor="snippet"]'), null);
  assert.equal((await calls("productivity_apply")).length, 0);

  await page.evaluate(() => (window.__tk.fail = 1));
  await page.click('#snippets-view [data-key="edit:s1"]');
  await page.fill('dialog[data-editor="snippet"] [name="replacement"]', "strong text");
  await page.click('dialog[data-editor="snippet"] [data-action="save"]');
  await settle();
  assert.equal(await page.textContent('dialog[data-editor="snippet"] .productivity-dialog-error'), "Could not complete this action. Try again.");
  await page.click('dialog[data-editor="snippet"] [data-action="save"]');
  await settle();
  const [first, second] = await applied(calls);
  assert.equal(second.operation_id, first.operation_id);
  assert.deepEqual(second.mutations, first.mutations);
  assert.equal(first.mutations[0].expected_version, 1);
  assert.equal(await page.$('dialog[data-editor="snippet"]'), null);
  await page.close();
});

test("a snippet changed on another device while its editor is open cannot be saved over", opts, async () => {
  const { page, calls, fire, settle } = await toolkitView("snippets");
  await page.click('#snippets-view [data-key="edit:s2"]');
  await page.fill('dialog[data-editor="snippet"] [name="replacement"]', "2 Side Street");
  await page.evaluate(() => {
    window.__tk.state.snippets[1] = { ...window.__tk.state.snippets[1], replacement: "9 Other Road", version: 2 };
  });
  await fire("parlino:productivity-changed", null);
  await settle();
  assert.equal(await page.inputValue('dialog[data-editor="snippet"] [name="replacement"]'), "2 Side Street", "the draft stays");
  await page.click('dialog[data-editor="snippet"] [data-action="save"]');
  await settle();
  assert.equal(
    await page.textContent('dialog[data-editor="snippet"] .productivity-dialog-error'),
    "This item changed elsewhere. Your draft is still here. Reopen it to review the latest version.",
  );
  assert.equal((await calls("productivity_apply")).length, 0);
  await page.close();
});

test("an import skips a repeated trigger and sends 120 rows as 50, 50 and 20", opts, async () => {
  const { page, calls, settle } = await toolkitView("snippets");
  await page.click('#snippets-view [data-action="import"]');
  await page.fill('dialog[data-editor="import"] [name="text"]', 'Trigger,Replacement,Title\r\nHello,"Hi, there",  Greeting \r\nhello ,again\r\nADDR,dup of an existing one\r\n,,\r\n');
  await page.click('dialog[data-editor="import"] [data-action="preview"]');
  await settle();
  assert.equal(await page.textContent(".productivity-import-ready"), "Ready to import: 1");
  assert.equal(await page.textContent(".productivity-import-skipped"), "Rows skipped: 2");
  await page.click('dialog[data-editor="import"] [data-action="import"]');
  await settle();
  let [request] = await applied(calls);
  assert.deepEqual(request.mutations.map((m) => m.value), [{ trigger: "Hello", replacement: "Hi, there", title: "Greeting", enabled: true }]);

  const rows = Array.from({ length: 120 }, (_, i) => ({ trigger: `t${i}`, replacement: `r${i}` }));
  await page.click('#snippets-view [data-action="import"]');
  await page.fill('dialog[data-editor="import"] [name="text"]', JSON.stringify(rows));
  await page.click('dialog[data-editor="import"] [data-action="import"]');
  await settle();
  const batches = (await applied(calls)).slice(1);
  assert.deepEqual(batches.map((b) => b.mutations.length), [50, 50, 20]);
  assert.equal(new Set(batches.map((b) => b.operation_id)).size, 3);
  assert.equal(batches[2].mutations[19].value.trigger, "t119");
  const toasts = await page.$$eval(".app-toast-copy", (els) => els.map((e) => e.textContent));
  assert.ok(toasts.includes("Snippets imported: 120"), toasts.join(", "));
  assert.equal(await page.$('dialog[data-editor="import"]'), null);

  await page.click('#snippets-view [data-action="import"]');
  await page.fill('dialog[data-editor="import"] [name="text"]', 'trigger,replacement\n"open,quote');
  await page.click('dialog[data-editor="import"] [data-action="preview"]');
  await settle();
  assert.equal(await page.textContent('dialog[data-editor="import"] .productivity-dialog-error'), "Use a CSV with trigger and replacement columns, or a JSON array of snippets.");
  request = null;
  await page.close();
});

test("a failed import batch stops, and its retry resends that batch with the same id", opts, async () => {
  const { page, calls, settle } = await toolkitView("snippets");
  const rows = Array.from({ length: 60 }, (_, i) => ({ trigger: `k${i}`, replacement: `v${i}` }));
  await page.click('#snippets-view [data-action="import"]');
  await page.fill('dialog[data-editor="import"] [name="text"]', JSON.stringify(rows));
  await page.click('dialog[data-editor="import"] [data-action="preview"]');
  await settle();
  await page.evaluate(() => {
    const apply = window.__tkApply;
    let n = 0;
    window.__tkApply = (args) => (n++ === 1 ? Promise.reject({ id: "native.app.action_failed", values: {} }) : apply(args));
  });
  await page.click('dialog[data-editor="import"] [data-action="import"]');
  await settle();
  assert.equal(await page.textContent(".productivity-import-status"), "Imported 50 of 60");
  await page.click('dialog[data-editor="import"] [data-action="import"]');
  await settle();
  const sent = await applied(calls);
  assert.deepEqual(sent.map((b) => b.mutations.length), [50, 10, 10]);
  assert.equal(sent[2].operation_id, sent[1].operation_id);
  assert.deepEqual(sent[2].mutations, sent[1].mutations);
  assert.equal(await page.$('dialog[data-editor="import"]'), null);
  await page.close();
});

test("the export saves a CSV with a byte-order mark, quoted fields and CR LF under the dated name", opts, async () => {
  const { page, calls, settle } = await toolkitView("snippets");
  await page.click('#snippets-view [data-action="export"]');
  await settle();
  await page.click('dialog[data-editor="export"] [data-action="copy"]');
  await settle();
  const [copied] = await calls("copy_text");
  const expected = '"title","trigger","replacement","enabled"\r\n"","<b>x</b>","bold text","true"\r\n"","addr","1 Main Street","false"';
  assert.deepEqual(copied, { text: expected });
  assert.equal(await page.textContent('dialog[data-editor="export"] [data-action="copy"]'), "Copied");
  await page.clock.runFor(1500);
  await settle();
  assert.equal(await page.textContent('dialog[data-editor="export"] [data-action="copy"]'), "Copy");
  const [download] = await Promise.all([page.waitForEvent("download"), page.click('dialog[data-editor="export"] [data-action="save-csv"]')]);
  const date = await page.evaluate(() => {
    const d = new Date();
    return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
  });
  assert.equal(download.suggestedFilename(), `parlino-snippets-${date}.csv`);
  const chunks = [];
  for await (const c of await download.createReadStream()) chunks.push(c);
  const bytes = Buffer.concat(chunks);
  assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
  assert.equal(bytes.subarray(3).toString("utf8"), expected);
  await page.close();
});

test("an empty toolkit offers starters; the e-mail starter fills in the account's address", opts, async () => {
  const { page, settle } = await toolkitView("snippets", {}, () => {
    window.__tk.state.snippets = [];
  });
  assert.deepEqual(await page.$$eval("#snippets-view [data-starter]", (els) => els.map((e) => e.getAttribute("data-starter"))), ["email", "signature", "address"]);
  await page.click('#snippets-view [data-starter="email"]');
  await settle();
  assert.equal(await page.inputValue('dialog[data-editor="snippet"] [name="replacement"]'), "ada@example.com");
  await page.close();
});

test("a sign-in failure shows the prompt in place of the view", opts, async () => {
  const { page } = await toolkitView("snippets", {
    productivity_get_state: () => Promise.reject({ id: "native.app.action_failed", values: {}, code: "auth.sign_in_required" }),
  });
  assert.equal(await page.textContent("#snippets-view .account-sign-in-state p"), "Sign in to manage these settings.");
  assert.equal(await page.$("#snippets-view .productivity-list"), null);
  await page.close();
});

test("the conflict banner names the first conflict's records, and Keep this device resolves it", opts, async () => {
  const conflicted = () => {
    window.__tk.state.sync.status = "conflict";
    window.__tk.state.conflicts = [
      {
        operation_id: "11111111-1111-4111-8111-111111111111",
        error_code: "productivity_version_conflict",
        mutations: [
          { kind: "settings", expected_version: 1, value: { message_style: "casual", cleanup_mode: "cleanup", custom_cleanup_prompt: "" } },
          { kind: "snippet", id: "s1", expected_version: 1, deleted: false, value: { title: "", trigger: "<i>t</i>", replacement: "r", enabled: true } },
          { kind: "snippet", id: "s2", expected_version: 1, deleted: true },
          { kind: "snippet", id: "s3", expected_version: 0, deleted: true },
          { kind: "snippet", id: "s4", expected_version: 0, deleted: true },
          { kind: "snippet", id: "s5", expected_version: 0, deleted: true },
        ],
      },
    ];
  };
  const { page, calls, settle } = await toolkitView(
    "style",
    { productivity_resolve_conflict: ({ request }) => ({ ...structuredClone(window.__tk.state), conflicts: [], sync: { status: "pending", pending_operations: 1, last_synced_at: null, error_code: null }, echo: request }) },
    conflicted,
  );
  assert.deepEqual(await page.$$eval("#style-view .productivity-conflict-labels li", (els) => els.map((e) => e.textContent)), ["Style", "<i>t</i>", "addr", "Snippets", "+2"]);
  await page.click('#style-view [data-action="keep-local"]');
  await settle();
  assert.deepEqual(await calls("productivity_resolve_conflict"), [{ request: { account_revision: 7, operation_id: "11111111-1111-4111-8111-111111111111", action: "keep_local" } }]);
  assert.equal(await page.$("#style-view .productivity-conflict"), null);
  await page.close();
});

test("a trigger conflict names the trigger and offers to change it in the snippet editor", opts, async () => {
  const clashing = () => {
    window.__tk.state.sync.status = "conflict";
    window.__tk.state.conflicts = [
      {
        operation_id: "22222222-2222-4222-8222-222222222222",
        error_code: "productivity_trigger_conflict",
        mutations: [{ kind: "snippet", id: "s2", expected_version: 0, deleted: false, value: { title: "", trigger: "addr", replacement: "1 Main Street", enabled: false } }],
      },
    ];
  };
  const { page } = await toolkitView("snippets", {}, clashing);
  assert.match(await page.textContent("#snippets-view .productivity-conflict p"), /already uses the trigger “addr”/);
  const actions = await page.$$eval("#snippets-view .productivity-conflict [data-action]", (els) => els.map((e) => e.getAttribute("data-action")));
  assert.deepEqual(actions, ["change-trigger", "keep-local", "use-server"]);
  await page.click('#snippets-view [data-action="change-trigger"]');
  assert.equal(await page.inputValue('dialog[data-editor="snippet"] [name="trigger"]'), "addr");
  await page.close();
});

test("message style and cleanup cards change the settings; Auto cleanup clears the active custom style", opts, async () => {
  const custom = JSON.stringify([{ id: "c1", name: "Notes", subtitle: "", prompt: "Be brief", exampleOutput: "Brief." }, { bad: true }, [1]]);
  const { page, calls, settle } = await toolkitView("style", {}, (rules) => {
    localStorage.setItem("parlino-style-custom-rules", rules);
    localStorage.setItem("parlino-style-active-custom-id", "c1");
    window.__tk.state.settings = { ...window.__tk.state.settings, cleanup_mode: "custom", custom_cleanup_prompt: "Be brief" };
  }, custom);
  assert.equal(await page.getAttribute('#style-view .productivity-card[data-value="formal"]', "aria-checked"), "true");
  assert.equal(await page.isVisible("#snippets-view"), false, "only the shown view is laid out");
  await page.click('#style-view .productivity-card[data-value="casual"]');
  await settle();
  await page.click('#style-view .productivity-card[data-value="casual"]');
  await settle();
  let sent = await applied(calls);
  assert.equal(sent.length, 1, "choosing the current style again sends nothing");
  assert.deepEqual(sent[0].mutations, [{ kind: "settings", expected_version: 2, value: { message_style: "casual", cleanup_mode: "custom", custom_cleanup_prompt: "Be brief" } }]);

  await page.focus('#style-view [data-tab="message"]');
  await page.keyboard.press("End");
  await settle();
  assert.equal(await page.getAttribute('#style-view [data-tab="cleanup"]', "aria-selected"), "true");
  assert.equal(await page.getAttribute('#style-view .productivity-card[data-value="custom:c1"]', "aria-checked"), "true");
  assert.equal(await page.$$eval("#style-view .productivity-card[data-value^='custom:']", (els) => els.length), 1, "entries without an object or id are ignored");
  await page.click('#style-view .productivity-card[data-value="cleanup"]');
  await settle();
  sent = await applied(calls);
  assert.deepEqual(sent[1].mutations[0].value, { message_style: "casual", cleanup_mode: "cleanup", custom_cleanup_prompt: "Be brief" });
  assert.equal(await page.evaluate(() => localStorage.getItem("parlino-style-active-custom-id")), null);
  assert.equal(await page.getAttribute('#style-view .productivity-card[data-value="custom:c1"]', "aria-checked"), "false");
  await page.close();
});

test("a custom style saved while a refresh is in flight is kept when the older state arrives", opts, async () => {
  const { page, calls, fire, settle } = await toolkitView("style");
  await page.click('#style-view [data-tab="cleanup"]');
  await settle();
  await page.click('#style-view [data-action="new-style"]');
  await page.fill('dialog[data-editor="style-custom"] [name="name"]', "Meeting");
  await page.fill('dialog[data-editor="style-custom"] [name="prompt"]', "Turn it into minutes");
  // The window taking the focus, say, refreshes the state while the editor is open.
  await page.evaluate(() => (window.__tkHeld = []));
  await fire("parlino:productivity-changed", null);
  await settle();
  assert.equal(await page.evaluate(() => window.__tkHeld.length), 1, "a refresh is in flight");
  await page.click('dialog[data-editor="style-custom"] [data-action="done"]');
  await settle();
  const [request] = await applied(calls);
  assert.equal(request?.mutations[0].value.cleanup_mode, "custom");
  assert.equal(await page.$('dialog[data-editor="style-custom"]'), null, "the editor closed");
  const id = await page.evaluate(() => localStorage.getItem("parlino-style-active-custom-id"));
  const custom = `#style-view .productivity-card[data-value="custom:${id}"]`;
  assert.equal(await page.getAttribute(custom, "aria-checked"), "true");
  // The refresh sent before the change answers the state without it: the view keeps the change and reads again.
  await page.evaluate(() => window.__tkHeld.shift()());
  await settle();
  assert.equal(await page.getAttribute(custom, "aria-checked"), "true");
  assert.equal(await page.evaluate(() => window.__tkHeld.length), 1, "the state is read again");
  await page.evaluate(() => {
    const held = window.__tkHeld;
    window.__tkHeld = null;
    held.shift()();
  });
  await settle();
  assert.equal(await page.getAttribute(custom, "aria-checked"), "true");
  assert.equal(await page.$("#style-view .productivity-error"), null, "no error banner");
  await page.close();
});

test("a new custom style is stored with its example; a ninth cannot be started", opts, async () => {
  const { page, calls, settle } = await toolkitView("style");
  await page.click('#style-view [data-tab="cleanup"]');
  await settle();
  await page.click('#style-view [data-action="new-style"]');
  await page.fill('dialog[data-editor="style-custom"] [name="name"]', " Meeting ");
  await page.fill('dialog[data-editor="style-custom"] [name="prompt"]', "Turn it into minutes");
  await page.click('dialog[data-editor="style-custom"] [data-action="done"]');
  await settle();
  const [request] = await applied(calls);
  assert.deepEqual(request.mutations[0].value, { message_style: "formal", cleanup_mode: "custom", custom_cleanup_prompt: "Turn it into minutes" });
  const [preview] = await calls("productivity_preview_style_example");
  assert.deepEqual(Object.keys(preview.request), ["text", "custom_cleanup_prompt", "message_style", "account_revision", "request_id"]);
  assert.equal(preview.request.custom_cleanup_prompt, "Turn it into minutes");
  assert.equal(preview.request.account_revision, 7);
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("parlino-style-custom-rules")));
  assert.equal(stored.length, 1);
  assert.deepEqual({ ...stored[0], id: undefined }, { id: undefined, name: "Meeting", subtitle: "", prompt: "Turn it into minutes", exampleOutput: "We should move the meeting to Thursday because Sam is away." });
  assert.equal(await page.evaluate(() => localStorage.getItem("parlino-style-active-custom-id")), stored[0].id);
  assert.equal(await page.textContent("#style-view .productivity-card[aria-checked='true'] .productivity-card-example"), "We should move the meeting to Thursday because Sam is away.");

  await page.evaluate((first) => {
    const list = [first, ...Array.from({ length: 7 }, (_, i) => ({ id: `c${i}`, name: `S${i}`, subtitle: "", prompt: "p", exampleOutput: "" }))];
    localStorage.setItem("parlino-style-custom-rules", JSON.stringify(list));
  }, stored[0]);
  await page.click('#style-view [data-action="new-style"]');
  await settle();
  assert.equal(await page.textContent(".ui-confirm-dialog .ui-dialog-title"), "Custom slots full");
  assert.equal(await page.$('dialog[data-editor="style-custom"]'), null);
  await page.close();
});

test("a click on New snippet while a silent refresh lands opens the editor; the buttons stay usable", opts, async () => {
  const { page, fire, settle } = await toolkitView("snippets");
  const box = await page.locator('#snippets-view [data-action="new"]').boundingBox();
  // A held refresh leaves every action button enabled and the rows in place.
  await page.evaluate(() => (window.__tkHeld = []));
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await settle();
  assert.equal(await page.evaluate(() => window.__tkHeld.length), 1, "a refresh is in flight");
  assert.deepEqual(await page.$$eval("#snippets-view button[disabled]", (els) => els.map((e) => e.getAttribute("data-action"))), []);
  assert.equal(await page.$("#snippets-view .productivity-skeleton"), null, "the content stays");
  await page.evaluate(() => {
    const held = window.__tkHeld;
    window.__tkHeld = null;
    held.shift()();
  });
  await settle();
  // Unchanged and changed answers landing between press and release: the release still clicks the button.
  for (const change of [false, true]) {
    const before = await page.$('#snippets-view [data-action="new"]');
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    if (change) await page.evaluate(() => window.__tk.state.snippets.push(window.__tk.snippet("s9", "later", "from another device")));
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await fire("parlino:productivity-changed", null);
    await settle();
    assert.equal(await before.evaluate((el) => el.isConnected), true, "nothing is redrawn under the pressed pointer");
    await page.mouse.up();
    await settle();
    assert.notEqual(await page.$('dialog[data-editor="snippet"]'), null, `the editor opened (changed state: ${change})`);
    if (change) assert.deepEqual(await triggers(page), ["<b>x</b>", "addr", "later"], "the held answer is drawn after the click");
    await page.keyboard.press("Escape");
    await settle();
    assert.equal(await page.$('dialog[data-editor="snippet"]'), null);
  }
  await page.close();
});

test("the style view's transforms card tells how selected text is rewritten and with which keys", opts, async () => {
  const { page } = await toolkitView("style", { ui_state: () => ({ settings: { assistant_hotkey: "ControlRight+KeyK" }, settings_revision: 1, settings_applied: true, history: [] }) });
  assert.equal(await page.textContent("#style-view .productivity-transforms h2"), "Rewrite selected text");
  assert.match(await page.textContent("#style-view .productivity-transforms-text"), /press the assistant shortcut, .* then press the shortcut again/);
  assert.equal(await page.getAttribute("#style-view .productivity-transforms-keys", "data-shortcut"), "ControlRight+KeyK");
  assert.ok((await page.$$("#style-view .productivity-transforms-keys kbd")).length >= 2, "the keys are shown");
  await page.close();
});
