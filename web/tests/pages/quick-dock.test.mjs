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
    window.__test.fire("parlino:quick-dock-layout", { width: 128, height: 70, scale: 1, generation: 2, revision: 99, visibleBounds: { left: 0, top: 0, right: 128, bottom: 70 } }),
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
