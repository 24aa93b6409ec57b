// The update offer in headless Chromium with the stand-in shell: the main window's corner notice
// and sidebar button, the About view's update line, and the forced-update window's page.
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
  ui_state: () => ({ settings: {}, settings_revision: 1, settings_applied: true, history: [] }),
  auth_state: () => ({ authenticated: true, local_session_available: true, user: { email: "ada@example.com" } }),
  in_app_update_defer: () => null,
  in_app_update_install: () => null,
  forced_update_state: () => ({ blocked: false, busy: false, channel: "", message_id: "native.update.required.body", min_version: "", phase: "idle", store: false }),
};

async function mainWindow(answers = {}) {
  const { page, logs } = await openPage(browser, "/index.html", { answers: { ...base, ...answers } });
  await page.waitForFunction(() => window.parlinoAuthGate !== undefined && window.__test.listeners().includes("parlino:update-status"));
  const fire = (payload) => page.evaluate((p) => window.__test.fire("parlino:update-status", p, "main"), payload);
  const calls = (command) => page.evaluate((c) => window.__test.calls.filter((x) => x.command === c).length, command);
  const sidebar = () => page.evaluate(() => {
    const host = document.getElementById("sidebar-update-control");
    return host.hidden ? null : host.textContent;
  });
  return { page, logs, fire, calls, sidebar };
}

test("a ready update shows the corner; Later postpones it for the page's life and tells the updater", opts, async () => {
  const { page, fire, calls, sidebar } = await mainWindow({ in_app_update_state: () => ({ state: "hidden" }) });
  await page.waitForFunction(() => window.__test.calls.some((c) => c.command === "in_app_update_state"));
  assert.equal(await page.isHidden("#update-corner"), true);
  assert.equal(await sidebar(), null, "hidden: no sidebar button");
  await fire({ state: "ready", percent: 100 });
  assert.equal(await page.isVisible("#update-corner"), true);
  assert.equal(await page.textContent("#update-corner .update-corner-text"), "Update ready");
  assert.equal(await page.getAttribute("[data-update-corner-close]", "aria-label"), "Dismiss notification");
  assert.equal(await sidebar(), "Update ready");
  await page.click("[data-update-corner-later]");
  assert.equal(await page.isHidden("#update-corner"), true);
  assert.equal(await calls("in_app_update_defer"), 1);
  await fire({ state: "ready", percent: 100 });
  assert.equal(await page.isHidden("#update-corner"), true, "postponed earlier in this page's life");
  assert.equal(await sidebar(), "Update ready", "the sidebar still offers it");
  await fire({ state: "hidden" });
  assert.equal(await sidebar(), null);
  await page.close();
});

test("the corner's close button postpones and its install button starts the install", opts, async () => {
  for (const [button, command] of [["[data-update-corner-close]", "in_app_update_defer"], ["[data-update-corner-install]", "in_app_update_install"]]) {
    const { page, calls } = await mainWindow({ in_app_update_state: () => ({ state: "ready", percent: 100 }) });
    await page.waitForSelector("#update-corner:not([hidden])");
    await page.click(button);
    await page.waitForFunction((c) => window.__test.calls.some((x) => x.command === c), command);
    assert.equal(await calls(command), 1, command);
    assert.equal(await calls(command === "in_app_update_defer" ? "in_app_update_install" : "in_app_update_defer"), 0);
    await page.close();
  }
});

test("the sidebar button shows the download's progress and asks before restarting", opts, async () => {
  const { page, fire, calls, sidebar } = await mainWindow({ in_app_update_state: () => ({ state: "downloading", percent: 42 }) });
  await page.waitForFunction(() => !document.getElementById("sidebar-update-control").hidden);
  assert.equal(await sidebar(), "Downloading update… 42%");
  assert.equal(await page.isHidden("#update-corner"), true);
  assert.equal(await page.getAttribute("[data-sidebar-update]", "aria-disabled"), "true");
  await page.click("[data-sidebar-update]", { force: true });
  assert.equal(await page.$("dialog[open]"), null, "no question while downloading");
  await fire({ state: "downloading", percent: 250 });
  assert.equal(await sidebar(), "Downloading update… 100%", "clamped");
  await fire({ state: "ready", percent: 100 });
  // Cancel postpones; confirm installs.
  for (const [choice, command] of [["Later", "in_app_update_defer"], ["Restart now", "in_app_update_install"]]) {
    await page.click("[data-sidebar-update]");
    const dialog = await page.waitForSelector("dialog[open]");
    assert.match(await dialog.textContent(), /Restart to update\?.*Parlino will close, install the update and open again\./s);
    await dialog.$(`button:has-text("${choice}")`).then((b) => b.click());
    await page.waitForFunction((c) => window.__test.calls.some((x) => x.command === c), command);
    await page.waitForSelector("dialog[open]", { state: "detached" });
  }
  assert.equal(await calls("in_app_update_defer"), 1);
  assert.equal(await calls("in_app_update_install"), 1);
  await page.close();
});

test("an event before the start answer wins over the answer", opts, async () => {
  const held = `() => new Promise((resolve) => (window.__answer = () => resolve({ state: "ready", percent: 100 })))`;
  const { page, fire, sidebar } = await mainWindow({ in_app_update_state: held });
  await page.waitForFunction(() => typeof window.__answer === "function");
  await fire({ state: "downloading", percent: 7 });
  await page.evaluate(() => window.__answer());
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.equal(await sidebar(), "Downloading update… 7%");
  assert.equal(await page.isHidden("#update-corner"), true);
  await page.close();
});

test("the About view shows the updater's message, checks on request and follows its events", opts, async () => {
  const snapshot = (id) => ({ message_descriptor: { id, values: {} }, phase: "idle", message: "", version: null, mode: "manual" });
  const { page } = await mainWindow({
    in_app_update_state: () => ({ state: "hidden" }),
    app_update_state: `() => (${JSON.stringify(snapshot("native.update.not_checked"))})`,
    app_update_check: `(args, n) => n === 0 ? new Promise((resolve) => (window.__checked = () => resolve(${JSON.stringify(snapshot("native.update.available"))}))) : Promise.reject("update feed exceeds limit")`,
  });
  await page.click("#sidebar-settings-button");
  await page.click('[data-preview-settings-tab="about"]');
  const line = () => page.textContent("[data-update-status]");
  await page.waitForFunction(() => window.__test.calls.some((c) => c.command === "app_update_state"));
  assert.equal(await line(), "Not checked for updates yet.");
  assert.equal(await page.isEnabled("[data-update-check]"), true);
  await page.click("[data-update-check]");
  assert.equal(await page.isDisabled("[data-update-check]"), true, "one check at a time");
  await page.evaluate(() => window.__checked());
  await page.waitForSelector("[data-update-check]:not([disabled])");
  assert.equal(await line(), "A new version is available.");
  await page.evaluate(() => window.__test.fire("parlino:update-changed", { message_descriptor: { id: "native.update.downloading", values: {} }, phase: "downloading" }, "main"));
  assert.equal(await line(), "Downloading the update…");
  await page.click("[data-update-check]");
  await page.waitForSelector("[data-update-check]:not([disabled])");
  assert.equal(await line(), "Could not complete this action. Try again.", "a failed check says so");
  await page.close();
});

test("in the manual mode an available update is installed from About, and the switch writes the update mode", opts, async () => {
  const snapshot = (id, phase, mode) => ({ message_descriptor: { id, values: {} }, phase, message: "", version: "2.0.0", mode });
  const { page, calls } = await mainWindow({
    in_app_update_state: () => ({ state: "hidden" }),
    app_update_state: `() => (${JSON.stringify(snapshot("native.update.available", "available", "manual"))})`,
    app_update_start: () => null,
    ui_update_settings: (args) => ({ persisted: true, applied: true, settings: args.payload, settings_revision: 2 }),
  });
  await page.click("#sidebar-settings-button");
  await page.click('[data-preview-settings-tab="about"]');
  await page.waitForSelector("[data-update-install]:not([hidden])");
  assert.equal(await page.textContent("[data-update-install]"), "Update now");
  assert.equal(await page.textContent("[data-update-status]"), "A new version is available.");
  assert.equal(await page.isChecked("#modern-update-mode"), false, "manual");
  assert.equal(await page.textContent('label:has(#modern-update-mode)'), "Download updates automatically");
  // One control: the checkbox lies unseen over the switch's track.
  const drawn = await page.evaluate(() => {
    const input = document.getElementById("modern-update-mode");
    const a = input.getBoundingClientRect();
    const b = input.parentElement.querySelector(".switch-track").getBoundingClientRect();
    return { opacity: getComputedStyle(input).opacity, over: a.left === b.left && a.top === b.top && a.width === b.width && a.height === b.height };
  });
  assert.deepEqual(drawn, { opacity: "0", over: true });
  await page.click("[data-update-install]");
  await page.waitForFunction(() => window.__test.calls.some((c) => c.command === "app_update_start"));
  assert.equal(await page.isDisabled("[data-update-install]"), true, "one request at a time");
  // The download's events: the offer goes, and a ready update has no install button here.
  const fire = (p) => page.evaluate((x) => window.__test.fire("parlino:update-changed", x, "main"), p);
  await fire(snapshot("native.update.downloading", "downloading", "manual"));
  assert.equal(await page.isHidden("[data-update-install]"), true);
  await fire(snapshot("native.update.ready_when_idle", "ready", "manual"));
  assert.equal(await page.isHidden("[data-update-install]"), true);
  assert.equal(await page.textContent("[data-update-status]"), "The update is ready and will be installed when Parlino is idle.");

  await page.click("#modern-update-mode");
  await page.waitForFunction(() => window.__test.calls.some((c) => c.command === "ui_update_settings"));
  assert.deepEqual((await page.evaluate(() => window.__test.calls.filter((c) => c.command === "ui_update_settings"))).map((c) => c.args.payload), [{ update_mode: "automatic" }]);
  assert.equal(await page.isChecked("#modern-update-mode"), true);
  await fire(snapshot("native.update.up_to_date", "current", "automatic"));
  assert.equal(await page.isChecked("#modern-update-mode"), true, "follows the updater's mode");
  assert.equal(await calls("app_update_start"), 1);
  await page.close();
});

test("the corner offers an available update that waits for the person and installs it", opts, async () => {
  const { page, fire, calls } = await mainWindow({ in_app_update_state: () => ({ state: "hidden" }) });
  await page.waitForFunction(() => window.__test.listeners().includes("parlino:update-changed"));
  const changed = (phase) => page.evaluate((p) => window.__test.fire("parlino:update-changed", { message_descriptor: { id: "native.update.available", values: {} }, phase: p, mode: "manual" }, "main"), phase);
  await changed("available");
  assert.equal(await page.isVisible("#update-corner"), true);
  assert.equal(await page.textContent("#update-corner .update-corner-text"), "Update available");
  assert.equal(await page.textContent("[data-update-corner-install]"), "Update now");
  await page.click("[data-update-corner-install]");
  await page.waitForFunction(() => window.__test.calls.some((c) => c.command === "in_app_update_install"));
  await changed("downloading");
  await fire({ state: "downloading", percent: 30 });
  assert.equal(await page.isHidden("#update-corner"), true, "no offer while downloading");
  await fire({ state: "ready", percent: 100 });
  await changed("ready");
  assert.equal(await page.textContent("#update-corner .update-corner-text"), "Update ready");
  assert.equal(await page.textContent("[data-update-corner-install]"), "Restart now");
  await page.click("[data-update-corner-later]");
  await changed("available");
  assert.equal(await page.isHidden("#update-corner"), true, "postponed for the page's life");
  assert.equal(await calls("in_app_update_install"), 1);
  await page.close();
});

// ---- the forced-update window

const NOT_ENGAGED = { blocked: false, busy: false, channel: "", message_id: "native.update.required.body", min_version: "", phase: "idle", store: false };

async function forcedPage(answers) {
  const { page } = await openPage(browser, "/forced-update.html", { label: "forced-update", answers });
  await page.waitForFunction(() => window.__test.calls.some((c) => c.command === "forced_update_state"));
  const view = () => page.evaluate(() => ({
    title: document.title,
    minimum: document.getElementById("forced-update-minimum").hidden ? null : document.getElementById("forced-update-minimum").textContent,
    status: document.getElementById("forced-update-status-message").textContent,
    error: document.getElementById("forced-update-status").classList.contains("tone-error"),
    hiddenStatus: document.getElementById("forced-update-status").classList.contains("visually-hidden"),
    button: document.getElementById("forced-update-action").textContent,
    disabled: document.getElementById("forced-update-action").disabled,
    busy: document.getElementById("forced-update-action").getAttribute("aria-busy"),
  }));
  const fire = (event, payload) => page.evaluate(([e, p]) => window.__test.fire(e, p, "forced-update"), [event, payload]);
  return { page, view, fire };
}

test("the forced-update page renders the gate, installs on click and follows the updater", opts, async () => {
  const engaged = { ...NOT_ENGAGED, blocked: true, min_version: "2.0.0" };
  const { page, view, fire } = await forcedPage({
    forced_update_state: `() => (${JSON.stringify(engaged)})`,
    forced_update_install: `() => new Promise((resolve) => (window.__installed = () => resolve(${JSON.stringify({ ...engaged, phase: "working", busy: true, message_id: "native.update.required.working" })})))`,
  });
  await page.waitForFunction(() => !document.getElementById("forced-update-minimum").hidden);
  assert.deepEqual(await view(), { title: "Update required", minimum: "Minimum version: 2.0.0", status: "", error: false, hiddenStatus: false, button: "Update now", disabled: false, busy: "false" });
  await page.keyboard.press("Escape");
  await page.click("#forced-update-action");
  assert.deepEqual(await view(), { title: "Update required", minimum: "Minimum version: 2.0.0", status: "Updating…", error: false, hiddenStatus: true, button: "Update now", disabled: true, busy: "true" }, "busy while the click is handled");
  await page.evaluate(() => window.__installed());
  // The answer is rendered in the promise jobs before the next task.
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  assert.equal((await view()).disabled, true, "working after the install answer");
  // The updater fails: the failure shows in the error tone and the button is offered again.
  await fire("parlino:update-changed", { phase: "error" });
  assert.deepEqual(await view(), { title: "Update required", minimum: "Minimum version: 2.0.0", status: "The update did not finish. Try again.", error: true, hiddenStatus: false, button: "Update now", disabled: false, busy: "false" });
  for (const phase of ["checking", "downloading", "ready", "restarting"]) {
    await fire("parlino:update-changed", { phase: "error" });
    await fire("parlino:update-changed", { phase });
    assert.equal((await view()).disabled, true, phase);
  }
  await fire("parlino:update-changed", { phase: "idle" });
  assert.equal((await view()).disabled, true, "other phases change nothing");
  // The gate's event replaces the state.
  await fire("parlino:client-upgrade-required", { ...NOT_ENGAGED, blocked: true, phase: "error", message_id: "native.update.required.failed" });
  assert.deepEqual(await view(), { title: "Update required", minimum: null, status: "The update did not finish. Try again.", error: true, hiddenStatus: false, button: "Update now", disabled: false, busy: "false" });
  await page.close();
});

test("a failed install invocation shows the failure and a second click tries again", opts, async () => {
  const { page, view } = await forcedPage({
    forced_update_state: `() => (${JSON.stringify({ ...NOT_ENGAGED, blocked: true })})`,
    forced_update_install: `(args, n) => n === 0 ? Promise.reject("bridge gone") : (${JSON.stringify({ ...NOT_ENGAGED, blocked: true, phase: "working", busy: true })})`,
  });
  await page.click("#forced-update-action");
  await page.waitForFunction(() => document.getElementById("forced-update-status").classList.contains("tone-error"));
  assert.equal((await view()).status, "The update did not finish. Try again.");
  assert.equal((await view()).disabled, false);
  await page.click("#forced-update-action");
  await page.waitForFunction(() => window.__test.calls.filter((c) => c.command === "forced_update_install").length === 2);
  await page.waitForFunction(() => document.getElementById("forced-update-action").disabled);
  assert.equal((await view()).error, false);
  await page.close();
});
