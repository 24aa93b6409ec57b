// The permissions tab in headless Chromium with the stand-in shell: the rows by platform status, the
// actions with their error line and focus, the microphone list, and the launch-at-login switch's
// writer loop.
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
  ui_state: () => ({ settings: {}, settings_revision: 1, settings_applied: true, history: [] }),
  auth_state: () => ({ authenticated: true, local_session_available: true, user: { email: "ada@example.com" } }),
  onboarding_permissions_complete: () => ({ done: true }),
  // The status the page reads: window.__status, changed by the tests.
  desktop_platform_status: () => window.__status,
  // window.__devices: the names, "hang" (never answers) or "fail".
  audio_input_devices: () => {
    const d = window.__devices ?? ["Built-in Audio", "USB Headset"];
    if (d === "hang") return new Promise(() => {});
    if (d === "fail") return Promise.reject("failed");
    return d;
  },
  autostart_status: () => false,
};

function status(microphone, accessibility) {
  return { platform: "linux", microphone_authorization: microphone, permissions: { accessibility: { supported: true, authorized: accessibility } } };
}

// Starts granted: a missing permission would put the permission page over the window.
async function permissionsTab(answers = {}, { initialStatus = status("authorized", true), devices = null, ...options } = {}) {
  const { page, logs } = await openPage(browser, "/index.html", {
    answers: { ...base, ...answers },
    init: new Function(`window.__status = ${JSON.stringify(initialStatus)}; window.__devices = ${JSON.stringify(devices)};`),
    ...options,
  });
  await page.waitForFunction(() => document.body.getAttribute("data-auth-gate") === "unlocked");
  await page.evaluate(() => window.__test.fire("parlino:open-in-app-settings", { section: "permissions" }, "main"));
  await page.waitForFunction(() => document.getElementById("modern-settings-panel").getAttribute("data-preview-tab") === "permissions");
  const calls = (command) => page.evaluate((c) => window.__test.calls.filter((x) => x.command === c).map((x) => x.args), command);
  const row = (id) =>
    page.evaluate((r) => {
      const el = document.querySelector(`[data-permission-row="${r}"]`);
      const shown = (b) => !b.hidden;
      return {
        hidden: el.hidden,
        state: el.querySelector(".desktop-permission-state").textContent,
        buttons: [...el.querySelectorAll("button")].filter(shown).map((b) => b.getAttribute("aria-label")),
      };
    }, id);
  return { page, logs, calls, row };
}

test("the rows follow the status: never asked offers both buttons, granted only the settings", opts, async () => {
  const { page, row } = await permissionsTab();
  await page.evaluate((s) => (window.__status = s), status("not_determined", false));
  await page.click("[data-permission-refresh]");
  await page.waitForFunction(() => document.querySelector('[data-permission-row="microphone"] .desktop-permission-state').textContent === "Not requested yet");
  assert.deepEqual(await row("microphone"), {
    hidden: false,
    state: "Not requested yet",
    buttons: ["Microphone: Allow", "Microphone: Open settings"],
  });
  assert.deepEqual(await row("accessibility"), {
    hidden: false,
    state: "Not allowed",
    buttons: ["Accessibility: Allow", "Accessibility: Open settings"],
  });
  assert.equal(await page.textContent(".desktop-permission-devices"), "Microphones: Built-in Audio · USB Headset");

  await page.evaluate(() => (window.__status = { platform: "linux", microphone_authorization: "authorized", permissions: { accessibility: { supported: true, authorized: true } } }));
  await page.click("[data-permission-refresh]");
  await page.waitForFunction(() => document.querySelector('[data-permission-row="microphone"] .desktop-permission-state').textContent === "Allowed");
  assert.deepEqual((await row("microphone")).buttons, ["Microphone: Open settings"]);
  assert.deepEqual(await row("accessibility"), { hidden: false, state: "Allowed", buttons: ["Accessibility: Open settings"] });
  await page.close();
});

test("states by table, and rows the platform does not support", opts, async () => {
  const cases = [
    [{ platform: "linux", microphone_authorization: "denied", permissions: { accessibility: { supported: false, authorized: null } } }, "Not allowed", "Unknown"],
    [{ platform: "windows", microphone_authorization: "not_required", permissions: { accessibility: { supported: false, authorized: null } } }, "Managed by the system", null],
    [{ platform: "linux", microphone_authorization: "restricted", permissions: {} }, "Restricted", "Unknown"],
    [{ platform: "linux", microphone_authorization: "something new", permissions: {} }, "Unknown", "Unknown"],
  ];
  const { page, row } = await permissionsTab();
  for (const [s, microphone, accessibility] of cases) {
    await page.evaluate((v) => (window.__status = v), s);
    await page.click("[data-permission-refresh]");
    await page.waitForFunction((m) => document.querySelector('[data-permission-row="microphone"] .desktop-permission-state').textContent === m, microphone);
    const a = await row("accessibility");
    assert.equal(a.hidden, accessibility === null, JSON.stringify(s));
    if (accessibility !== null) assert.equal(a.state, accessibility);
  }
  // Windows: no request button, but the microphone's settings button.
  await page.evaluate(() => (window.__status = { platform: "windows", microphone_authorization: "not_determined", permissions: {} }));
  await page.click("[data-permission-refresh]");
  await page.waitForFunction(() => document.querySelector('[data-permission-row="microphone"] .desktop-permission-state').textContent === "Not requested yet");
  assert.deepEqual((await row("microphone")).buttons, ["Microphone: Open settings"]);
  await page.close();
});

test("an action calls its command, refreshes, and a failure shows the error line with the focus kept", opts, async () => {
  const { page, calls } = await permissionsTab(
    {
      desktop_open_permission_settings: (args) => (args.permission === "accessibility" ? Promise.reject("permission_settings_unavailable") : null),
      desktop_request_microphone_permission: () => window.__status,
    },
  );
  await page.evaluate((s) => (window.__status = s), status("not_determined", false));
  await page.click("[data-permission-refresh]");
  await page.waitForFunction(() => !document.querySelector('[data-permission-request="microphone"]').hidden);
  const before = (await calls("desktop_platform_status")).length;
  await page.click('[data-permission-settings="microphone"]');
  await page.waitForFunction(() => !document.querySelector("[data-permission-refresh]").disabled);
  assert.deepEqual(await calls("desktop_open_permission_settings"), [{ permission: "microphone" }]);
  assert.ok((await calls("desktop_platform_status")).length > before, "refreshed after the action");
  assert.equal(await page.isHidden(".desktop-permission-error"), true);
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute("data-permission-settings")), "microphone");

  await page.click('[data-permission-settings="accessibility"]');
  await page.waitForFunction(() => !document.querySelector(".desktop-permission-error").hidden);
  assert.equal(await page.textContent(".desktop-permission-error"), "That didn’t work. Try again, or change it in the system settings.");
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute("data-permission-settings")), "accessibility");

  // The request button goes once the microphone is granted: the focus moves to the row's settings button.
  await page.evaluate(() => (window.__status = { platform: "linux", microphone_authorization: "authorized", permissions: { accessibility: { supported: true, authorized: false } } }));
  await page.click('[data-permission-request="microphone"]');
  await page.waitForFunction(() => document.querySelector('[data-permission-request="microphone"]').hidden);
  await page.waitForFunction(() => document.activeElement.getAttribute("data-permission-settings") === "microphone");
  assert.equal(await page.isHidden(".desktop-permission-error"), true, "a new action clears the error");
  assert.equal((await calls("desktop_request_microphone_permission")).length, 1);
  await page.close();
});

test("the microphone line: loading, none, and a failed read", opts, async () => {
  const { page } = await permissionsTab({}, { devices: "hang" });
  assert.equal(await page.textContent(".desktop-permission-devices"), "Loading microphones…");
  await page.evaluate(() => (window.__devices = []));
  // A refresh asked for while one runs joins it: the line waits for the first answer.
  await page.evaluate(() => window.dispatchEvent(new Event("parlino:settings-opened")));
  assert.equal(await page.textContent(".desktop-permission-devices"), "Loading microphones…");
  await page.close();

  const second = await permissionsTab({}, { devices: [] });
  await second.page.waitForFunction(() => document.querySelector(".desktop-permission-devices").textContent === "No microphones found");
  await second.page.evaluate(() => (window.__devices = "fail"));
  await second.page.click("[data-permission-refresh]");
  await second.page.waitForFunction(() => document.querySelector(".desktop-permission-devices").textContent === "Unable to read the microphone status.");
  await second.page.close();
});

test("without the shell the panel and its tab button are hidden", opts, async () => {
  const { page } = await openPage(browser, "/index.html", { shell: false });
  await page.waitForFunction(() => document.getElementById("desktop-permissions") !== null);
  assert.equal(await page.evaluate(() => document.getElementById("desktop-permissions").hidden), true);
  assert.equal(await page.evaluate(() => document.querySelector('[data-preview-settings-tab="permissions"]').hidden), true);
  await page.close();
});

test("launch at login: quick toggles send one request at a time and end on the last choice", opts, async () => {
  const { page, calls } = await permissionsTab({
    autostart_status: () => true,
    // Each write waits until the test lets it go.
    set_autostart: (args) =>
      new Promise((resolve) => {
        (window.__pending ??= []).push(() => resolve(args.enabled));
      }),
  });
  await page.waitForFunction(() => document.getElementById("modern-autostart-toggle").checked === true);
  for (let i = 0; i < 3; i++) await page.click("#modern-autostart-toggle");
  assert.equal(await page.isChecked("#modern-autostart-toggle"), false, "the desired state shows at once");
  assert.deepEqual(await calls("set_autostart"), [{ enabled: false }], "one request while the first runs");
  await page.evaluate(() => window.__pending.shift()());
  await page.waitForFunction(() => window.__pending.length === 1);
  assert.deepEqual(await calls("set_autostart"), [{ enabled: false }, { enabled: false }], "the loop's next pass sends the newest state");
  await page.evaluate(() => window.__pending.shift()());
  await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  assert.equal((await calls("set_autostart")).length, 2);
  assert.equal(await page.isChecked("#modern-autostart-toggle"), false);
  await page.close();
});

test("launch at login: a failed change shows the error and the state the status reports", opts, async () => {
  const { page, calls } = await permissionsTab({
    autostart_status: () => true,
    set_autostart: () => Promise.reject("launch_at_login_failed"),
  });
  await page.waitForFunction(() => document.getElementById("modern-autostart-toggle").checked === true);
  assert.equal(await page.isHidden(".desktop-autostart-error"), true);
  await page.click("#modern-autostart-toggle");
  await page.waitForFunction(() => !document.querySelector(".desktop-autostart-error").hidden);
  assert.equal(await page.isChecked("#modern-autostart-toggle"), true, "back to what autostart_status reports");
  assert.deepEqual(await calls("set_autostart"), [{ enabled: false }]);
  assert.equal((await calls("autostart_status")).length, 2, "the first load's read and the re-read");
  assert.equal(await page.textContent(".desktop-autostart-error"), "Could not save the startup setting. Try again later.");
  await page.close();
});
