import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { skipReason, launch, openPage } from "./harness.mjs";

const skip = skipReason();
let browser;
before(async () => {
  if (!skip) browser = await launch();
});
after(async () => browser?.close());

const ANSWERS = {
  ui_language_state: () => ({ preference: "en-US", resolvedLocale: "en-US", revision: 0 }),
  quick_dock_shortcuts: () => ({ settings_revision: 1, voice: "Fn", assistant: "Alt+Space", translation: null, target_language: "de" }),
  quick_dock_set_expanded: (args) => {
    const w = args.expanded ? 780 : 128;
    const h = args.expanded ? 500 : 70;
    window.__rev = (window.__rev ?? 0) + 1;
    return { width: w, height: h, scale: 1, generation: window.__gen ?? 3, revision: window.__rev, visibleBounds: { left: 0, top: 0, right: w, bottom: h } };
  },
  quick_dock_motion_snapshot: () => null,
  quick_dock_set_menu_open: () => null,
  quick_dock_action: () => null,
  ui_history_list: () => ({
    items: [
      { id: "1", kind: "voice", clean_text: "  hello there  ", raw_text: "hello there" },
      { id: "2", kind: "transform", clean_text: "rewritten" },
    ],
    total: 2,
    next_cursor: null,
  }),
};

async function dock() {
  const opened = await openPage(browser, "/quick-dock.html", { label: "quick-dock", answers: ANSWERS, clock: true });
  const { page } = opened;
  await page.waitForFunction(() => window.parlinoQuickDock?.state().layout !== null);
  return opened;
}
const calls = (page, command) => page.evaluate((c) => window.__test.calls.filter((x) => x.command === c).map((x) => x.args), command);
const state = (page) => page.evaluate(() => window.parlinoQuickDock.state());
const expandSettled = async (page) => {
  await page.evaluate(() => window.parlinoQuickDock.expand());
  await page.clock.runFor(400);
};
const press = (page, id) =>
  page.evaluate((i) => document.getElementById(i).dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, cancelable: true })), id);

test("layouts: an older one or another generation's expansion answer changes nothing", { skip: skip ?? false }, async () => {
  const { page } = await dock();
  const ready = (await calls(page, "quick_dock_motion_snapshot")).filter((a) => a.snapshot.diagnostic?.reason === "ready");
  assert.equal(ready.length, 1);
  assert.equal((await state(page)).layout.generation, 3);

  await page.evaluate(() =>
    window.__test.fire("parlino:quick-dock-layout", { width: 128, height: 70, scale: 1, generation: 2, revision: 99, visibleBounds: { left: 0, top: 0, right: 128, bottom: 70 } }, "quick-dock"),
  );
  assert.equal((await state(page)).layout.generation, 3);

  await page.evaluate(() => (window.__gen = 4));
  await expandSettled(page);
  const s = await state(page);
  assert.equal(s.confirmed, false);
  assert.equal(s.target, 0);
  assert.equal(s.progress, 0);
});

test("buttons act only on a settled, confirmed expansion", { skip: skip ?? false }, async () => {
  const { page } = await dock();
  await press(page, "voice-button");
  assert.equal((await calls(page, "quick_dock_action")).length, 0);

  await page.evaluate(() => window.parlinoQuickDock.expand());
  await page.clock.runFor(100);  // moving
  await press(page, "voice-button");
  assert.equal((await calls(page, "quick_dock_action")).length, 0);

  await page.clock.runFor(300);
  assert.equal((await state(page)).progress, 1);
  await press(page, "voice-button");
  assert.deepEqual(await calls(page, "quick_dock_action"), [{ action: "dictation" }]);
});

test("the menu reports its close 174 ms later and suspend and resume send snapshots", { skip: skip ?? false }, async () => {
  const { page } = await dock();
  await expandSettled(page);
  await page.evaluate(() => window.parlinoQuickDock.openMenu());
  await page.clock.runFor(50);
  const opened = await calls(page, "quick_dock_set_menu_open");
  assert.equal(opened.at(-1).open, true);
  assert.ok(opened.at(-1).menuRect.width > 0 && opened.at(-1).menuRect.width <= 280);
  // Two entries; the transform's shows its clean text and has no more-actions menu.
  const texts = await page.$$eval("#dock-history-list li .qd-text", (els) => els.map((e) => e.textContent));
  assert.deepEqual(texts, ["hello there", "rewritten"]);
  assert.equal(await page.$$eval("#dock-history-list li[data-kind=transform] [data-history-more]", (els) => els.length), 0);

  await page.evaluate(() => window.parlinoQuickDock.closeMenu());
  await page.clock.runFor(173);
  assert.equal((await calls(page, "quick_dock_set_menu_open")).at(-1).open, true);
  await page.clock.runFor(1);
  assert.equal((await calls(page, "quick_dock_set_menu_open")).at(-1).open, false);

  await page.evaluate(() => window.__test.fire("parlino:quick-dock-suspend", null, "quick-dock"));
  await page.evaluate(() => window.__test.fire("parlino:quick-dock-resume", null, "quick-dock"));
  const reasons = (await calls(page, "quick_dock_motion_snapshot")).map((a) => a.snapshot.diagnostic?.reason).filter(Boolean);
  assert.deepEqual(reasons.slice(-2), ["suspend", "resume"]);
  assert.equal((await state(page)).suspended, false);
});

test("a menu opened away from the pointer opens though the not-hovered heartbeat comes while the dock expands", { skip: skip ?? false }, async () => {
  // The expansion's answer comes 400 ms late, past the collapse delay after a not-hovered report.
  const answer = ANSWERS.quick_dock_set_expanded;
  const slow = { ...ANSWERS, quick_dock_set_expanded: `(args) => args.expanded ? new Promise((done) => setTimeout(() => done((${answer})(args)), 400)) : (${answer})(args)` };
  const opened = await openPage(browser, "/quick-dock.html", { label: "quick-dock", answers: slow, clock: true });
  const { page } = opened;
  await page.waitForFunction(() => window.parlinoQuickDock?.state().layout !== null);
  await page.evaluate(() => void window.parlinoQuickDock.openMenu());
  for (let t = 0; t < 4; ++t) {
    await page.evaluate(() => window.__test.fire("parlino:quick-dock-native-hover", { hovered: false, generation: 3 }, "quick-dock"));
    await page.clock.runFor(250);
  }
  assert.equal((await state(page)).menuOpen, true);
  assert.equal((await calls(page, "quick_dock_set_menu_open")).at(-1).open, true);
});

// Native code's expansion as a stand-in keeps it: a call with the held generation sets it, one without
// only answers the layout; an expansion's answer comes `delay` ms after the call.
const keeping = (delay) => ({
  ...ANSWERS,
  quick_dock_set_expanded: `(args) => {
    if (args.generation === 3) window.__expanded = args.expanded;
    window.__rev = (window.__rev ?? 0) + 1;
    const [w, h] = window.__expanded ? [780, 500] : [128, 70];
    const layout = { width: w, height: h, scale: 1, generation: 3, revision: window.__rev, visibleBounds: { left: 0, top: 0, right: w, bottom: h } };
    return args.expanded ? new Promise((done) => setTimeout(() => done(layout), ${delay})) : layout;
  }`,
});

test("the preparation that runs again when the page becomes visible leaves an expansion alone", { skip: skip ?? false }, async () => {
  for (const { when, delay, before } of [
    { when: "while the expansion's answer is on its way", delay: 200, before: 50 },
    { when: "once the dock has expanded", delay: 0, before: 400 },
  ]) {
    const { page } = await openPage(browser, "/quick-dock.html", { label: "quick-dock", answers: keeping(delay), clock: true });
    await page.waitForFunction(() => window.parlinoQuickDock?.state().layout !== null);
    await page.evaluate(() => void window.parlinoQuickDock.expand());
    await page.clock.runFor(before);
    await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
    await page.clock.runFor(600);
    assert.equal(await page.evaluate(() => window.__expanded), true, when);
    const s = await state(page);
    assert.deepEqual([s.target, s.progress, s.layout.width], [1, 1, 780], when);
  }
});

test("an open menu is placed again when the window's size comes after the expansion's answer", { skip: skip ?? false }, async () => {
  // The window manager resizes the window after the expansion is answered: the answer still has its small size.
  const late = { ...ANSWERS, quick_dock_set_expanded: `(args) => { window.__rev = (window.__rev ?? 0) + 1; return { width: 128, height: 70, scale: 1, generation: 3, revision: window.__rev, visibleBounds: { left: 0, top: 0, right: 128, bottom: 70 } }; }` };
  const { page } = await openPage(browser, "/quick-dock.html", { label: "quick-dock", answers: late, clock: true });
  await page.waitForFunction(() => window.parlinoQuickDock?.state().layout !== null);
  await page.evaluate(() => window.parlinoQuickDock.openMenu());
  await page.clock.runFor(50);
  assert.ok((await calls(page, "quick_dock_set_menu_open")).at(-1).menuRect.width < 128);
  await page.setViewportSize({ width: 780, height: 500 });
  await page.evaluate(() =>
    window.__test.fire("parlino:quick-dock-layout", { width: 780, height: 500, scale: 1, generation: 3, revision: 99, visibleBounds: { left: 0, top: 0, right: 780, bottom: 500 } }, "quick-dock"),
  );
  await page.clock.runFor(400);
  const rect = (await calls(page, "quick_dock_set_menu_open")).at(-1).menuRect;
  assert.ok(rect.width > 200 && rect.width <= 280, `the menu is ${rect.width} wide`);
  assert.ok(rect.top >= 0 && rect.top + rect.height <= 500, `the menu spans ${rect.top} to ${rect.top + rect.height}`);
});

// ---- the menu's history actions, sections and settings

const WAV = () => {
  const samples = 4410;
  const bytes = new DataView(new ArrayBuffer(44 + samples * 2));
  const text = (at, s) => [...s].forEach((c, i) => bytes.setUint8(at + i, c.charCodeAt(0)));
  text(0, "RIFF");
  bytes.setUint32(4, 36 + samples * 2, true);
  text(8, "WAVEfmt ");
  bytes.setUint32(16, 16, true);
  bytes.setUint16(20, 1, true);
  bytes.setUint16(22, 1, true);
  bytes.setUint32(24, 44100, true);
  bytes.setUint32(28, 88200, true);
  bytes.setUint16(32, 2, true);
  bytes.setUint16(34, 16, true);
  text(36, "data");
  bytes.setUint32(40, samples * 2, true);
  return bytes.buffer;
};

const MENU_ANSWERS = {
  ...ANSWERS,
  quick_dock_shortcuts: () =>
    window.__shortcuts ?? {
      settings_revision: 1,
      settings_applied: true,
      voice: "Fn",
      assistant: "Alt+Space",
      translation: null,
      target_language: "de",
      input_languages: [],
      translation_shortcut_cleanup_enabled: true,
    },
  ui_history_list: () => ({ items: window.__items ?? [], total: (window.__items ?? []).length, next_cursor: null }),
  ui_history_audio: (args, n) => (n < 2 ? window.__wav() : Promise.reject({ id: "native.app.action_failed", values: {} })),
  ui_open_history_audio: () => Promise.reject({ id: "native.app.action_failed", values: {} }),
  ui_reprocess_history: (args, n) =>
    n === 0 ? new Promise((resolve) => (window.__finishReprocess = resolve)) : Promise.reject({ id: "native.app.action_failed", values: {} }),
  ui_update_settings: (args, n) => window.__receipt(args, n),
  ui_reapply_settings: () => ({ applied: true }),
  productivity_open_manager: () => null,
};

async function openedMenu({ items = [], init } = {}) {
  const opened = await openPage(browser, "/quick-dock.html", {
    label: "quick-dock",
    answers: MENU_ANSWERS,
    clock: true,
    init: `window.__items = ${JSON.stringify(items)}; window.__wav = ${WAV.toString()}; ${init ?? ""}`,
  });
  const { page } = opened;
  await page.waitForFunction(() => window.parlinoQuickDock?.state().layout !== null);
  await expandSettled(page);
  await page.evaluate(() => window.parlinoQuickDock.openMenu());
  await page.clock.runFor(50);
  return opened;
}
const statusText = (page) => page.$eval("#menu-status", (el) => (el.hidden ? null : el.textContent));
// The entry's more-actions menu as { action: enabled }, closed again afterwards; null without one.
const actionsOf = (page, index) =>
  page.evaluate((i) => {
    const more = document.querySelectorAll("#dock-history-list li")[i].querySelector("[data-history-more]");
    if (!more) return null;
    more.click();
    const items = [...document.querySelectorAll("[data-history-actions] [data-history-action]")];
    const offered = Object.fromEntries(items.map((b) => [b.dataset.historyAction, !b.disabled]));
    more.click();
    return offered;
  }, index);
const clickAction = (page, index, action) =>
  page.evaluate(
    ([i, a]) => {
      document.querySelectorAll("#dock-history-list li")[i].querySelector("[data-history-more]").click();
      document.querySelector(`[data-history-actions] [data-history-action="${a}"]`).click();
    },
    [index, action],
  );

test("an entry's more actions follow its audio, text and processing, one reprocessing at a time", { skip: skip ?? false }, async () => {
  const entry = (id, more) => ({ id, kind: "voice", status: "completed", clean_text: "text", raw_text: "text", capabilities: { audio: true }, ...more });
  const { page } = await openedMenu({
    items: [entry("1"), entry("2", { status: "processing", capabilities: { audio: false } })],
  });
  const all = { play: true, open: true, recognize: true, clean: true, "view-all": true };
  assert.deepEqual(await actionsOf(page, 0), all);
  assert.deepEqual(await actionsOf(page, 1), { ...all, play: false, open: false, recognize: false, clean: false });

  await page.evaluate(
    (items) => {
      window.__items = items;
      window.__test.fire("parlino:history-changed", null, "quick-dock");
    },
    [entry("3", { clean_text: " ", raw_text: "", retry_raw_text: "" }), { id: "4", kind: "transform", clean_text: "rewritten" }],
  );
  await page.clock.runFor(50);
  assert.deepEqual(await actionsOf(page, 0), { ...all, clean: false });
  assert.equal(await actionsOf(page, 1), null);

  // Transcribing again runs alone: meanwhile neither entry can start another; afterwards the list reloads.
  await page.evaluate((items) => (window.__items = items), [entry("1"), entry("2")]);
  await page.evaluate(() => window.__test.fire("parlino:history-changed", null, "quick-dock"));
  await page.clock.runFor(50);
  await clickAction(page, 0, "recognize");
  await page.clock.runFor(10);
  assert.equal(await statusText(page), "Transcribing again…");
  assert.deepEqual(await actionsOf(page, 1), { ...all, recognize: false, clean: false });
  assert.deepEqual(await calls(page, "ui_reprocess_history"), [{ id: 1, action: "recognize" }]);
  const loads = (await calls(page, "ui_history_list")).length;
  await page.evaluate(() => window.__finishReprocess(null));
  await page.clock.runFor(50);
  assert.equal((await calls(page, "ui_history_list")).length, loads + 1);
  assert.equal(await statusText(page), null);

  await clickAction(page, 1, "clean");
  await page.clock.runFor(50);
  assert.deepEqual((await calls(page, "ui_reprocess_history")).at(-1), { id: 2, action: "clean" });
  assert.equal(await statusText(page), "Processing did not finish. Open “View all” for details.");
});

test("one player plays a recording without download or rate controls; failures say what failed", { skip: skip ?? false }, async () => {
  const voice = { id: "7", kind: "voice", status: "completed", clean_text: "hi", capabilities: { audio: true } };
  const { page } = await openedMenu({ items: [voice] });
  await clickAction(page, 0, "play");
  await page.clock.runFor(50);
  await clickAction(page, 0, "play");
  await page.clock.runFor(50);
  const players = await page.$$eval("#dock-history-player audio", (els) => els.map((a) => a.getAttribute("controlslist")));
  assert.deepEqual(players, ["nodownload noplaybackrate"]);
  assert.deepEqual(await calls(page, "ui_history_audio"), [{ id: 7 }, { id: 7 }]);
  // Only an autoplay refusal may be reported for bytes that arrived.
  assert.ok([null, "Click the player to continue playback."].includes(await statusText(page)));

  await clickAction(page, 0, "play");
  await page.clock.runFor(50);
  assert.equal(await statusText(page), "Could not play the recording. Please try again.");
  assert.equal(await page.$$eval("#dock-history-player audio", (els) => els.length), 0);

  await clickAction(page, 0, "open");
  await page.clock.runFor(50);
  assert.deepEqual(await calls(page, "ui_open_history_audio"), [{ id: 7 }]);
  assert.equal(await statusText(page), "Could not open the recording location. Please try again.");

  // The menu's close stops and drops the player.
  await page.evaluate(() => window.parlinoQuickDock.closeMenu({ immediate: true }));
  assert.equal(await page.$$eval("#dock-history-player audio", (els) => els.length), 0);
});

test("sections open beside the menu, in its place without room, and Escape closes the innermost", { skip: skip ?? false }, async () => {
  const { page } = await openedMenu({ items: [{ id: "1", kind: "voice", status: "completed", clean_text: "a", capabilities: { audio: true } }] });
  await page.click("#menu-languages [data-section-toggle]");
  await page.clock.runFor(20);
  let report = (await calls(page, "quick_dock_set_menu_open")).at(-1);
  assert.equal(report.open, true);
  assert.equal(report.submenuRect.width, 254);
  assert.ok(report.submenuRect.left >= report.menuRect.left + report.menuRect.width);
  assert.ok(report.submenuRect.left + report.submenuRect.width <= 780 - 8);
  assert.equal(await page.$eval("[data-section-back]", (el) => getComputedStyle(el).display), "none");

  // Escape: the entry's actions, then the section, then the menu.
  await page.evaluate(() => document.querySelector("[data-history-more]").click());
  const escape = () => page.keyboard.press("Escape");
  await escape();
  assert.equal(await page.$$eval("[data-history-actions]", (els) => els.length), 0);
  assert.equal(await page.$eval("#dock-input-languages", (el) => el.hidden), false);
  await escape();
  assert.equal(await page.$eval("#dock-input-languages", (el) => el.hidden), true);
  assert.equal((await calls(page, "quick_dock_set_menu_open")).at(-1).submenuRect, null);
  assert.equal((await state(page)).menuOpen, true);
  await escape();
  assert.equal((await state(page)).menuOpen, false);

  // Visible bounds with no room beside the menu: the section takes the menu's place.
  await page.clock.runFor(200);
  await page.evaluate(() =>
    window.__test.fire("parlino:quick-dock-layout", { width: 780, height: 500, scale: 1, generation: 3, revision: 90, visibleBounds: { left: 0, top: 0, right: 480, bottom: 500 } }, "quick-dock"),
  );
  await page.evaluate(() => window.parlinoQuickDock.openMenu());
  await page.clock.runFor(50);
  await page.click("#menu-cleanup [data-section-toggle]");
  await page.clock.runFor(20);
  assert.equal((await state(page)).compact, true);
  report = (await calls(page, "quick_dock_set_menu_open")).at(-1);
  assert.equal(report.submenuRect, null);
  assert.ok(report.menuRect.left + report.menuRect.width <= 480 - 8);
  assert.equal(await page.$eval("#dock-history-list", (el) => getComputedStyle(el).display), "none");
  assert.equal(await page.$eval("#dock-open-writing-style", (el) => el.offsetParent !== null), true);
  await page.click("[data-section-back]");
  assert.equal(await page.$eval("#dock-history-list", (el) => getComputedStyle(el).display), "block");
});

test("the cleanup toggle and the language editor write through the settings writer", { skip: skip ?? false }, async () => {
  const { page } = await openedMenu({
    init: `window.__receipt = (args, n) => {
      const stored = (applied, revision) => {
        window.__stored = { ...window.__stored, ...args.payload };
        return { persisted: true, applied, settings: window.__stored, settings_revision: revision };
      };
      if (n === 0) return new Promise((resolve) => (window.__answerFirst = () => resolve(stored(false, 2))));
      if (n === 1) return { persisted: false };
      return stored(true, 2 + n);
    };
    window.__stored = { input_languages: [], translation_shortcut_cleanup_enabled: true };`,
  });
  const summary = () => page.$eval("#language-summary", (el) => el.textContent);
  assert.equal(await summary(), "Auto-detect");
  await page.click("#menu-cleanup [data-section-toggle]");
  const toggle = "#dock-translation-cleanup-toggle";
  assert.equal(await page.$eval(toggle, (el) => el.checked), true);

  // Stored but not applied: the busy mark while it saves, then the offer to apply it again.
  await page.click(toggle);
  assert.deepEqual(await page.$eval(toggle, (el) => [el.getAttribute("aria-busy"), el.checked]), ["true", false]);
  await page.evaluate(() => window.__answerFirst());
  await page.clock.runFor(20);
  assert.deepEqual((await calls(page, "ui_update_settings")).at(-1), { payload: { translation_shortcut_cleanup_enabled: false } });
  assert.equal(await page.$eval(toggle, (el) => el.getAttribute("aria-busy")), "false");
  assert.equal(await statusText(page), "Saved. Apply again to use these settings.");
  assert.equal(await page.$eval("#dock-settings-apply-retry", (el) => el.hidden), false);
  await page.click("#dock-settings-apply-retry");
  await page.clock.runFor(20);
  assert.equal((await calls(page, "ui_reapply_settings")).length, 1);
  assert.equal(await page.$eval("#dock-settings-apply-retry", (el) => el.hidden), true);
  assert.equal(await statusText(page), null);

  // A refused save leaves the stored value shown.
  await page.click(toggle);
  await page.clock.runFor(20);
  assert.equal(await statusText(page), "Couldn’t save. Your previous settings are unchanged.");
  assert.equal(await page.$eval(toggle, (el) => el.checked), false);

  // The language editor writes one language; an older shortcut payload changes nothing.
  await page.click("#menu-languages [data-section-toggle]");
  await page.click('#dock-input-languages [data-input-language="de"]');
  await page.clock.runFor(20);
  assert.deepEqual((await calls(page, "ui_update_settings")).at(-1), { payload: { input_languages: ["de"] } });
  assert.equal(await summary(), "German");
  assert.equal(await page.$eval('[data-input-language="de"]', (el) => el.getAttribute("aria-checked")), "true");
  await page.evaluate(() =>
    window.__test.fire("parlino:quick-dock-shortcuts", { settings_revision: 3, voice: "Fn", assistant: "Alt+Space", input_languages: ["fr"], translation_shortcut_cleanup_enabled: true }, "quick-dock"),
  );
  assert.equal(await summary(), "German");
  assert.equal(await page.$eval(toggle, (el) => el.checked), false);
  // The output settings' event carries only its own keys: the rest of the mirror stays.
  await page.evaluate(() =>
    window.__test.fire("parlino:output-settings-changed", { voice_cleanup_enabled: true, translation_shortcut_cleanup_enabled: true, target_language: null }, "quick-dock"),
  );
  assert.equal(await page.$eval(toggle, (el) => el.checked), true);
  assert.equal(await summary(), "German");
  assert.equal(await page.$eval("#voice-button", (el) => el.title), "Voice input · Fn");
  await page.click('#dock-input-languages [data-input-language=""]');
  await page.clock.runFor(20);
  assert.deepEqual((await calls(page, "ui_update_settings")).at(-1), { payload: { input_languages: [] } });
  assert.equal(await summary(), "Auto-detect");
});
