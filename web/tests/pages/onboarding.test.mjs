// The onboarding course and the permission page in headless Chromium, with the stand-in shell
// mirroring the onboarding and permission commands. Timers run on the page clock.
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

function reduceMotion() {
  const real = window.matchMedia.bind(window);
  window.matchMedia = (q) => (q.includes("prefers-reduced-motion") ? { ...real(q), matches: true, media: q, addEventListener() {}, removeEventListener() {} } : real(q));
  Document.prototype.hasFocus = () => window.__unfocused !== true;
}

// The stand-in's onboarding state: the saved step is `window.__savedStep` (20 unless a test sets it).
const stateSource = `(args) => (args?.finish && (window.__finished = args.finish), { account_id: "acct-1", account_revision: 2, step: args?.step ?? (window.__savedStep === undefined ? 20 : window.__savedStep), status: window.__finished ?? "in_progress", should_show: !window.__finished, active: false, practice: null, voice_succeeded: false, translation_succeeded: false, assistant_succeeded: false, settings: { microphone_device: "", voice_hotkey: "AltRight", assistant_hotkey: "AltRight+Space", translation_hotkey: "ShiftRight" } })`;
const practiceSource = `(args, n) => ({ run_id: "run-" + n, account_revision: 2, phase: args.phase, kind: args.kind, view: args.view ?? "", status: "idle", task_id: null, text: "", answer: "", voice_recognized: false, shortcut_hit: false, shortcut_down: false, shortcut_held_keys: [], error_descriptor: null })`;

const base = {
  ui_language_state: () => ({ preference: "system", resolvedLocale: "en-US", revision: 0 }),
  ui_theme_state: () => ({ preference: "light", resolved: "light", palette: "neutral" }),
  set_main_decorations: () => null,
  ui_state: () => ({ settings: { target_language: "es" }, settings_revision: 1, settings_applied: true, history: [] }),
  auth_state: () => ({ authenticated: true, local_session_available: true, user: { email: "ada@example.com" } }),
  desktop_platform_status: () => ({ platform: "linux", microphone_authorization: "authorized", permissions: {} }),
  onboarding_permissions_state: () => ({ done: false }),
  onboarding_permissions_complete: () => ({ done: true }),
  onboarding_state: stateSource,
  onboarding_progress: stateSource,
  onboarding_open: practiceSource,
  onboarding_close: () => null,
  onboarding_action: stateSource,
  assistant_acknowledge_privacy: () => null,
  audio_input_devices: () => ["Desk microphone"],
  microphone_test_start: () => ({ active: true, level: 0, error: null }),
  microphone_test_status: () => ({ active: true, level: 0.5, error: null }),
  microphone_test_stop: () => ({ active: false, level: 0, error: null }),
};

async function mainWindow({ answers = {}, savedStep } = {}) {
  const { page, logs } = await openPage(browser, "/index.html", { answers: { ...base, ...answers }, clock: true, init: reduceMotion });
  if (savedStep !== undefined) await page.evaluate((s) => (window.__savedStep = s), savedStep);
  const calls = (command) => page.evaluate((c) => window.__test.calls.filter((x) => x.command === c).map((x) => x.args), command);
  const fire = (event, payload) => page.evaluate(([e, p]) => window.__test.fire(e, p, "main"), [event, payload]);
  const settle = async () => {
    for (let i = 0; i < 6; i++) {
      await page.clock.runFor(0);
      await page.evaluate(() => 0);
    }
  };
  await page.waitForFunction(() => window.parlinoAuthGate !== undefined && window.parlinoOnboarding !== undefined);
  await page.clock.runFor(1);
  await settle();
  const course = () =>
    page.evaluate(() => {
      const host = document.getElementById("onboarding-host");
      const step = host.querySelector("[data-course-step]");
      return {
        open: !host.hidden,
        view: step?.getAttribute("data-view") ?? null,
        counter: host.querySelector("[data-course-counter]")?.textContent ?? null,
        status: host.querySelector("[data-course-status]")?.hidden === false ? host.querySelector("[data-course-status]").textContent : null,
        bodyClass: document.body.classList.contains("onboarding-open"),
      };
    });
  const resume = () => page.$eval("[data-onboarding-resume]", (s) => !s.hidden);
  return { page, logs, calls, fire, settle, course, resume };
}

// Answers that wait until the test lets them go, in call order.
const held = (value) => `(args, n) => new Promise((resolve) => (window.__held ??= []).push(() => resolve((${value})(args, n))))`;
const release = (page) => page.evaluate(() => window.__held.shift()());

test("the resume button opens the saved step clamped to the course; finishing keeps it hidden", opts, async () => {
  const { page, calls, settle, course, resume } = await mainWindow();
  assert.equal(await resume(), true, "a guide in progress offers the resume section");
  const statusReads = (await calls("desktop_platform_status")).length;
  const completions = (await calls("onboarding_permissions_complete")).length;
  await page.click("[data-onboarding-resume] button");
  await settle();
  assert.equal((await calls("desktop_platform_status")).length, statusReads + 1, "the permission page had its chance first");
  assert.equal((await calls("onboarding_permissions_complete")).length, completions + 1, "and found nothing missing");
  const [opened] = await calls("onboarding_open");
  assert.deepEqual(opened, { phase: "complete", kind: "dictation", view: "finish", targetLanguage: null, requiresSelection: false });
  assert.deepEqual(await course(), { open: true, view: "finish", counter: "Step 14 of 14", status: null, bodyClass: true });
  assert.equal(await page.$eval(".app-shell", (s) => s.inert), true, "the shell is inert behind the course");
  assert.deepEqual((await calls("onboarding_progress")).at(-1), { step: 13, finish: null, runId: "run-0" });
  await page.click('[data-onboarding-action="finish"]');
  await settle();
  assert.deepEqual((await calls("onboarding_progress")).at(-1), { step: 13, finish: "completed", runId: "run-0" });
  assert.equal((await course()).open, false);
  assert.deepEqual((await calls("onboarding_close")).at(-1), { runId: "run-0" });
  assert.equal(await resume(), false, "the finished guide's copy says should_show false");
  await page.close();
});

test("a missing saved step opens the microphone step; two quick presses of next open one step", opts, async () => {
  const { page, calls, settle, course } = await mainWindow({ savedStep: null });
  await page.evaluate(() => void window.parlinoOnboarding.open());
  await settle();
  assert.equal((await course()).view, "microphone");
  await page.evaluate(() => {
    window.__test.calls.length = 0;
    const next = document.querySelector('[data-onboarding-action="next"]');
    next.click();
    next.click();
  });
  await settle();
  assert.equal((await calls("assistant_acknowledge_privacy")).length, 1, "the microphone step's next acknowledges the privacy note once");
  assert.equal((await calls("onboarding_open")).length, 1, "the second press was refused while the first ran");
  assert.deepEqual(await calls("onboarding_action"), [{ runId: "run-0", action: "cancel", text: null }]);
  const now = await course();
  assert.equal(now.view, "intro");
  assert.equal(now.counter, "Step 2 of 14");
  await page.close();
});

test("a navigation that ends while onboarding_open runs closes the run it returns", opts, async () => {
  const { page, calls, fire, settle, course } = await mainWindow({ answers: { onboarding_open: held(practiceSource) } });
  await page.evaluate(() => void window.parlinoOnboarding.openFirstStep());
  await settle();
  assert.equal((await course()).open, true, "the first step shows before its run is ready");
  await page.evaluate(() => window.dispatchEvent(new Event("parlino:onboarding-auth-lost")));
  await settle();
  assert.equal((await course()).open, false);
  await release(page);
  await settle();
  assert.deepEqual((await calls("onboarding_close")).at(-1), { runId: "run-0" }, "the late run is closed again");
  assert.equal((await course()).open, false, "and the course stays closed");
  await fire("parlino:onboarding-practice", { run_id: "run-0", status: "failed" });
  await settle();
  assert.equal((await course()).open, false);
  await page.close();
});

test("the microphone test polls its level into sixteen bars and stops after 60 s", opts, async () => {
  const { page, calls, settle } = await mainWindow();
  await page.evaluate(() => void window.parlinoOnboarding.openFirstStep());
  await settle();
  assert.equal((await calls("microphone_test_start")).length, 1);
  await page.clock.runFor(120);
  await settle();
  const meter = await page.$$eval(".course-meter-bar", (bars) => bars.map((b) => b.classList.contains("is-active")));
  assert.equal(meter.length, 16);
  assert.equal(meter.filter(Boolean).length, 8, "level 0.5 lights bars 0..7");
  assert.equal(await page.textContent("[data-course-meter-status]"), "Sound detected. Your microphone works.");
  await page.clock.runFor(59000);
  await settle();
  assert.equal((await calls("microphone_test_stop")).length, 0);
  await page.clock.runFor(1000);
  await settle();
  assert.equal((await calls("microphone_test_stop")).length, 1, "stopped at the 60 s limit");
  const polls = (await calls("microphone_test_status")).length;
  await page.clock.runFor(1000);
  await settle();
  assert.equal((await calls("microphone_test_status")).length, polls, "no poll after the stop");
  await page.close();
});

test("practice results: an older run is ignored, a completed dictation is confirmed once per task", opts, async () => {
  const { page, calls, fire, settle, course } = await mainWindow({ savedStep: 4 });
  await page.evaluate(() => void window.parlinoOnboarding.open());
  await settle();
  assert.equal((await course()).view, "dictation");
  // A press starts the recording hands-free; the next one ends it.
  assert.equal(await page.textContent("#onboarding-title"), "Press the shortcut, read the example aloud, then press it again");
  const progress = async () => (await calls("onboarding_progress")).filter((a) => a.resultTaskId);
  const result = { status: "completed", task_id: "task-1", text: "Shopping list: apples.", voice_recognized: true };
  await fire("parlino:onboarding-practice", { ...result, run_id: "run-old" });
  await settle();
  assert.deepEqual(await progress(), [], "a result of another run changes nothing");
  await fire("parlino:onboarding-practice", { ...result, run_id: "run-0" });
  await fire("parlino:onboarding-practice", { ...result, run_id: "run-0" });
  await settle();
  assert.deepEqual(await progress(), [{ step: 4, finish: null, runId: "run-0", resultTaskId: "task-1" }]);
  assert.equal(await page.textContent("[data-course-result-text]"), "Shopping list: apples.");
  await fire("parlino:onboarding-practice", { run_id: "run-0", status: "completed", task_id: "task-2", text: "  ", voice_recognized: true });
  await fire("parlino:onboarding-practice", { run_id: "run-0", status: "failed", task_id: "task-3", error_descriptor: null });
  await settle();
  assert.equal((await progress()).length, 1, "a blank result is not confirmed");
  assert.equal((await course()).status, "That did not work. Try again.");
  await fire("parlino:onboarding-practice", { run_id: "run-0", status: "cancelled" });
  await settle();
  assert.equal((await course()).status, "Practice paused. Come back to this window to continue.");
  await page.close();
});

test("a skipped assistant return closes the course; a completed one opens the selection step", opts, async () => {
  const { page, calls, fire, settle, course } = await mainWindow({ savedStep: 11 });
  await page.evaluate(() => void window.parlinoOnboarding.open());
  await settle();
  assert.equal((await course()).view, "assistant");
  await fire("parlino:onboarding-assistant-return", { run_id: "run-0", completed: true, skipped: false });
  await settle();
  const args = (await calls("onboarding_open")).at(-1);
  assert.deepEqual(args, { phase: "practice", kind: "assistant", view: "assistant", targetLanguage: null, requiresSelection: true });
  assert.equal(await page.$eval("#onboarding-selection", (a) => a.readOnly), true);
  // A selection request is answered with the selected text.
  await page.evaluate(() => {
    const area = document.getElementById("onboarding-selection");
    area.focus();
    area.setSelectionRange(0, 8);
    area.dispatchEvent(new Event("select", { bubbles: true }));
  });
  await fire("parlino:onboarding-selection-request", { run_id: "run-1", request_id: "5f0c9e8e-3c1b-4a57-9d2e-2f1f0b8c4a11" });
  await settle();
  assert.deepEqual((await calls("onboarding_action")).at(-1), {
    runId: "run-1", action: "confirm_selection", requestId: "5f0c9e8e-3c1b-4a57-9d2e-2f1f0b8c4a11", text: "Our team",
  });
  assert.equal((await course()).status, "Text selected. Now press the shortcut, ask, and press it again.");
  await fire("parlino:onboarding-assistant-return", { run_id: "run-1", completed: false, skipped: true });
  await settle();
  assert.equal((await course()).open, false);
  assert.deepEqual((await calls("onboarding_close")).at(-1), { runId: "run-1" });
  await page.close();
});

test("skipping on an assistant practice goes through the service's assistant skip; a refused skip keeps the course", opts, async () => {
  // The service closes the run and sends the return event before it answers.
  const skipSource = `(args, n) => n === 0
    ? Promise.reject({ id: "onboarding.stalePractice", values: {} })
    : (window.__test.fire("parlino:onboarding-assistant-return", { run_id: args.practiceRunId, completed: false, skipped: true }, "main"), null)`;
  const { page, calls, settle, course } = await mainWindow({ savedStep: 11, answers: { onboarding_assistant_skip: skipSource } });
  await page.evaluate(() => void window.parlinoOnboarding.open());
  await settle();
  assert.equal((await course()).view, "assistant");
  await page.click('#onboarding-host [data-onboarding-action="skip"]');
  await settle();
  assert.deepEqual(await calls("onboarding_assistant_skip"), [{ practiceRunId: "run-0" }]);
  assert.equal((await course()).open, true, "a refused skip leaves the course on its step");
  assert.equal((await course()).status, "This practice has ended. Start again.");
  await page.click('#onboarding-host [data-onboarding-action="skip"]');
  await settle();
  assert.equal((await calls("onboarding_assistant_skip")).length, 2);
  assert.equal((await course()).open, false);
  assert.deepEqual((await calls("onboarding_progress")).filter((a) => a.finish), [], "the skip is the service's, not a finish");
  // On a step without an assistant practice, skipping finishes the guide as skipped.
  await page.evaluate(() => ((window.__savedStep = 4), void window.parlinoOnboarding.open()));
  await settle();
  await page.click('#onboarding-host [data-onboarding-action="skip"]');
  await settle();
  assert.deepEqual((await calls("onboarding_progress")).filter((a) => a.finish).map((a) => a.finish), ["skipped"]);
  assert.equal((await calls("onboarding_assistant_skip")).length, 2);
  await page.close();
});

test("a translation practice without a translation shortcut says so; the settings' guide entries replay from step 0", opts, async () => {
  const noShortcut = stateSource.replace('translation_hotkey: "ShiftRight"', 'translation_hotkey: ""');
  const { page, calls, settle, course } = await mainWindow({
    answers: { onboarding_state: noShortcut, onboarding_progress: noShortcut, ui_state: () => ({ settings: { target_language: "es", translation_hotkey: "" }, settings_revision: 1, history: [] }) },
    savedStep: 8,
  });
  await page.evaluate(() => void window.parlinoOnboarding.open());
  await settle();
  assert.deepEqual((await calls("onboarding_open")).at(-1), { phase: "practice", kind: "translation", view: "dictation", targetLanguage: "es", requiresSelection: false });
  assert.equal((await course()).status, "Set a translation shortcut to try this practice.");
  await page.evaluate(() => document.querySelector('[data-onboarding-action="skip"]').click());
  await settle();
  assert.equal((await course()).open, false);
  for (const [tab, selector] of [["general", "#onboarding-reopen"], ["help", "[data-open-guide]"]]) {
    await page.click("#sidebar-settings-button");
    await settle();
    await page.click(`[data-preview-settings-tab="${tab}"]`);
    await settle();
    // Settings' own permissions tab reads the status; the replay itself must not.
    const before = (await calls("desktop_platform_status")).length;
    await page.click(selector);
    await settle();
    assert.equal((await course()).view, "microphone", `${tab}: the replay opens step 0`);
    assert.equal((await calls("desktop_platform_status")).length, before, `${tab}: a replay does not ask the permission page`);
    await page.evaluate(() => document.querySelector('[data-onboarding-action="skip"]').click());
    await settle();
  }
  await page.close();
});

test("a new account's first run: nothing missing completes the permission step and opens step 0", opts, async () => {
  const { page, calls, settle, course } = await mainWindow({
    answers: {
      auth_state: (args, n) => ({ authenticated: true, local_session_available: true, new_user: n === 0, account_revision: 2, user: { email: "ada@example.com" } }),
    },
  });
  await settle();
  assert.deepEqual(await calls("onboarding_permissions_complete"), [{}]);
  assert.deepEqual((await calls("onboarding_open"))[0], { phase: "prepare", kind: "dictation", view: "microphone", targetLanguage: null, requiresSelection: false });
  assert.equal((await course()).open, true);
  assert.ok((await calls("auth_state")).some((a) => a.consumeBrowserLoginEntry === 2), "the gate checks again with the revision");
  await page.close();
});

// ---- the permission page

const macStatus = (accessibility, microphone = "authorized") => ({
  platform: "macos",
  microphone_authorization: microphone,
  permissions: { accessibility: { supported: true, authorized: accessibility }, input_monitoring: { supported: false, authorized: null }, event_posting: { supported: false, authorized: null } },
});
// The status the stand-in reports comes from `window.__status`, which a test changes.
const statusFromPage = `() => window.__status ?? { platform: "linux", microphone_authorization: "authorized" }`;
const permPage = async (status, answers = {}) => {
  const opened = await mainWindow({
    answers: { desktop_platform_status: statusFromPage, desktop_open_onboarding_permission: () => null, ...answers },
  });
  await opened.page.evaluate((s) => (window.__status = s), status);
  const cards = () =>
    opened.page.$$eval("[data-perm-kind]", (els) =>
      els.map((e) => ({ kind: e.getAttribute("data-perm-kind"), state: e.getAttribute("data-state"), focus: e.classList.contains("is-focus") })),
    );
  const continueEnabled = () => opened.page.$eval("[data-perm-continue]", (b) => !b.disabled);
  return { ...opened, cards, continueEnabled };
};

test("the pure helpers: required kinds, card states, not_required counts as granted", opts, async () => {
  const { page } = await permPage(macStatus(false));
  const out = await page.evaluate(() => {
    const p = window.parlinoPermOnboarding;
    const mic = (m) => ({ platform: "windows", microphone_authorization: m });
    return {
      kinds: [p.requiredPermissionKinds({ platform: "macos" }), p.requiredPermissionKinds({ platform: "windows" }), p.requiredPermissionKinds({})],
      states: ["authorized", "not_determined", "denied", "restricted", "unavailable", "not_required", "odd"].map((m) => p.cardState("microphone", mic(m))),
      accessibility: [true, 1, "true", false, 0, "false", null].map((a) => p.cardState("accessibility", { permissions: { accessibility: { authorized: a } } })),
      notRequired: p.allRequiredGranted(mic("not_required")),
      linuxAllow: [p.allowButtonVisible("microphone", { platform: "linux", microphone_authorization: "authorized" }), p.allowButtonVisible("microphone", { platform: "linux", microphone_authorization: "denied" })],
      frozen: Object.isFrozen(p),
    };
  });
  assert.deepEqual(out, {
    kinds: [["accessibility", "microphone"], ["microphone"], ["microphone"]],
    states: ["allowed", "notRequested", "denied", "restricted", "unknown", "systemManaged", "unknown"],
    accessibility: ["allowed", "allowed", "allowed", "denied", "denied", "denied", "unknown"],
    notRequired: true,
    linuxAllow: [false, true],
    frozen: true,
  });
  await page.close();
});

test("macOS without Accessibility: the page opens on it, the stale tip shows at 2.5 s, Continue follows one poll of the grant", opts, async () => {
  const { page, calls, settle, cards, continueEnabled } = await permPage(macStatus(false));
  const completions = (await calls("onboarding_permissions_complete")).length;
  assert.equal(await page.evaluate(() => window.parlinoPermOnboarding.ensureRequiredPermissions()), true);
  await settle();
  assert.deepEqual(await cards(), [
    { kind: "accessibility", state: "denied", focus: true },
    { kind: "microphone", state: "allowed", focus: false },
  ]);
  assert.equal(await continueEnabled(), false);
  assert.equal(await page.evaluate(() => document.body.classList.contains("perm-onboarding-open")), true);
  await page.click('[data-perm-allow="accessibility"]');
  await settle();
  assert.deepEqual(await calls("desktop_open_onboarding_permission"), [{ permission: "accessibility" }]);
  await page.clock.runFor(2400);
  await settle();
  assert.equal(await page.isHidden("[data-perm-tip]"), true);
  await page.clock.runFor(100);
  await settle();
  assert.equal(await page.isVisible("[data-perm-tip]"), true, "the stale tip at 2500 ms");
  assert.equal(await page.isVisible("[data-perm-repair]"), true);
  await page.evaluate(() => (window.__status.permissions.accessibility.authorized = true));
  await page.clock.runFor(1000);
  await settle();
  assert.equal(await continueEnabled(), true, "Continue within one poll of the grant");
  assert.equal(await page.isHidden("[data-perm-tip]"), true);
  await page.click("[data-perm-continue]");
  await settle();
  assert.equal((await calls("onboarding_permissions_complete")).length, completions + 1);
  assert.equal(await page.evaluate(() => window.parlinoPermOnboarding.isOpen()), false);
  await page.close();
});

test("Continue while the permission was revoked shows continueBlocked and stays", opts, async () => {
  const { page, calls, settle, continueEnabled } = await permPage(macStatus(true));
  const completions = (await calls("onboarding_permissions_complete")).length;
  assert.equal(await page.evaluate(() => window.parlinoPermOnboarding.open({ force: true })), true);
  await settle();
  assert.equal(await continueEnabled(), true);
  await page.evaluate(() => (window.__status = { ...window.__status, microphone_authorization: "denied" }));
  await page.clock.runFor(1000);
  await settle();
  assert.equal(await continueEnabled(), false, "the poll saw the revocation");
  await page.evaluate(() => window.parlinoPermOnboarding.complete());
  await settle();
  assert.equal(await page.textContent("[data-perm-error]"), "Allow the permissions above to continue.");
  assert.equal((await calls("onboarding_permissions_complete")).length, completions);
  assert.equal(await page.evaluate(() => window.parlinoPermOnboarding.isOpen()), true);
  await page.close();
});

test("a new account without the Accessibility grant: the permission page first, Continue opens the course's first step", opts, async () => {
  const { page, calls, settle, course } = await mainWindow({
    answers: {
      auth_state: (args, n) => ({ authenticated: true, local_session_available: true, new_user: n === 0, account_revision: 3 }),
      desktop_platform_status: () => ({ platform: "macos", microphone_authorization: "authorized", permissions: { accessibility: { supported: true, authorized: window.__granted === true } } }),
    },
  });
  await settle();
  assert.equal(await page.evaluate(() => window.parlinoPermOnboarding.isOpen()), true);
  assert.equal((await course()).open, false);
  assert.equal(await page.evaluate(() => document.body.classList.contains("onboarding-route-pending")), true, "the first run waits");
  assert.equal(await page.isHidden("#auth-gate"), true, "the gate steps aside for the permission page");
  assert.deepEqual(await calls("onboarding_open"), []);
  await page.evaluate(() => (window.__granted = true));
  await page.clock.runFor(1000);
  await settle();
  await page.click("[data-perm-continue]");
  await settle();
  assert.equal(await page.evaluate(() => window.parlinoPermOnboarding.isOpen()), false);
  assert.equal((await course()).view, "microphone", "the course opens on its first step");
  assert.equal(await page.evaluate(() => document.body.classList.contains("onboarding-route-pending")), false);
  assert.ok((await calls("auth_state")).some((a) => a.consumeBrowserLoginEntry === 3));
  await page.close();
});
