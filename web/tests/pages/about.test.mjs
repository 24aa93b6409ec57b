// The About tab's diagnostics row in headless Chromium with the stand-in shell: the status and
// coverage built from the log state, overlapping loads, and the export button's toasts.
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
}
const base = {
  ui_language_state: () => ({ preference: "system", resolvedLocale: "en-US", revision: 0 }),
  ui_theme_state: () => ({ preference: "light", resolved: "light", palette: "neutral" }),
  set_main_decorations: () => null,
  desktop_platform_status: () => ({ platform: "linux", microphone_authorization: "authorized", permissions: {} }),
  onboarding_permissions_complete: () => ({ done: true }),
  ui_state: () => ({ settings: {}, settings_revision: 1, settings_applied: true, history: [] }),
  auth_state: () => ({ authenticated: true, local_session_available: true, user: { email: "ada@example.com" } }),
};
const STATE = {
  enabled: true, voice_metadata_only: false, retention_days: 7, capacity_bytes: 52428800, error_reserve_bytes: 10485760,
  dropped_entries: 0, write_failures: 0, queue_dropped_entries: 0, oversized_entries: 0, writer_lost_entries: 0,
  flush_failures: 0, pruned_files: 0, pruned_bytes: 0, previous_exit_abnormal: false,
  oldest_retained_at: null, newest_retained_at: null, actual_bytes: 0,
};
// A state answer with these changes, as a stand-in function source.
const stateWith = (changes) => `() => (${JSON.stringify({ ...STATE, ...changes })})`;

async function aboutTab(answers = {}) {
  const { page, logs } = await openPage(browser, "/index.html", { answers: { ...base, ...answers }, clock: true, init: reduceMotion });
  const settle = async () => {
    for (let i = 0; i < 4; i++) {
      await page.clock.runFor(0);
      await page.evaluate(() => 0);
    }
  };
  await page.waitForFunction(() => window.parlinoAuthGate !== undefined);
  await page.clock.runFor(1);
  await page.click("#sidebar-settings-button");
  await page.click('[data-preview-settings-tab="about"]');
  await page.clock.runFor(300);
  await settle();
  const text = (id) => page.textContent(`#${id}`);
  const calls = (command) => page.evaluate((c) => window.__test.calls.filter((x) => x.command === c).map((x) => x.args), command);
  return { page, logs, settle, text, calls };
}

test("the coverage line rounds the capacity and shows no new logs with 0.0 MB used", opts, async () => {
  for (const [capacity, shown] of [[52428800, "50"], [100, "1"]]) {
    const { page, text } = await aboutTab({ ui_diagnostics_state: stateWith({ capacity_bytes: capacity }) });
    assert.equal(await text("modern-diagnostics-coverage"), `Up to 7 days retained; capacity approximately ${shown} MB; no new logs; approximately 0.0 MB used`);
    assert.equal(await page.isHidden("#modern-diagnostics-availability"), true, "complete: no status line");
    assert.equal(await page.isEnabled("#modern-diagnostics-export"), true);
    assert.equal(await text("modern-diagnostics-dropped"), "0 entries dropped");
    await page.close();
  }
});

test("dropped entries mark the log incomplete and still allow an export", opts, async () => {
  const { page, text } = await aboutTab({ ui_diagnostics_state: stateWith({ dropped_entries: 3, write_failures: 0, actual_bytes: 1572864 }) });
  assert.equal(await text("modern-diagnostics-availability"), "Incomplete");
  assert.equal(await page.isVisible("#modern-diagnostics-availability"), true);
  assert.equal(await text("modern-diagnostics-dropped"), "3 entries dropped");
  assert.equal(await page.isEnabled("#modern-diagnostics-export"), true);
  assert.match(await text("modern-diagnostics-coverage"), /approximately 1\.5 MB used$/);
  assert.equal(await text("modern-diagnostics-description"), "Logs are stored on this device. You can export them when needed.");
  await page.close();
});

test("the details toggle shows and hides the block with its label and state", opts, async () => {
  const { page } = await aboutTab({ ui_diagnostics_state: stateWith({}) });
  assert.equal(await page.isHidden("#modern-diagnostics-detail"), true);
  assert.equal(await page.getAttribute("#modern-diagnostics-details", "aria-expanded"), "false");
  assert.equal(await page.getAttribute("#modern-diagnostics-details", "aria-label"), "Expand diagnostic details");
  await page.click("#modern-diagnostics-details");
  assert.equal(await page.isVisible("#modern-diagnostics-detail"), true);
  assert.equal(await page.getAttribute("#modern-diagnostics-details", "aria-expanded"), "true");
  assert.equal(await page.getAttribute("#modern-diagnostics-details", "title"), "Collapse diagnostic details");
  await page.close();
});

test("when two loads overlap only the later answer changes the row", opts, async () => {
  // The first answer waits; the second (disabled log) comes at once.
  const held = `(args, n) => n === 0 ? new Promise((resolve) => (window.__held = () => resolve(${JSON.stringify({ ...STATE, dropped_entries: 9 })}))) : (${JSON.stringify({ ...STATE, enabled: false })})`;
  const { page, text, settle } = await aboutTab({ ui_diagnostics_state: held });
  assert.equal(await page.evaluate(() => document.getElementById("modern-diagnostics-description").querySelector(".ui-skeleton") !== null), true, "skeleton while the first load runs");
  assert.equal(await page.isDisabled("#modern-diagnostics-export"), true);
  await page.click('[data-preview-settings-tab="general"]');
  await page.click('[data-preview-settings-tab="about"]');
  await page.clock.runFor(300);
  await settle();
  assert.equal(await text("modern-diagnostics-availability"), "Unavailable");
  await page.evaluate(() => window.__held());
  await settle();
  assert.equal(await text("modern-diagnostics-availability"), "Unavailable", "the earlier answer changes nothing");
  assert.equal(await text("modern-diagnostics-description"), "Logs are unavailable and cannot be exported.");
  assert.equal(await page.isDisabled("#modern-diagnostics-export"), true);
  await page.close();
});

test("an export shows its toast and loads the state again; a failure shows the error text", opts, async () => {
  const answers = {
    ui_diagnostics_state: stateWith({ previous_exit_abnormal: true }),
    ui_export_diagnostics: `(args, n) => n === 0 ? { saved: true } : n === 1 ? { saved: false } : Promise.reject({ id: "native.diagnostics.save_failed", values: {}, code: "diagnostic_storage_full" })`,
  };
  const { page, text, settle, calls } = await aboutTab(answers);
  assert.equal(await text("modern-diagnostics-availability"), " The previous session ended unexpectedly.");
  assert.equal(await text("modern-diagnostics-description"), "Logs are stored on this device. You can export them when needed. The previous session ended unexpectedly.");
  const toasts = () => page.$$eval("#toast .app-toast-copy", (els) => els.map((e) => e.textContent));
  for (const expected of ["Diagnostic package saved", "Export canceled", "Could not save the diagnostic package."]) {
    const loads = (await calls("ui_diagnostics_state")).length;
    await page.click("#modern-diagnostics-export");
    await settle();
    assert.ok((await toasts()).includes(expected), `${expected} in ${await toasts()}`);
    assert.equal((await calls("ui_diagnostics_state")).length, loads + 1, "loaded again after the export");
    assert.equal(await page.getAttribute("#modern-diagnostics-export", "aria-busy"), null);
  }
  assert.deepEqual((await calls("ui_export_diagnostics"))[0], { recordingId: null });
  await page.close();
});
