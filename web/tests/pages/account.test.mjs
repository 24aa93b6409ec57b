// The account area of the main window in headless Chromium with the stand-in shell: the sidebar
// and the account view keep naming the signed-in account through window focus changes, a service
// restart and a start without the service. Timers run on the page clock.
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

// The service is down while the page's session storage says so (it lives across a reload).
const answers = {
  ui_language_state: () => ({ preference: "system", resolvedLocale: "en-US", revision: 0 }),
  ui_theme_state: () => ({ preference: "light", resolved: "light", palette: "neutral" }),
  set_main_decorations: () => null,
  ui_state: () => ({ settings: {}, settings_revision: 1, settings_applied: true, history: [] }),
  desktop_platform_status: () => ({ platform: "linux", microphone_authorization: "authorized", permissions: {} }),
  onboarding_permissions_complete: () => ({ done: true }),
  auth_security: () => ({ has_password: true }),
  auth_state: () =>
    sessionStorage.getItem("timed-out") === "1"
      ? Promise.reject({ id: "authUi.requestTimeout", values: {}, code: "timeout" })
      : sessionStorage.getItem("signed-in-as")
      ? { account_key: "k-grace", authenticated: true, device_id: "d", local_session_available: true, user: { email: sessionStorage.getItem("signed-in-as") } }
      : sessionStorage.getItem("signed-out") === "1"
      ? { authenticated: false, device_id: "d", local_session_available: false, user: null }
      : sessionStorage.getItem("service-down") === "1"
      ? { account_key: "k-ada", authenticated: false, device_id: "d", error: { id: "native.auth.networkError", values: {} }, local_session_available: true, offline: true, user: null }
      : { account_key: "k-ada", authenticated: true, device_id: "d", local_session_available: true, user: { email: "ada@example.com" } },
};

async function mainWindow() {
  const opened = await openPage(browser, "/index.html", { answers, clock: true });
  await ready(opened.page);
  return opened;
}

async function ready(page) {
  await page.waitForFunction(() => window.parlinoAuthGate !== undefined);
  await settle(page);
}

async function settle(page) {
  for (let i = 0; i < 4; i++) {
    await page.clock.runFor(1);
    await page.evaluate(() => 0);
  }
}

// What the sidebar and the account view show, and whether sign-out can be pressed.
const shown = (page) =>
  page.evaluate(() => ({
    sidebar: document.querySelector("[data-sidebar-account-label]")?.textContent,
    identity: [...document.querySelectorAll("[data-account-identity]")].map((el) => el.textContent),
    signOut: [...document.querySelectorAll("[data-account-sign-out]")].map((b) => !b.disabled),
  }));

async function expectAccount(page, when) {
  const s = await shown(page);
  assert.equal(s.sidebar, "ada@example.com", when);
  assert.ok(s.identity.length > 0 && s.identity.every((t) => t === "ada@example.com"), `${when}: ${s.identity}`);
  assert.ok(s.signOut.length > 0 && s.signOut.every(Boolean), `${when}: sign-out disabled`);
}

const setService = (page, up) => page.evaluate((u) => (u ? sessionStorage.removeItem("service-down") : sessionStorage.setItem("service-down", "1")), up);

test("the account stays named through twenty focus changes, a service restart and a start without the service", opts, async () => {
  const { page } = await mainWindow();
  await expectAccount(page, "after the start");
  // Each focus re-reads the language and translates the page again.
  for (let i = 0; i < 20; i++) {
    await page.evaluate(() => {
      dispatchEvent(new Event("blur"));
      dispatchEvent(new Event("focus"));
      document.dispatchEvent(new Event("visibilitychange"));
    });
    await settle(page);
    await expectAccount(page, `after focus ${i + 1}`);
  }
  const languageReads = await page.evaluate(() => window.__test.calls.filter((c) => c.command === "ui_language_state").length);
  assert.ok(languageReads > 20, `the focus changes re-read the language (${languageReads})`);

  // The service restarts: the checks meanwhile cannot reach it.
  await setService(page, false);
  await page.evaluate(() => window.parlinoAuthGate.check());
  await page.evaluate(() => window.__test.fire("parlino:account-refresh", {}, "main"));
  await settle(page);
  await expectAccount(page, "while the service is down");
  await setService(page, true);
  await page.clock.runFor(1000); // the gate's first reconnection
  await settle(page);
  await expectAccount(page, "after the service came back");

  // The app starts without the service, and the service starts later.
  await setService(page, false);
  await page.reload();
  await ready(page);
  await expectAccount(page, "started without the service");
  await setService(page, true);
  await page.clock.runFor(1000);
  await settle(page);
  await expectAccount(page, "after the service started");
  assert.equal(await page.getAttribute("body", "data-auth-gate"), "unlocked");
  await page.close();
});

test("the account tab opened later names the account; a signed-out answer forgets it", opts, async () => {
  const { page } = await mainWindow();
  await page.click("#sidebar-account-button");
  await settle(page);
  assert.equal(await page.getAttribute("#modern-settings-panel", "data-preview-tab"), "account");
  await expectAccount(page, "in the account tab");
  assert.match(await page.evaluate(() => localStorage.getItem("parlino.auth.last-account")), /ada@example\.com/);
  await page.evaluate(() => sessionStorage.setItem("signed-out", "1"));
  await page.evaluate(() => window.__test.fire("accountchange", { transition: false }, "main"));
  await settle(page);
  assert.equal(await page.textContent("[data-sidebar-account-label]"), "Sign in");
  assert.equal(await page.evaluate(() => localStorage.getItem("parlino.auth.last-account")), "null");
  await page.close();
});

test("account commands that time out while signed in keep the account named; the next account state is shown", opts, async () => {
  const { page } = await mainWindow();
  await expectAccount(page, "after the start");
  const asked = () => page.evaluate(() => window.__test.calls.filter((c) => c.command === "auth_state").length);
  // A stalled main thread: the account changes (a password change's pair of events) and every
  // account command meanwhile times out.
  await page.evaluate(() => sessionStorage.setItem("timed-out", "1"));
  const before = await asked();
  await page.evaluate(() => window.__test.fire("accountchange", { transition: true }, "main"));
  await settle(page);
  assert.deepEqual((await shown(page)).signOut.filter(Boolean), [], "sign-out waits while the account changes");
  await page.evaluate(() => window.__test.fire("accountchange", { transition: false }, "main"));
  await settle(page);
  await page.evaluate(() => window.__test.fire("parlino:account-refresh", {}, "main"));
  await settle(page);
  assert.ok((await asked()) > before, "the account was asked for");
  await expectAccount(page, "after the account commands timed out");

  // The next state events ask again and show what they answer.
  await page.evaluate(() => {
    sessionStorage.removeItem("timed-out");
    sessionStorage.setItem("signed-in-as", "grace@example.com");
  });
  await page.evaluate(() => window.__test.fire("accountchange", { transition: false }, "main"));
  await settle(page);
  assert.equal((await shown(page)).sidebar, "grace@example.com");
  await page.evaluate(() => {
    sessionStorage.removeItem("signed-in-as");
    sessionStorage.setItem("signed-out", "1");
  });
  await page.evaluate(() => window.__test.fire("parlino:account-refresh", {}, "main"));
  await settle(page);
  assert.equal((await shown(page)).sidebar, "Sign in");
  await page.close();
});
