// The main window in headless Chromium with the stand-in shell: boot, navigation, native events,
// the sign-in gate and the settings panel. Timers run on the page clock.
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

const SIGNED_IN = () => ({ authenticated: true, local_session_available: true, user: { email: "ada@example.com" } });
const SIGNED_OUT = () => ({ authenticated: false, local_session_available: false, user: null });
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
  // The platform grants what dictation needs, so no permission page covers the window.
  desktop_platform_status: () => ({ platform: "linux", microphone_authorization: "authorized", permissions: {} }),
  onboarding_permissions_complete: () => ({ done: true }),
};

async function mainWindow({ answers = {}, url = "/index.html", clock = true, ...rest } = {}) {
  // Reduced motion: panel swaps and the settings' animations finish at once, off the page clock.
  const opened = await openPage(browser, url, { answers: { ...base, ...answers }, clock, init: reduceMotion, ...rest });
  const { page } = opened;
  const calls = (command) => page.evaluate((c) => window.__test.calls.filter((x) => !c || x.command === c), command);
  const fire = (event, payload) => page.evaluate(([e, p]) => window.__test.fire(e, p, "main"), [event, payload]);
  // Lets promise chains settle without moving the clock.
  const settle = async () => {
    for (let i = 0; i < 3; i++) {
      await page.clock.runFor(0);
      await page.evaluate(() => 0);
    }
  };
  await page.waitForFunction(() => window.parlinoAuthGate !== undefined);
  await page.clock.runFor(1);
  return { ...opened, calls, fire, settle };
}

test("boot reads the theme before the account, asks for a frameless window and loads the first state page", opts, async () => {
  const { page, calls } = await mainWindow();
  const names = (await calls()).map((c) => c.command);
  assert.ok(names.indexOf("ui_theme_state") < names.indexOf("auth_state"), names.join(","));
  assert.deepEqual((await calls("set_main_decorations")).map((c) => c.args), [{ decorated: false }]);
  assert.deepEqual((await calls("ui_state"))[0].args, { limit: 50, offset: 0 });
  await page.close();
});

// Formatters cost far more to build than to use: a poll that renders the views again reuses the
// ones the first render built.
test("the state polls of an idle window build no Intl formatters", opts, async () => {
  const { page, calls, settle } = await mainWindow({
    answers: { ui_state: () => ({ settings: { voice_hotkey: "AltRight+Space" }, settings_revision: 1, settings_applied: true, history: [] }) },
  });
  await page.clock.runFor(5000);
  await settle();
  await page.evaluate(() => {
    window.__formattersBuilt = [];
    for (const name of ["NumberFormat", "DateTimeFormat", "DisplayNames", "Collator"]) {
      const Real = Intl[name];
      Intl[name] = new Proxy(Real, { construct: (target, args) => (window.__formattersBuilt.push(name), Reflect.construct(target, args)) });
    }
  });
  const before = (await calls("ui_state")).length;
  for (let i = 0; i < 3; i++) {
    await page.clock.runFor(5000);
    await settle();
  }
  assert.equal((await calls("ui_state")).length, before + 3);
  assert.deepEqual(await page.evaluate(() => window.__formattersBuilt), []);
  await page.close();
});

test("the state is polled every 5000 ms only while visible, and a background poll joins a running load", opts, async () => {
  const { page, calls } = await mainWindow({
    answers: { ui_state: (a, n) => new Promise((r) => setTimeout(() => r({ settings: {}, settings_revision: n, history: [] }), n === 2 ? 7000 : 0)) },
  });
  const count = async () => (await calls("ui_state")).length;
  assert.equal(await count(), 1);
  await page.clock.runFor(5000);
  assert.equal(await count(), 2);
  await page.clock.runFor(5000); // the third load runs 7000 ms
  assert.equal(await count(), 3);
  await page.clock.runFor(5000); // joins the running load
  assert.equal(await count(), 3);
  await page.evaluate(() => {
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
  });
  await page.clock.runFor(15000);
  assert.equal(await count(), 3);
  await page.close();
});

// A poll that brings the same state and microphones changes nothing on the page; one that brings
// a change shows it, whichever part of the state changed.
test("a poll renders what changed and leaves an unchanged page untouched", opts, async () => {
  const { page, calls, settle } = await mainWindow({
    answers: {
      ui_state: () => window.__state ?? { settings: { recording_sounds_volume: 40 }, settings_revision: 1, settings_applied: true, history: [], app_version: "0.1.20" },
      audio_input_devices: () => window.__devices ?? ["Built-in"],
    },
  });
  const shown = () =>
    page.evaluate(() => ({
      version: document.querySelector("[data-app-version]")?.textContent,
      volume: document.getElementById("modern-recording-sounds-volume")?.value,
      devices: [...document.querySelectorAll("[data-microphone-options] [data-device]")].map((o) => o.getAttribute("data-device")),
    }));
  const poll = async () => {
    const before = (await calls("ui_state")).length;
    await page.clock.runFor(5000);
    await settle();
    assert.equal((await calls("ui_state")).length, before + 1);
  };
  await poll();
  assert.deepEqual(await shown(), { version: "Current version: 0.1.20", volume: "40", devices: ["", "Built-in"] });
  await page.evaluate(() => {
    window.__mutations = 0;
    new MutationObserver((records) => (window.__mutations += records.length)).observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
  });
  await poll();
  await poll();
  assert.equal(await page.evaluate(() => window.__mutations), 0);
  const cases = [
    { change: { app_version: "0.1.21" }, expect: { version: "Current version: 0.1.21" } },
    { change: { settings: { recording_sounds_volume: 70 }, settings_revision: 2 }, expect: { volume: "70" } },
    { devices: ["Built-in", "USB Mic"], expect: { devices: ["", "Built-in", "USB Mic"] } },
  ];
  let current = { version: "Current version: 0.1.20", volume: "40", devices: ["", "Built-in"] };
  let state = { settings: { recording_sounds_volume: 40 }, settings_revision: 1, settings_applied: true, history: [], app_version: "0.1.20" };
  for (const c of cases) {
    state = { ...state, ...c.change };
    await page.evaluate(([s, d]) => {
      window.__state = s;
      if (d) window.__devices = d;
    }, [state, c.devices]);
    await poll();
    current = { ...current, ...c.expect };
    assert.deepEqual(await shown(), current, JSON.stringify(c));
  }
  await page.close();
});

// A poll names the tag of the state the page shows, and the native side answers "unchanged" while
// its state has that tag: the page keeps what it shows, and a change made elsewhere comes with the
// next poll. Loads that are not polls always ask for the whole state.
test("a poll names the shown state's tag and an unchanged answer leaves the page as it is", opts, async () => {
  const { page, calls, fire, settle } = await mainWindow({
    answers: {
      ui_state: (a) => {
        const s = window.__state ?? { settings: { recording_sounds_volume: 40 }, settings_revision: 1, settings_applied: true, history: [], app_version: "0.1.20", state_tag: "t1" };
        return a.knownTag === s.state_tag ? { unchanged: true, state_tag: s.state_tag } : s;
      },
      audio_input_devices: () => ["Built-in"],
    },
  });
  const version = () => page.evaluate(() => document.querySelector("[data-app-version]")?.textContent);
  const known = async () => (await calls("ui_state")).map((c) => c.args.knownTag ?? null);
  const poll = async () => {
    await page.clock.runFor(5000);
    await settle();
  };
  await poll();
  assert.equal(await version(), "Current version: 0.1.20");
  await page.evaluate(() => {
    window.__mutations = 0;
    new MutationObserver((records) => (window.__mutations += records.length)).observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
  });
  await poll();
  assert.deepEqual(await known(), [null, "t1", "t1"]);
  assert.equal(await page.evaluate(() => window.__mutations), 0);
  assert.equal(await version(), "Current version: 0.1.20");

  await page.evaluate(() => {
    window.__state = { settings: { recording_sounds_volume: 40 }, settings_revision: 1, settings_applied: true, history: [], app_version: "0.1.21", state_tag: "t2" };
  });
  await poll();
  assert.equal(await version(), "Current version: 0.1.21");
  await poll();
  assert.deepEqual((await known()).slice(3), ["t1", "t2"]);

  await fire("parlino:settings-changed", { settings: { recording_sounds_volume: 40 }, settings_revision: 1, applied: true });
  await settle();
  assert.deepEqual((await known()).slice(5), [null]);
  await page.close();
});

test("the URL's view picks the first view and the URL follows it", opts, async () => {
  const cases = [
    { view: "activity", shown: "history-demo", param: "history-demo" },
    { view: "dictionary", shown: "personalize", param: "personalize" },
    { view: "ai", shown: "personalize", param: "personalize" },
    { view: "style", shown: "style", param: "style" },
    { view: "nonsense", shown: "dashboard-home", param: null },
    { view: "account", shown: "dashboard-home", param: null },
  ];
  for (const c of cases) {
    const { page } = await mainWindow({ url: `/index.html?view=${c.view}&personalTab=x` });
    const got = await page.evaluate(() => ({ view: document.body.getAttribute("data-view"), url: new URL(location.href).searchParams }));
    const params = await page.evaluate(() => Object.fromEntries(new URL(location.href).searchParams));
    assert.equal(got.view, c.shown, c.view);
    assert.deepEqual(params, c.param ? { view: c.param } : {}, c.view);
    assert.equal(await page.getAttribute(`.sidebar .nav-item[data-view="${c.shown}"]`, "aria-current").catch(() => null), c.shown === "about" ? null : "page");
    await page.close();
  }
});

test("a sidebar view while the settings are open closes them first; a close superseded by an open keeps the view", opts, async () => {
  const { page } = await mainWindow();
  await page.click("#sidebar-settings-button");
  await page.clock.runFor(200);
  assert.equal(await page.evaluate(() => document.body.classList.contains("settings-open")), true);
  // Superseded: the scrim is clicked away and the settings reopen before the close finishes.
  await page.evaluate(() => {
    document.querySelector('.nav-item[data-view="snippets"]').click();
    document.getElementById("sidebar-settings-button").click();
  });
  await page.clock.runFor(300);
  assert.equal(await page.getAttribute("body", "data-view"), "dashboard-home");
  assert.equal(await page.evaluate(() => document.body.classList.contains("settings-open")), true);
  await page.evaluate(() => document.querySelector('.nav-item[data-view="snippets"]').click());
  await page.clock.runFor(400);
  assert.equal(await page.evaluate(() => document.body.classList.contains("settings-open")), false);
  assert.equal(await page.getAttribute("body", "data-view"), "snippets");
  assert.equal(await page.getAttribute('.nav-item[data-view="snippets"]', "aria-current"), "page");
  await page.close();
});

test("a move while a dictionary dialog is open asks it to close first, then happens; a kept dialog keeps the move only while saving", opts, async () => {
  const cases = [
    { name: "view, dialog closed", move: "view", closed: true, after: { view: "snippets", settings: false, url: "snippets" }, pending: null },
    { name: "settings, dialog closed", move: "settings", closed: true, after: { view: "personalize", settings: true, tab: "voice" }, pending: null },
    { name: "dialog kept, no save", move: "view", closed: false, after: { view: "personalize", settings: false }, pending: null },
    { name: "dialog kept while saving", move: "view", closed: false, saving: true, after: { view: "personalize", settings: false }, pending: { view: "snippets", route: "snippets" } },
    { name: "account changed meanwhile", move: "view", closed: true, accountChange: true, after: { view: "personalize", settings: false }, pending: null },
  ];
  for (const c of cases) {
    const { page } = await openPage(browser, "/fixtures/navigation.html", { answers: base, init: reduceMotion });
    await page.waitForFunction(() => window.__nav);
    await page.evaluate(() => {
      window.__nav.shell.showView("personalize");
      window.__nav.dictionary.open = true;
    });
    if (c.move === "view") await page.click('.nav-item[data-view="snippets"]');
    else await page.evaluate(() => window.__nav.panel.openSettings("voice"));
    await page.waitForFunction(() => window.__nav.dictionary.closeRequests === 1);
    assert.deepEqual(await page.evaluate(() => window.__nav.where()), { view: "personalize", settings: false, tab: "general", url: "personalize" }, c.name);
    await page.evaluate(([saving, accountChange]) => {
      window.__nav.dictionary.busy = saving;
      if (accountChange) window.__test.fire("accountchange", { transition: true }, "main");
    }, [c.saving === true, c.accountChange === true]);
    await page.evaluate((closed) => window.__nav.finishClose(closed), c.closed);
    // The close's answer and the move run in promise reactions: wait for a task boundary.
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    const where = await page.evaluate(() => window.__nav.where());
    for (const [key, value] of Object.entries(c.after)) assert.equal(where[key], value, `${c.name}: ${key}`);
    assert.deepEqual(await page.evaluate(() => window.__nav.shell.state.pendingNavigation), c.pending, c.name);
    if (c.after.view === "snippets") assert.equal(await page.getAttribute('.nav-item[data-view="snippets"]', "aria-current"), "page");
    await page.close();
  }
});

test("an account change with a transition locks at once and clears without reloading; without one it reloads", opts, async () => {
  const { page, calls, fire, settle } = await mainWindow();
  const loads = async () => (await calls("ui_state")).length;
  const before = await loads();
  const checks = (await calls("auth_state")).length;
  await fire("accountchange", { transition: true });
  await settle();
  assert.equal(await page.getAttribute("body", "data-auth-gate"), "locked");
  assert.equal(await page.evaluate(() => document.querySelector(".app-shell").inert), true);
  assert.equal(await loads(), before);
  assert.equal((await calls("auth_state")).length, checks);
  await fire("accountchange", { transition: false });
  await settle();
  assert.equal(await loads(), before + 1);
  await page.close();
});

test("a state load that meets an account change shows no error; any other failure shows it", opts, async () => {
  for (const c of [
    { id: "native.auth.accountChanged", toast: false },
    { id: "native.app.action_failed", toast: true },
  ]) {
    const { page, calls, settle } = await mainWindow({
      answers: { ui_state: new Function(`return (a, n) => n === 0 ? Promise.reject({ id: "${c.id}", values: {} }) : { settings: {}, settings_revision: 1, history: [] }`)() },
    });
    await settle();
    assert.ok((await calls("ui_state")).length >= 1, c.id);
    const text = (await page.textContent("#toast")) ?? "";
    assert.equal(/Unable to load local data right now\./.test(text), c.toast, `${c.id}: ${text}`);
    await page.close();
  }
});

test("a required update makes the shell inert for good, also when only the start-up query says so", opts, async () => {
  for (const viaEvent of [true, false]) {
    const answers = viaEvent ? {} : { forced_update_state: () => ({ blocked: true }) };
    const { page, fire, settle } = await mainWindow({ answers });
    if (viaEvent) await fire("parlino:client-upgrade-required", null);
    await settle();
    await page.evaluate(() => window.parlinoAuthGate.check());
    await settle();
    assert.equal(await page.evaluate(() => document.querySelector(".app-shell").inert), true, String(viaEvent));
    await page.close();
  }
});

test("a surface request is answered with voice_bar_surface_finished", opts, async () => {
  // The capsule's destinations, with the request id as the native side sends it (the payload itself).
  const cases = [
    ["parlino:navigate-voice-settings", { requestId: "r-1" }, "r-1", "voice"],
    ["parlino:navigate-voice-settings", "8d0c7f0e-1b2a-4c3d-9e8f-0a1b2c3d4e5f", "8d0c7f0e-1b2a-4c3d-9e8f-0a1b2c3d4e5f", "voice"],
    ["parlino:open-account", "5b7e9c1a-2d3f-4a5b-8c6d-7e8f9a0b1c2d", "5b7e9c1a-2d3f-4a5b-8c6d-7e8f9a0b1c2d", "account"],
  ];
  for (const [event, payload, requestId, tab] of cases) {
    const { page, calls, fire, settle } = await mainWindow({ answers: { voice_bar_surface_finished: () => null } });
    await fire(event, payload);
    await settle();
    assert.deepEqual((await calls("voice_bar_surface_finished")).map((c) => c.args), [{ requestId, opened: true }], event);
    assert.equal(await page.getAttribute("#modern-settings-panel", "data-preview-tab"), tab);
    assert.equal(await page.evaluate(() => document.body.classList.contains("settings-open")), true);
    await page.close();
  }
});

test("parlino:desktop-platform-status reads the platform status again", opts, async () => {
  const { page, calls, fire, settle } = await mainWindow();
  await settle();
  const before = (await calls("desktop_platform_status")).length;
  await fire("parlino:desktop-platform-status", { platform: "linux" });
  await settle();
  assert.equal((await calls("desktop_platform_status")).length, before + 1);
  await page.close();
});

// ---- sign-in gate

test("the gate's transitions", opts, async () => {
  const { page } = await openPage(browser, "/fixtures/gate.html");
  await page.waitForFunction(() => window.__gate);
  const rows = await page.evaluate(() => {
    const { transition, initialGateState } = window.__gate;
    const s0 = initialGateState();
    const local = { ...s0, status: "unlocked", localSessionAvailable: true };
    const unavailable = transition(s0, { type: "credential-unavailable", storage: { reason: "locked", retryable: true } });
    const pick = (s) => [s.status, s.authenticated, s.localSessionAvailable, s.message?.id ?? null, s.connectionMessage?.id ?? null];
    return [
      ["authenticated", pick(transition(s0, { type: "auth-state", answer: { authenticated: true } }))],
      ["offline with a local session", pick(transition(s0, { type: "auth-state", answer: { offline: true, local_session_available: true } }))],
      ["offline, session unknown, had one", pick(transition(local, { type: "auth-state", answer: { offline: true } }))],
      ["offline without a session", pick(transition(s0, { type: "auth-state", answer: { offline: true, local_session_available: false } }))],
      ["signed out", pick(transition(s0, { type: "auth-state", answer: { authenticated: false } }))],
      ["storage unavailable", pick(transition(s0, { type: "auth-state", answer: { credential_unavailable: true, credential_storage: { reason: "newer_session_format" } } }))],
      ["held while storage unavailable", pick(transition(unavailable, { type: "retry" }))],
      ["pending", pick(transition(s0, { type: "browser-login-pending" }))],
      ["completed", pick(transition(s0, { type: "browser-login-completed" }))],
      ["error", pick(transition(s0, { type: "browser-login-error" }))],
      ["cancelled", pick(transition(s0, { type: "browser-login-cancelled" }))],
      ["retrying without a session", pick(transition(s0, { type: "connection-retrying" }))],
      ["retrying with a session", pick(transition(local, { type: "connection-retrying" }))],
      ["account transition", pick(transition(local, { type: "account-transition" }))],
    ];
  });
  const expected = {
    authenticated: ["unlocked", true, true, null, null],
    "offline with a local session": ["unlocked", false, true, "authGateState.checkingYourSignInStatus", "authGateState.couldNotVerifyYourSignInStatusYouCan"],
    "offline, session unknown, had one": ["unlocked", false, true, "authGateState.checkingYourSignInStatus", "authGateState.couldNotVerifyYourSignInStatusYouCan"],
    "offline without a session": ["error", false, false, "authGateState.couldNotConnectPleaseTryAgain", null],
    "signed out": ["locked", false, false, "authGateState.signInToContinueUsingParlino", null],
    "storage unavailable": ["credential_unavailable", false, false, "native.update.required.body", null],
    "held while storage unavailable": ["credential_unavailable", false, false, "authGate.credentialStorageUnavailableReason", null],
    pending: ["pending", false, false, "authGateState.finishSigningInInYourBrowser", null],
    completed: ["completed_unverified", false, false, "authGateState.signedInConnectingToTheApp", null],
    error: ["error", false, false, "authGateState.browserSignInDidNotFinishPleaseTryAgain", null],
    cancelled: ["locked", false, false, "authGateState.signInCanceledSignInToContinue", null],
    "retrying without a session": ["reconnecting", false, false, "authGateState.connectionInterruptedRetryingAutomaticallyTheAppWillOpenWhen", null],
    "retrying with a session": ["unlocked", false, true, "authGateState.checkingYourSignInStatus", "authGateState.connectionInterruptedReconnectingAutomatically"],
    "account transition": ["locked", false, false, "authGateState.youReSignedOutSignInToContinue", null],
  };
  for (const [name, got] of rows) assert.deepEqual(got, expected[name], name);
  await page.close();
});

test("a failing check reconnects after 1000, 2000, 5000, 10000 and then every 30000 ms", opts, async () => {
  const { page, calls } = await mainWindow({ answers: { auth_state: () => Promise.reject({ id: "native.auth.networkError", values: {} }) } });
  // The gate's checks; the account area reads the state once more on its own.
  const count = async () => (await calls("auth_state")).filter((c) => "claimBrowserLoginEntry" in c.args).length;
  const seen = []; // the first check failed 1 ms before the clock was first moved
  for (const step of [998, 1, 1999, 1, 4999, 1, 9999, 1, 29999, 1, 30000]) {
    await page.clock.runFor(step);
    seen.push(await count());
  }
  assert.deepEqual(seen, [1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 7]);
  assert.equal(await page.getAttribute("#auth-gate", "data-state"), "restoring");
  await page.close();
});

test("an offline answer with a local session leaves the page usable with the connection message", opts, async () => {
  const { page } = await mainWindow({
    answers: { auth_state: () => ({ authenticated: false, offline: true, local_session_available: true, error: { id: "native.auth.securityUnavailable", values: {} } }) },
  });
  assert.equal(await page.getAttribute("body", "data-auth-gate"), "unlocked");
  assert.equal(await page.isHidden("#auth-gate"), true);
  assert.equal(await page.isVisible("#auth-connection-notice"), true);
  assert.match(await page.textContent("[data-auth-connection-message]"), /temporarily unavailable/);
  await page.close();
});

test("a completed browser sign-in holds the gate at least 500 ms and at most 3000 ms for the first data", opts, async () => {
  for (const c of [{ data: 100, unlocked: 500 }, { data: 5000, unlocked: 3000 }]) {
    const answers = {
      auth_state: (a, n) => (n === 0 ? { authenticated: false, local_session_available: false } : { authenticated: true, local_session_available: true }),
      ui_state: new Function(`return (a, n) => new Promise((r) => setTimeout(() => r({ settings: {}, settings_revision: 1, history: [] }), n === 0 ? 0 : ${c.data}))`)(),
      ui_account_statistics: () => ({}),
    };
    const { page, fire, settle } = await mainWindow({ answers });
    assert.equal(await page.getAttribute("body", "data-auth-gate"), "locked");
    await fire("parlino:browser-login-status", { status: "completed", new_user: false, account_revision: 2 });
    await settle();
    await page.clock.runFor(c.unlocked - 1);
    assert.equal(await page.getAttribute("#auth-gate", "data-state"), "restoring", String(c.data));
    assert.equal(await page.getAttribute("body", "data-auth-gate"), "locked");
    await page.clock.runFor(1);
    await settle();
    assert.equal(await page.getAttribute("body", "data-auth-gate"), "unlocked", String(c.data));
    await page.close();
  }
});

test("a rate-limited start counts the minutes down and gives the buttons back when it ends", opts, async () => {
  const { page, calls } = await mainWindow({
    answers: { auth_state: SIGNED_OUT, auth_open_browser_login: () => Promise.reject({ id: "native.auth.rateLimited", values: {}, status: 429, retryAfterSecs: 90 }) },
  });
  await page.click("[data-auth-gate-google]");
  await page.clock.runFor(0);
  assert.match(await page.textContent("[data-auth-gate-status]"), /about 2 minutes/);
  assert.equal(await page.isDisabled("[data-auth-gate-email]"), true);
  await page.clock.runFor(30000);
  assert.match(await page.textContent("[data-auth-gate-status]"), /about 1 minutes/);
  await page.evaluate(() => document.querySelector("[data-auth-gate-email]").click());
  assert.equal((await calls("auth_open_browser_login")).length, 1);
  await page.clock.runFor(60000);
  assert.equal(await page.isDisabled("[data-auth-gate-email]"), false);
  assert.match(await page.textContent("[data-auth-gate-status]"), /Too many requests/);
  assert.deepEqual((await calls("auth_open_browser_login"))[0].args, { provider: "google" });
  await page.close();
});

test("an answer that arrives after a newer check began is ignored", opts, async () => {
  const { page, settle } = await mainWindow({
    answers: { auth_state: (a, n) => new Promise((r) => setTimeout(() => r(n === 1 ? { authenticated: true, local_session_available: true } : { authenticated: false, local_session_available: false }), n === 1 ? 1000 : 0)) },
  });
  await page.clock.runFor(10);
  assert.equal(await page.getAttribute("body", "data-auth-gate"), "locked");
  await page.evaluate(() => {
    window.parlinoAuthGate.check(); // slow, would unlock
    window.parlinoAuthGate.lock();
    window.parlinoAuthGate.check(); // quick, locked
  });
  await page.clock.runFor(2000);
  await settle();
  assert.equal(await page.getAttribute("body", "data-auth-gate"), "locked");
  await page.close();
});

test("the gate keeps focus: Tab wraps, Escape and focus outside are refused", opts, async () => {
  const { page } = await mainWindow({ answers: { auth_state: SIGNED_OUT } });
  const focused = () => page.evaluate(() => document.activeElement?.getAttribute("data-auth-gate-email") !== null ? "email" : document.activeElement?.id || document.activeElement?.tagName);
  await page.focus("#auth-gate-language");
  await page.keyboard.press("Tab");
  assert.equal(await focused(), "email");
  await page.keyboard.press("Shift+Tab");
  assert.equal(await focused(), "auth-gate-language");
  const escaped = await page.evaluate(() => {
    const e = new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true });
    document.activeElement.dispatchEvent(e);
    return e.defaultPrevented;
  });
  assert.equal(escaped, true);
  await page.evaluate(() => document.getElementById("sidebar-settings-button").focus());
  assert.equal(await page.evaluate(() => document.getElementById("auth-gate").contains(document.activeElement)), true);
  await page.close();
});

test("one click on the gate's password button opens the password form, whatever method was used last", opts, async () => {
  for (const last of [null, "otp", "password"]) {
    const init = last ? `localStorage.setItem("parlino.auth.login-method", ${JSON.stringify(last)});` : "";
    const { page } = await mainWindow({ answers: { auth_state: SIGNED_OUT }, init: new Function(`(${reduceMotion.toString()})(); ${init}`) });
    await page.waitForSelector("[data-auth-gate-password]:not([disabled])");
    await page.click("[data-auth-gate-password]");
    await page.waitForSelector(".account-sign-in-dialog[open]");
    const shown = await page.evaluate(() => {
      const dialog = document.querySelector(".account-sign-in-dialog");
      const visible = (type) => !dialog.querySelector(`input[type="${type}"]`).closest("label").hidden;
      return { email: visible("email"), password: visible("password"), inGate: document.getElementById("auth-gate").contains(dialog) };
    });
    assert.deepEqual(shown, { email: true, password: true, inGate: true }, String(last));
    await page.close();
  }
});

// ---- settings panel

test("the settings button opens the last tab, except account and help; aliases resolve", opts, async () => {
  const cases = [
    { stored: null, button: "general" },
    { stored: "voice", button: "voice" },
    { stored: "account", button: "general" },
    { stored: "help", button: "general" },
    { stored: "bogus", button: "general" },
  ];
  for (const c of cases) {
    const { page } = await mainWindow({ storage: c.stored ? { "parlino.settings.last-section": c.stored } : {} });
    await page.click("#sidebar-settings-button");
    assert.equal(await page.getAttribute("#modern-settings-panel", "data-preview-tab"), c.button, String(c.stored));
    await page.close();
  }
  const { page } = await mainWindow();
  for (const [alias, tab] of [["account-details", "account"], ["feedback", "help"]]) {
    await page.evaluate((a) => window.dispatchEvent(new CustomEvent("parlino:preview-account-panel", { detail: { panel: a } })), alias);
    if (alias === "account-details") assert.equal(await page.getAttribute("#modern-settings-panel", "data-preview-tab"), tab);
  }
  assert.equal(await page.evaluate(() => localStorage.getItem("parlino.settings.last-section")), "account");
  await page.close();
});

test("Tab cycles inside the settings, Escape and Alt+ArrowLeft close them and focus returns", opts, async () => {
  for (const key of ["Escape", "Alt+ArrowLeft"]) {
    const { page } = await mainWindow();
    await page.focus("#sidebar-settings-button");
    await page.keyboard.press("Enter");
    await page.clock.runFor(200);
    const inside = () => page.evaluate(() => document.getElementById("modern-settings-panel").contains(document.activeElement));
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press("Tab");
      assert.equal(await inside(), true, `tab ${i}`);
    }
    await page.keyboard.press(key);
    await page.clock.runFor(200);
    assert.equal(await page.evaluate(() => document.body.classList.contains("settings-open")), false, key);
    assert.equal(await page.evaluate(() => document.activeElement?.id), "sidebar-settings-button", key);
    await page.close();
  }
});

test("reopening while the panel closes replays the opening and keeps it open", opts, async () => {
  const { page } = await openPage(browser, "/fixtures/settings.html", { answers: base, clock: true, init: reduceMotion });
  await page.waitForFunction(() => window.__panel);
  await page.evaluate(() => window.__panel.openSettings("voice"));
  await page.clock.runFor(200);
  const result = await page.evaluate(() => {
    const closing = window.__panel.closeSettings();
    window.__panel.openSettings("help");
    return closing;
  });
  await page.clock.runFor(300);
  assert.equal(result, false); // the close was superseded
  assert.equal(await page.isVisible("#modern-settings-overlay"), true);
  assert.equal(await page.getAttribute("#modern-settings-panel", "data-preview-tab"), "help");
  assert.equal(await page.evaluate(() => document.getElementById("modern-settings-overlay").inert), false);
  await page.close();
});

test("a row's save shows no text under 250 ms, the saving text after it, and the failure when the writer names the row", opts, async () => {
  const answers = {
    ...base,
    ui_update_settings: (a, n) =>
      new Promise((resolve, reject) =>
        setTimeout(() => (n === 2 ? reject({ id: "native.app.action_failed", values: {} }) : resolve({ persisted: true, applied: true, settings: a.payload, settings_revision: n + 1 })), n === 0 ? 200 : 300),
      ),
  };
  const { page } = await openPage(browser, "/fixtures/settings.html", { answers, clock: true, init: reduceMotion });
  await page.waitForFunction(() => window.__panel);
  const status = () => page.evaluate(() => document.querySelector(".modern-setting-save-status")?.textContent ?? null);
  await page.evaluate(() => void window.__save(true));
  await page.clock.runFor(199);
  assert.equal(await status(), "");
  await page.clock.runFor(1);
  assert.equal(await status(), null);
  await page.evaluate(() => void window.__save(false));
  await page.clock.runFor(249);
  assert.equal(await status(), "");
  await page.clock.runFor(1);
  assert.equal(await status(), "Saving…");
  await page.clock.runFor(50);
  assert.equal(await status(), null);
  await page.evaluate(() => void window.__save(true));
  await page.clock.runFor(300);
  assert.equal(await status(), "Settings could not be saved.");
  assert.equal(await page.getAttribute("#modern-recording-sounds-toggle", "aria-busy"), null);
  await page.close();
});

test("the settings window applies only newer open requests", opts, async () => {
  const answers = {
    ...base,
    macos_settings_ready: () => ({ section: "voice", revision: 5 }),
    macos_settings_present: () => null,
  };
  const { page } = await openPage(browser, "/index.html?settingsWindow=1", { answers, label: "settings", platform: "macos", clock: true, init: reduceMotion });
  await page.waitForFunction(() => window.__test.calls.some((c) => c.command === "macos_settings_present"));
  assert.equal(await page.getAttribute("#modern-settings-panel", "data-preview-tab"), "voice");
  const fire = (p) => page.evaluate((payload) => window.__test.fire("parlino:settings-window-open", payload, "settings"), p);
  await fire({ section: "help", revision: 4 });
  await page.clock.runFor(300);
  assert.equal(await page.getAttribute("#modern-settings-panel", "data-preview-tab"), "voice");
  await fire({ section: "help", revision: 6 });
  await page.clock.runFor(300);
  assert.equal(await page.getAttribute("#modern-settings-panel", "data-preview-tab"), "help");
  await page.close();
});

test("the branding's addresses reach the gate's legal line and the help links, which open in the browser", opts, async () => {
  const brand = {
    display_name: "Parlino",
    product_id: "parlino",
    terms_url: "https://legal.example/terms",
    privacy_url: "https://legal.example/privacy",
    help_url: "https://help.example/guide",
    release_notes_url: "http://help.example/releases",
  };
  // The first snapshot carries the brand after 100 ms, later ones none.
  const state = new Function(`return (a, n) => new Promise((r) => setTimeout(() => r({ settings: {}, settings_revision: 1, history: [],
    brand: n === 0 ? ${JSON.stringify(brand)} : undefined }), 100))`)();
  const zh = { preference: "zh-CN", resolvedLocale: "zh-CN", revision: 1 };
  const { page, calls } = await mainWindow({
    answers: { auth_state: SIGNED_OUT, ui_state: state, assistant_open_source: () => null, ui_language_state: new Function(`return () => (${JSON.stringify(zh)})`)() },
    language: zh,
  });
  const visible = (sel) => page.evaluate((s) => !document.querySelector(s).closest("[hidden]"), sel);
  assert.equal(await visible(".auth-gate-legal"), false, "no address before the state arrives");
  await page.clock.runFor(100);
  await page.waitForFunction(() => !document.querySelector(".auth-gate-legal").hidden);
  assert.equal(await page.getAttribute('[data-brand-link="terms_url"]', "href"), brand.terms_url);
  assert.equal(await page.getAttribute('[data-brand-link="privacy_url"]', "href"), brand.privacy_url);
  // Help links take the Chinese path prefix; a plain-http address is never shown.
  assert.equal(await page.getAttribute('[data-brand-link="help_url"]', "href"), "https://help.example/zh/guide");
  assert.equal(await page.evaluate(() => document.querySelector('[data-brand-link="release_notes_url"]').hidden), true);
  // A later snapshot without a brand keeps the addresses.
  await page.clock.runFor(5100);
  assert.equal(await page.getAttribute('[data-brand-link="terms_url"]', "href"), brand.terms_url);
  await page.click('[data-brand-link="terms_url"]');
  assert.deepEqual((await calls("assistant_open_source")).map((c) => c.args), [{ url: brand.terms_url }]);
  assert.equal(new URL(page.url()).pathname, "/index.html", "the page itself does not navigate");
  await page.close();
});

test("a link whose opener fails shows the catalogue's error text", opts, async () => {
  const brand = { terms_url: "https://legal.example/terms", privacy_url: "https://legal.example/privacy" };
  const { page, calls, settle } = await mainWindow({
    answers: {
      auth_state: SIGNED_OUT,
      ui_state: new Function(`return () => ({ settings: {}, settings_revision: 1, history: [], brand: ${JSON.stringify(brand)} })`)(),
      assistant_open_source: () => Promise.reject({ id: "native.assistant.action_failed", values: {} }),
    },
  });
  await page.waitForFunction(() => !document.querySelector(".auth-gate-legal").hidden);
  await page.click('[data-brand-link="privacy_url"]');
  await settle();
  assert.deepEqual((await calls("assistant_open_source")).map((c) => c.args), [{ url: brand.privacy_url }]);
  assert.match(await page.textContent("#toast"), /Could not open the website\. Please try again\./);
  await page.close();
});

test("the onboarding interface lists the shell's microphones and keeps the list when listing fails", opts, async () => {
  const { page, calls } = await mainWindow({
    answers: {
      audio_input_devices: () => (window.__devicesFail ? Promise.reject({ id: "native.app.action_failed", values: {} }) : ["Built-in", "USB Mic"]),
      ui_state: () => ({ settings: { voice_hotkey: "Right Option", assistant_hotkey: "Right Command" }, settings_revision: 1, history: [] }),
    },
  });
  await page.evaluate(() => {
    window.__seen = [];
    addEventListener("parlino:onboarding-settings", (e) => window.__seen.push([e.detail.devices_loading, e.detail.devices.length, e.detail.devices_error?.id ?? null]));
  });
  const before = (await calls("audio_input_devices")).length;  // the settings' microphone list may read them too
  await page.evaluate(() => window.parlinoOnboardingSettings.refreshDevices());
  let got = await page.evaluate(() => window.parlinoOnboardingSettings.getState());
  assert.deepEqual([got.devices, got.devices_loading, got.devices_error], [["Built-in", "USB Mic"], false, null]);
  assert.deepEqual([got.voice_hotkey, got.assistant_hotkey, got.translation_hotkey], ["Right Option", "Right Command", null]);
  await page.evaluate(() => { window.__devicesFail = true; });
  await page.evaluate(() => window.parlinoOnboardingSettings.refreshDevices());
  got = await page.evaluate(() => window.parlinoOnboardingSettings.getState());
  assert.deepEqual([got.devices, got.devices_error?.id], [["Built-in", "USB Mic"], "native.app.action_failed"]);
  assert.deepEqual(await page.evaluate(() => window.__seen), [[true, 0, null], [false, 2, null], [true, 2, null], [false, 2, "native.app.action_failed"]]);
  assert.equal((await calls("audio_input_devices")).length - before, 2);
  await page.close();
});

// ---- what a person meets first in the window

test("the About tab shows the version, the build and the update check row", opts, async () => {
  const { page } = await mainWindow({
    answers: { ui_state: () => ({ settings: {}, settings_revision: 1, history: [], app_version: "0.1.20", build_id: "4c2ac16e.812" }) },
  });
  await page.click("#sidebar-settings-button");
  await page.click('[data-preview-settings-tab="about"]');
  await page.clock.runFor(300);
  const about = '.modern-settings-page[data-modern-settings-panel="about"]';
  assert.equal(await page.isVisible(`${about} [data-app-version]`), true);
  assert.equal(await page.textContent(`${about} [data-app-version]`), "Current version: 0.1.20");
  assert.equal(await page.isVisible(`${about} [data-app-build]`), true);
  assert.equal(await page.textContent(`${about} [data-app-build]`), "Build number: 4c2ac16e.812");
  assert.equal(await page.isVisible(`${about} [data-update-check-row]`), true);
  assert.equal(await page.textContent("#modern-settings-title"), "About");
  await page.close();
});

test("the settings title follows the tab through a window focus and a language change", opts, async () => {
  const { page, fire, settle } = await mainWindow();
  await page.click("#sidebar-settings-button");
  await page.click('[data-preview-settings-tab="about"]');
  await page.clock.runFor(300);
  assert.equal(await page.textContent("#modern-settings-title"), "About");
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await settle();
  assert.equal(await page.textContent("#modern-settings-title"), "About", "after a window focus");
  await fire("parlino:language-changed", { preference: "de-DE", resolvedLocale: "de-DE", revision: 5 });
  await settle();
  assert.equal(await page.textContent("#modern-settings-title"), "Über", "in the new language");
  await page.click('[data-preview-settings-tab="general"]');
  await page.clock.runFor(300);
  assert.equal(await page.textContent("#modern-settings-title"), "Tastenkürzel");
  await page.close();
});

test("the appearance and language rows say Saving… after 250 ms and keep their failure text", opts, async () => {
  const slow = (a, n) =>
    new Promise((resolve, reject) =>
      setTimeout(() => (n % 2 === 1 ? reject({ id: "native.app.action_failed", values: {} }) : resolve({ persisted: true, applied: true, settings: a.payload, settings_revision: n + 2 })), 300),
    );
  const rows = [
    { name: "appearance", act: () => document.querySelector('.settings-segmented button[data-value="dark"]').click(), control: "#modern-appearance", failure: "Appearance could not be saved. Try again." },
    {
      name: "language",
      act: () => {
        const s = document.getElementById("modern-interface-language");
        s.value = "de-DE";
        s.dispatchEvent(new Event("change"));
      },
      control: "#modern-interface-language",
      failure: "Language could not be saved. Please try again.",
    },
  ];
  for (const row of rows) {
    const { page, settle } = await mainWindow({ answers: { ui_update_settings: slow } });
    await page.click("#sidebar-settings-button");
    await page.click('[data-preview-settings-tab="appearance"]');
    await page.clock.runFor(300);
    const status = () => page.evaluate((c) => document.querySelector(c).closest(".settings-row").querySelector(".modern-setting-save-status")?.textContent ?? null, row.control);
    await page.evaluate(row.act);
    await page.clock.runFor(249);
    assert.equal(await status(), "", row.name);
    await page.clock.runFor(1);
    assert.equal(await status(), "Saving…", row.name);
    await page.clock.runFor(60);
    await settle();
    assert.equal(await status(), null, `${row.name}: saved`);
    await page.evaluate(row.act); // the language select went back to "system" and the theme to light
    await page.clock.runFor(310);
    await settle();
    assert.equal(await status(), row.failure, `${row.name}: failed`);
    await page.close();
  }
});

test("\"home\" and \"history\" from the settings close the panel and show the view", opts, async () => {
  for (const [action, view] of [["home", "dashboard-home"], ["history", "history-demo"]]) {
    const { page, fire, settle } = await mainWindow();
    await page.evaluate(() => document.querySelector('.nav-item[data-view="snippets"]').click());
    await page.clock.runFor(300);
    await page.click("#sidebar-settings-button");
    await page.clock.runFor(300);
    await fire("parlino:settings-main-action", { action });
    await settle();
    await page.clock.runFor(400);
    await settle();
    assert.equal(await page.evaluate(() => document.body.classList.contains("settings-open")), false, action);
    assert.equal(await page.getAttribute("body", "data-view"), view, action);
    await page.close();
  }
});

test("the logo is the mark in the text colour and the window controls carry their labels", opts, async () => {
  for (const scheme of ["light", "dark"]) {
    const theme = new Function(`return () => ({ preference: "${scheme}", resolved: "${scheme}", palette: "neutral" })`)();
    const { page } = await mainWindow({ answers: { ui_theme_state: theme } });
    await page.waitForFunction((s) => document.documentElement.getAttribute("data-theme") === s, scheme);
    const logo = await page.evaluate(() => {
      const mark = document.querySelector(".sidebar-brand .brand-mark");
      const ink = getComputedStyle(document.getElementById("sidebar-brand-name")).color;
      return { tag: mark?.localName, fill: mark && getComputedStyle(mark.querySelector("path")).fill, ink, images: document.querySelectorAll(".sidebar-brand img, .auth-gate-card img").length };
    });
    assert.deepEqual(logo, { tag: "svg", fill: logo.ink, ink: logo.ink, images: 0 }, scheme);
    await page.close();
  }
  const { page } = await mainWindow();
  const groups = await page.evaluate(() =>
    [...document.querySelectorAll("[data-window-controls]")].map((g) => [g.getAttribute("role"), g.getAttribute("aria-label"), ...[...g.querySelectorAll("button")].map((b) => b.getAttribute("aria-label"))]),
  );
  assert.deepEqual(groups, [
    ["group", "Window controls", "Minimize", "Maximize or restore window", "Close"],
    ["group", "Window controls", "Minimize", "Maximize or restore window", "Close"],
  ]);
  await page.close();
});

test("a quit freezes the page, flushes, acknowledges and stays frozen until its cancellation", opts, async () => {
  const { page, calls, fire, settle } = await mainWindow({ answers: { macos_quit_ack: () => null, ui_state: () => ({ settings: {}, settings_revision: 1, settings_applied: true, history: [] }) } });
  const inert = () => page.evaluate(() => document.body.inert);
  // Ignored: a number, an empty id.
  for (const requestId of [7, ""]) await fire("parlino:prepare-quit", { requestId });
  await settle();
  assert.deepEqual(await calls("macos_quit_ack"), []);
  assert.equal(await inert(), false);

  await fire("parlino:prepare-quit", { requestId: "3" });
  await settle();
  assert.equal(await inert(), true);
  assert.deepEqual((await calls("macos_quit_ack")).map((c) => c.args), [{ requestId: "3", saved: true }]);
  // While pending: another request is ignored and a click does nothing.
  await fire("parlino:prepare-quit", { requestId: "4" });
  const clicked = await page.evaluate(() => {
    let reached = false;
    const b = document.createElement("button");
    b.addEventListener("click", () => (reached = true));
    document.body.append(b);
    b.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }));
    b.remove();
    return reached;
  });
  assert.equal(clicked, false);
  await settle();
  assert.equal((await calls("macos_quit_ack")).length, 1);

  await fire("parlino:quit-cancelled", { requestId: "3" });
  assert.equal(await inert(), false);
  // A cancelled id is never acted on again; a new one is.
  await fire("parlino:prepare-quit", { requestId: "3" });
  await settle();
  assert.equal((await calls("macos_quit_ack")).length, 1);
  await fire("parlino:prepare-quit", { requestId: "5" });
  await settle();
  assert.deepEqual((await calls("macos_quit_ack")).map((c) => c.args.requestId), ["3", "5"]);
  await page.close();
});

test("the help tab's feedback guide explains the flag and goes to History", opts, async () => {
  const { page, settle } = await mainWindow();
  await page.click("#sidebar-help-button");
  await settle();
  assert.equal(await page.getAttribute("#modern-settings-panel", "data-preview-tab"), "help");
  assert.equal(await page.textContent("#settings-feedback-guide h3"), "Report a problem with a dictation");
  assert.match(await page.textContent("#settings-feedback-guide .feedback-guide-intro"), /select its flag/);
  assert.equal(await page.getAttribute("#settings-feedback-guide [role=img]", "aria-label"), "A History record with its feedback flag");
  assert.notEqual(await page.$("#settings-feedback-guide .feedback-guide-flag svg"), null, "the flag is drawn");
  await page.click("#settings-feedback-guide .feedback-guide-history");
  await settle();
  assert.equal(await page.evaluate(() => document.body.classList.contains("settings-open")), false);
  assert.equal(await page.getAttribute("body", "data-view"), "history-demo");
  await page.close();
});
