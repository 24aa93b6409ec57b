// The settings tabs in headless Chromium with the stand-in shell: the shortcut rows and their
// recording through the engine's capture reports, the voice tab's controls, the quick dock switch
// and the text-delivery permission line. Every control writes through `ui_update_settings`.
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

const SETTINGS = {
  voice_hotkey: "AltRight",
  assistant_hotkey: "AltRight+Space",
  translation_hotkey: "AltRight+ShiftRight",
  microphone_device: "",
  input_languages: [],
  recording_sounds_enabled: true,
  recording_sounds_volume: 50,
  mute_other_audio_while_recording: true,
  cleanup_context_enabled: true,
  quick_dock_enabled: true,
  target_language: null,
  target_language_favorites: [],
  translation_shortcut_cleanup_enabled: true,
};

function reduceMotion() {
  const real = window.matchMedia.bind(window);
  window.matchMedia = (q) => (q.includes("prefers-reduced-motion") ? { ...real(q), matches: true, media: q, addEventListener() {}, removeEventListener() {} } : real(q));
}

const base = {
  ui_language_state: () => window.__language ?? { preference: "system", resolvedLocale: "en-US", revision: 0 },
  ui_theme_state: () => ({ preference: "light", resolved: "light", palette: "neutral" }),
  set_main_decorations: () => null,
  ui_state: () => ({ settings: window.__settings, settings_revision: window.__revision, settings_applied: true, history: [] }),
  // The saved settings: window.__settings, merged with every write; window.__refuse fails writes.
  ui_update_settings: (a) => {
    if (window.__refuse) return { persisted: false, applied: false };
    window.__settings = { ...window.__settings, ...a.payload };
    window.__revision += 1;
    return { persisted: true, applied: true, settings: window.__settings, settings_revision: window.__revision };
  },
  auth_state: () => ({ authenticated: true, local_session_available: true, user: { email: "ada@example.com" } }),
  onboarding_permissions_complete: () => ({ done: true }),
  desktop_platform_status: () => window.__status,
  audio_input_devices: () => window.__devices,
  autostart_status: () => false,
  set_hotkey_capture_mode: (a) => a.active !== true || window.__captureFree !== false,
  hotkey_capture_key_event: (a, n) => (a.down ? n + 1 : null),
  ui_voice_capabilities: () => window.__capabilities,
};

async function settingsTab(tab, { settings = {}, answers = {}, init = "", ...options } = {}) {
  const status = { platform: "linux", microphone_authorization: "authorized", global_shortcuts: { available: true }, permissions: { accessibility: { supported: true, authorized: true }, event_posting: { supported: true, authorized: true } } };
  const { page, logs } = await openPage(browser, "/index.html", {
    answers: { ...base, ...answers },
    init: new Function(
      `(${reduceMotion.toString()})(); window.__settings = ${JSON.stringify({ ...SETTINGS, ...settings })}; window.__revision = 1;` +
        `window.__status = ${JSON.stringify(status)}; window.__devices = ["Built-in Audio", "USB Headset"]; ${init}`,
    ),
    ...options,
  });
  await page.waitForFunction(() => document.body.getAttribute("data-auth-gate") === "unlocked");
  await page.waitForFunction(() => window.__test.calls.some((c) => c.command === "ui_state"));
  await page.evaluate((t) => window.__test.fire("parlino:open-in-app-settings", { section: t }, "main"), tab);
  await page.waitForFunction((t) => document.getElementById("modern-settings-panel").getAttribute("data-preview-tab") === t, tab);
  const calls = (command) => page.evaluate((c) => window.__test.calls.filter((x) => x.command === c).map((x) => x.args), command);
  const fire = (event, payload) => page.evaluate(([e, p]) => window.__test.fire(e, p, "main"), [event, payload]);
  return { page, logs, calls, fire };
}

const keycaps = (page, family) =>
  page.evaluate((f) => [...document.querySelectorAll(`#settings-shortcuts-surface [data-hotkey-family="${f}"] [data-hotkey-keys] .keycap`)].map((k) => k.textContent), family);
const feedback = (page, family) => page.evaluate((f) => document.querySelector(`#settings-shortcuts-surface [data-hotkey-family="${f}"] [data-hotkey-feedback]`).textContent, family);

// ---- shortcuts

test("the shortcut rows name their keys for people, in the interface language", opts, async () => {
  const cases = [
    { locale: "en-US", voice: ["Right Alt"], assistant: ["Right Alt", "Space"], translation: ["Right Alt", "Right Shift"] },
    { locale: "de-DE", voice: ["Alt rechts"], assistant: ["Alt rechts", "Leertaste"], translation: ["Alt rechts", "Umschalt rechts"] },
  ];
  for (const c of cases) {
    const { page } = await settingsTab("general", {
      init: `window.__language = { preference: "${c.locale}", resolvedLocale: "${c.locale}", revision: 1 };`,
    });
    await page.waitForFunction((l) => document.documentElement.lang === l, c.locale);
    for (const family of ["voice", "assistant", "translation"]) assert.deepEqual(await keycaps(page, family), c[family], `${c.locale} ${family}`);
    await page.close();
  }
});

// One capture of `keys` for the voice row: the page's own key events are reported with the capture's
// id and press tokens, and the engine's reports (fired here) end in an idle phase with the keys.
async function recordVoice(page, fire, calls, keys) {
  await page.click('#settings-shortcuts-surface [data-hotkey-family="voice"] [data-hotkey-change]');
  await page.waitForFunction(() => window.__test.calls.some((c) => c.command === "set_hotkey_capture_mode" && c.args.active === true));
  const [{ captureId }] = (await calls("set_hotkey_capture_mode")).filter((a) => a.active).slice(-1);
  for (const key of keys) await page.keyboard.down(key === "F13" ? "F13" : key);
  const report = (phase, pressed, candidate, code, down) => ({ active: true, candidate, capture_id: captureId, code, down, phase, pressed, pressed_tokens: {}, repeat: false });
  const codes = keys.map((k) => ({ Control: "ControlLeft", Shift: "ShiftLeft", Alt: "AltLeft" })[k] ?? (k.length === 1 ? `Key${k.toUpperCase()}` : k));
  for (let i = 0; i < codes.length; i++) await fire("parlino:hotkey-capture-key", report("capturing", codes.slice(0, i + 1), codes.slice(0, i + 1), codes[i], true));
  // The keys held show in the row's keycaps while it records.
  await page.waitForFunction((n) => document.querySelectorAll('#settings-shortcuts-surface [data-hotkey-family="voice"] [data-hotkey-change] .keycap').length === n, codes.length);
  assert.equal(await page.isVisible('#settings-shortcuts-surface [data-hotkey-family="voice"] [data-hotkey-change]'), true);
  await fire("parlino:hotkey-capture-key", report("draining", codes.slice(1), codes, codes[0], false));
  for (const key of [...keys].reverse()) await page.keyboard.up(key);
  await fire("parlino:hotkey-capture-key", report("idle", [], codes, codes.at(-1), false));
  return captureId;
}

test("a recorded shortcut is reported to the capture, saved and shown; reset brings the default back", opts, async () => {
  const { page, fire, calls } = await settingsTab("general");
  const captureId = await recordVoice(page, fire, calls, ["Control", "Shift", "K"]);
  await page.waitForFunction(() => window.__settings.voice_hotkey === "ControlLeft+ShiftLeft+KeyK");
  const reported = await calls("hotkey_capture_key_event");
  assert.deepEqual(reported.map((r) => [r.code, r.down]), [["ControlLeft", true], ["ShiftLeft", true], ["KeyK", true], ["KeyK", false], ["ShiftLeft", false], ["ControlLeft", false]]);
  assert.ok(reported.every((r) => r.captureId === captureId));
  // Each release quotes the token its press got.
  assert.deepEqual(reported.filter((r) => !r.down).map((r) => r.pressToken), [3, 2, 1]);
  assert.deepEqual((await calls("set_hotkey_capture_mode")).slice(-1), [{ active: false, captureId }]);
  await page.waitForFunction(() => document.querySelectorAll('#settings-shortcuts-surface [data-hotkey-family="voice"] .keycap').length === 3);
  assert.deepEqual(await keycaps(page, "voice"), ["Left Ctrl", "Left Shift", "K"]);

  await page.click('#settings-shortcuts-surface [data-hotkey-family="voice"] [data-hotkey-reset]');
  await page.waitForFunction(() => window.__settings.voice_hotkey === "AltRight");
  assert.deepEqual(await keycaps(page, "voice"), ["Right Alt"]);
  await page.close();
});

test("a refused combination keeps the saved shortcut and says why", opts, async () => {
  const cases = [
    { keys: ["Alt", "Space"], text: "This shortcut is already used for Quick assistant. Try another." },
    { keys: ["Control", "C"], text: "This shortcut is reserved for system or editing actions." },
    { keys: ["A", "B"], text: "Letters, numbers and the backtick alone cannot be a shortcut. Add a modifier key." },
    { keys: ["Shift", "A", "B"], text: "Consecutive letters cannot be a shortcut." },
  ];
  const { page, fire, calls } = await settingsTab("general", { settings: { assistant_hotkey: "AltLeft+Space" } });
  for (const c of cases) {
    await recordVoice(page, fire, calls, c.keys);
    await page.waitForFunction((t) => document.querySelector('#settings-shortcuts-surface [data-hotkey-family="voice"] [data-hotkey-feedback]').textContent === t, c.text);
    assert.deepEqual(await keycaps(page, "voice"), ["Right Alt"], c.text);
  }
  assert.deepEqual(await calls("ui_update_settings"), []);
  assert.equal(await feedback(page, "voice"), cases.at(-1).text);
  await page.close();
});

test("a capture ends with Escape, with a tab change, and cannot start while a recording holds the keys", opts, async () => {
  const { page, calls } = await settingsTab("general");
  const ends = async () => (await calls("set_hotkey_capture_mode")).filter((a) => a.active === false).length;
  await page.click('#settings-shortcuts-surface [data-hotkey-family="assistant"] [data-hotkey-change]');
  await page.waitForFunction(() => document.querySelector('#settings-shortcuts-surface [data-hotkey-family="assistant"]').hasAttribute("data-capturing"));
  assert.equal(await feedback(page, "assistant"), "Press a new shortcut");
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => !document.querySelector('#settings-shortcuts-surface [data-hotkey-family="assistant"]').hasAttribute("data-capturing"));
  assert.equal(await ends(), 1);
  // The Escape was the capture's: the settings stayed open.
  assert.equal(await page.evaluate(() => document.body.classList.contains("settings-open")), true);

  await page.click('#settings-shortcuts-surface [data-hotkey-family="translation"] [data-hotkey-change]');
  await page.waitForFunction(() => document.querySelector('#settings-shortcuts-surface [data-hotkey-family="translation"]').hasAttribute("data-capturing"));
  await page.click('[data-preview-settings-tab="voice"]');
  await page.waitForFunction(async () => window.__test.calls.filter((c) => c.command === "set_hotkey_capture_mode" && c.args.active === false).length === 2);

  await page.evaluate(() => (window.__captureFree = false));
  await page.click('[data-preview-settings-tab="general"]');
  await page.click('#settings-shortcuts-surface [data-hotkey-family="voice"] [data-hotkey-change]');
  await page.waitForFunction(() => document.querySelector('#settings-shortcuts-surface [data-hotkey-family="voice"] [data-hotkey-feedback]').textContent !== "");
  assert.equal(await feedback(page, "voice"), "Finish the current recording, then change the shortcut.");
  assert.equal(await page.evaluate(() => document.querySelector('#settings-shortcuts-surface [data-hotkey-family="voice"]').hasAttribute("data-capturing")), false);
  await page.close();
});

// ---- voice and translation

test("the microphone picker lists the devices, saves the choice and shows a device gone as not connected", opts, async () => {
  const { page, calls } = await settingsTab("voice");
  const options = () => page.evaluate(() => [...document.querySelectorAll("[data-microphone-options] [data-device]")].map((o) => [o.textContent, o.getAttribute("aria-current") === "true"]));
  await page.click("#modern-microphone-device");
  await page.waitForFunction(() => document.querySelectorAll("[data-microphone-options] [data-device]").length === 3);
  assert.deepEqual(await options(), [["System default microphone", true], ["Built-in Audio", false], ["USB Headset", false]]);
  await page.click('[data-device="USB Headset"]');
  await page.waitForFunction(() => window.__settings.microphone_device === "USB Headset");
  assert.deepEqual((await calls("ui_update_settings")).at(-1), { payload: { microphone_device: "USB Headset" } });
  assert.equal(await page.textContent("#modern-microphone-device"), "USB Headset");
  // Unplugged: the next listing no longer holds it.
  await page.evaluate(() => (window.__devices = ["Built-in Audio"]));
  await page.click("#modern-microphone-device");
  await page.waitForFunction(() => document.getElementById("modern-microphone-device").textContent.includes("not connected"));
  assert.deepEqual(await options(), [["System default microphone", false], ["Built-in Audio", false], ["USB Headset (not connected)", true]]);
  // Leaving the tab closes the list.
  await page.click('[data-preview-settings-tab="general"]');
  assert.equal(await page.evaluate(() => document.querySelector("[data-microphone-options]").hidden), true);
  await page.close();
});

test("the microphone test's meter follows the level the test reports", opts, async () => {
  const { page } = await settingsTab("voice", {
    answers: {
      microphone_test_start: () => ({ active: true, level: 0 }),
      microphone_test_status: () => ({ active: true, level: window.__level ?? 0 }),
      microphone_test_stop: () => ({ active: false, level: 0 }),
    },
  });
  const lit = () => page.evaluate(() => document.querySelectorAll("[data-level-meter] .is-active").length);
  await page.click("[data-microphone-test]");
  await page.waitForFunction(() => window.__test.calls.filter((c) => c.command === "microphone_test_status").length >= 2);
  assert.equal(await lit(), 0);
  await page.evaluate(() => (window.__level = 0.5));
  await page.waitForFunction(() => document.querySelectorAll("[data-level-meter] .is-active").length === 8);
  assert.equal(await page.textContent("[data-microphone-status]"), "Sound detected. Your microphone works.");
  await page.click('[data-preview-settings-tab="general"]');
  await page.click("#preview-settings-close");
  await page.waitForFunction(() => window.__test.calls.some((c) => c.command === "microphone_test_stop"));
  await page.close();
});

test("the spoken languages are the voice service's, and a choice is saved as the input languages", opts, async () => {
  const { page } = await settingsTab("voice", { init: 'window.__capabilities = { languages: ["en", "de", "fr"], max_languages: 2 };' });
  const chips = () => page.evaluate(() => [...document.querySelectorAll("[data-spoken-languages] [data-language]")].map((b) => [b.getAttribute("data-language"), b.getAttribute("aria-pressed")]));
  await page.waitForFunction(() => document.querySelectorAll("[data-spoken-languages] [data-language]").length === 4);
  assert.deepEqual(await chips(), [["", "true"], ["en", "false"], ["de", "false"], ["fr", "false"]]);
  assert.equal(await page.textContent("[data-spoken-languages-title]"), "Spoken languages (select up to 2)");
  await page.click('[data-language="de"]');
  await page.waitForFunction(() => window.__settings.input_languages.join() === "de");
  await page.click('[data-language="fr"]');
  await page.waitForFunction(() => window.__settings.input_languages.join() === "de,fr");
  await page.click('[data-language="en"]');
  await page.waitForFunction(() => document.querySelector("[data-languages-status]").textContent !== "");
  assert.equal(await page.textContent("[data-languages-status]"), "2 languages selected. Deselect one before adding another.");
  await page.click('[data-language=""]');
  await page.waitForFunction(() => window.__settings.input_languages.length === 0);
  await page.close();
});

test("with room for one spoken language, a choice replaces the other and the title states no limit", opts, async () => {
  const { page } = await settingsTab("voice", { init: 'window.__capabilities = { languages: ["en", "de"], max_languages: 1 };' });
  await page.waitForFunction(() => document.querySelectorAll("[data-spoken-languages] [data-language]").length === 3);
  assert.equal(await page.textContent("[data-spoken-languages-title]"), "Spoken languages");
  await page.click('[data-language="de"]');
  await page.waitForFunction(() => window.__settings.input_languages.join() === "de");
  await page.click('[data-language="en"]');
  await page.waitForFunction(() => window.__settings.input_languages.join() === "en");
  await page.close();
});

test("sounds, volume, muting, context and translation controls write their settings; a volume change previews at it", opts, async () => {
  const { page, calls } = await settingsTab("voice", { answers: { preview_recording_sounds: () => null } });
  await page.evaluate(() => {
    const v = document.getElementById("modern-recording-sounds-volume");
    v.value = "80";
    v.dispatchEvent(new Event("change"));
  });
  await page.waitForFunction(() => window.__test.calls.some((c) => c.command === "preview_recording_sounds"));
  assert.equal(await page.evaluate(() => window.__settings.recording_sounds_volume), 80);
  assert.deepEqual(await calls("preview_recording_sounds"), [{ volume: 80 }]);
  // Leaving the tab stops the preview.
  await page.click('[data-preview-settings-tab="appearance"]');
  await page.waitForFunction(() => window.__test.calls.filter((c) => c.command === "preview_recording_sounds").length === 2);
  assert.deepEqual((await calls("preview_recording_sounds")).at(-1), {});
  await page.click('[data-preview-settings-tab="voice"]');
  for (const [id, key] of [
    ["modern-mute-other-audio-toggle", "mute_other_audio_while_recording"],
    ["cleanup-context-enabled", "cleanup_context_enabled"],
    ["modern-translation-cleanup-toggle", "translation_shortcut_cleanup_enabled"],
    ["modern-recording-sounds-toggle", "recording_sounds_enabled"],
  ]) {
    await page.click(`#${id}`);
    await page.waitForFunction((k) => window.__settings[k] === false, key);
  }
  await page.selectOption("#modern-translation-target", "de");
  await page.waitForFunction(() => window.__settings.target_language === "de");
  await page.click("[data-translation-favorite-add]");
  await page.waitForFunction(() => window.__settings.target_language_favorites.join() === "de");
  // The dictionary's two switches are drawn once each.
  assert.equal(await page.evaluate(() => document.querySelectorAll('[data-modern-settings-panel="voice"] input[type="checkbox"]').length), 6);
  await page.close();
});

// ---- appearance and permissions

test("the quick dock turned off elsewhere is turned on again from the appearance tab", opts, async () => {
  const { page } = await settingsTab("appearance", { settings: { quick_dock_enabled: false } });
  await page.waitForFunction(() => document.getElementById("modern-quick-dock-toggle").checked === false);
  await page.click("#modern-quick-dock-toggle");
  await page.waitForFunction(() => window.__settings.quick_dock_enabled === true);
  assert.equal(await page.evaluate(() => document.getElementById("modern-quick-dock-toggle").checked), true);
  await page.close();
});

test("the text-delivery line shows while key posting is not allowed and its retry asks for it", opts, async () => {
  const { page, calls } = await settingsTab("permissions", {
    init: "window.__status.permissions.event_posting.authorized = false;",
    answers: { desktop_request_text_delivery_permission: () => { window.__status.permissions.event_posting.authorized = true; return window.__status; } },
  });
  await page.waitForFunction(() => !document.getElementById("desktop-text-delivery-permission-status").hidden);
  await page.click("[data-text-delivery-retry]");
  await page.waitForFunction(() => document.getElementById("desktop-text-delivery-permission-status").hidden);
  assert.equal((await calls("desktop_request_text_delivery_permission")).length, 1);
  await page.close();
});
