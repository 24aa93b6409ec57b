import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { skipReason, launch, openPage } from "./harness.mjs";

const skip = skipReason();
let browser;
before(async () => {
  if (!skip) browser = await launch();
});
after(async () => browser?.close());

const LANGUAGE = { ui_language_state: () => ({ preference: "en-US", resolvedLocale: "en-US", revision: 0 }) };

async function modules(options = {}) {
  const opened = await openPage(browser, "/fixtures/modules.html", { ...options, answers: { ...LANGUAGE, ...(options.answers ?? {}) } });
  await opened.page.waitForFunction(() => window.__mods);
  return opened;
}

test("motion: an interrupted exit and enter take their share of the duration; feedback ends at scale 1", { skip: skip ?? false }, async () => {
  const { page } = await modules();
  const r = await page.evaluate(() => {
    const { motionEnter, motionExit } = window.__mods.motion;
    const box = document.getElementById("box");
    const settle = (anim, target) => {
      anim.pause();
      let lo = 0;
      let hi = anim.effect.getTiming().duration;
      for (let i = 0; i < 40; i++) {
        const mid = (lo + hi) / 2;
        anim.currentTime = mid;
        const o = Number(getComputedStyle(box).opacity);
        const entering = anim.effect.getKeyframes()[0].opacity === 0 || Number(anim.effect.getKeyframes()[0].opacity) < 0.01;
        if ((o < target) === entering) lo = mid;
        else hi = mid;
      }
    };
    const timing = () => box.getAnimations()[0].effect.getTiming().duration;
    const enter = motionEnter(box, { kind: "dialog" });
    settle(enter, 0.5);
    motionExit(box, { kind: "dialog" });
    const exitDuration = timing();
    box.getAnimations()[0].cancel();
    window.__mods.motion.cancelMotion(box);
    const exit = (motionExit(box, { kind: "panel" }), box.getAnimations()[0]);
    settle(exit, 0.3);
    motionEnter(box, { kind: "panel" });
    const enterDuration = timing();
    window.__mods.motion.cancelMotion(box);
    const feedback = motionEnter(box, { kind: "feedback" });
    const frames = feedback.effect.getKeyframes();
    const scales = frames.map((f) => Number(String(f.scale).split(" ")[0]));
    return { exitDuration, enterDuration, last: scales.at(-1), peak: Math.max(...scales), phase: box.getAttribute("data-motion-phase") };
  });
  assert.ok(Math.abs(r.exitDuration - 75) < 0.5, `exit ${r.exitDuration}`);
  assert.ok(Math.abs(r.enterDuration - 196) < 0.5, `enter ${r.enterDuration}`);
  assert.equal(r.last, 1);
  assert.ok(r.peak > 1, "the feedback spring overshoots");
  assert.equal(r.phase, "enter");
  await page.close();
});

test("motion: hidden elements and reduced motion animate nothing; two exits in a row settle false then true", { skip: skip ?? false }, async () => {
  const { page } = await modules();
  await page.emulateMedia({ reducedMotion: "reduce" });
  assert.equal(await page.evaluate(() => window.__mods.motion.motionEnter(document.getElementById("box"))), null);
  await page.emulateMedia({ reducedMotion: "no-preference" });
  const r = await page.evaluate(async () => {
    const box = document.getElementById("box");
    box.hidden = true;
    const hidden = window.__mods.motion.motionEnter(box);
    box.hidden = false;
    const first = window.__mods.motion.motionExit(box, { duration: 30 });
    const second = window.__mods.motion.motionExit(box, { duration: 30 });
    return { hidden, results: await Promise.all([first, second]) };
  });
  assert.deepEqual(r, { hidden: null, results: [false, true] });
  await page.close();
});

test("toasts: tone times, at most three, one toast for equal descriptors in any key order", { skip: skip ?? false }, async () => {
  const { page } = await modules({ clock: true });
  const count = () => page.evaluate(() => document.querySelectorAll("#toast .app-toast").length);
  for (const [tone, ms] of [["success", 3000], ["error", 6000], ["warning", 5000], ["info", 3000]]) {
    await page.evaluate((tone) => window.__mods.toast.showToast(window.__mods.i18n.createMessageDescriptor("popupClose.close"), { tone }), tone);
    await page.mouse.move(0, 0);
    await page.clock.runFor(ms - 1);
    assert.equal(await count(), 1, `${tone} still shown`);
    await page.clock.runFor(1);
    assert.equal(await count(), 0, `${tone} gone after ${ms} ms`);
  }
  await page.evaluate(() => {
    const { showToast } = window.__mods.toast;
    const { createMessageDescriptor: d } = window.__mods.i18n;
    for (const text of ["one", "two", "three", "four"]) showToast(text);
    showToast(d("confirmDialog.actionCouldNotBeCompleted", { value: "x", extra: 1 }), { error: true });
  });
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll("#toast .app-toast-copy")].map((e) => e.textContent)), ["three", "four", "Action could not be completed: x"]);
  await page.clock.runFor(4000);
  await page.evaluate(() => window.__mods.toast.showToast(window.__mods.i18n.createMessageDescriptor("confirmDialog.actionCouldNotBeCompleted", { extra: 1, value: "x" }), { tone: "error" }));
  assert.equal(await page.evaluate(() => document.querySelectorAll("#toast .is-error").length), 1);
  await page.clock.runFor(5999);
  assert.equal(await page.evaluate(() => document.querySelectorAll("#toast .is-error").length), 1, "the refresh restarted the full time");
  await page.clock.runFor(1);
  assert.equal(await page.evaluate(() => document.querySelectorAll("#toast .is-error").length), 0);
  await page.close();
});

test("confirmation: native first, the in-page dialog when native fails", { skip: skip ?? false }, async () => {
  const native = await modules({ answers: { desktop_native_confirm: () => true } });
  assert.equal(await native.page.evaluate(() => window.__mods.dialogs.confirmAction({ title: "Delete?", tone: "danger" })), true);
  const args = await native.page.evaluate(() => window.__test.calls.find((c) => c.command === "desktop_native_confirm").args.options);
  assert.deepEqual(args, { title: "Delete?", description: "", confirmLabel: "Confirm", cancelLabel: "Cancel", danger: true });
  assert.equal(await native.page.evaluate(() => document.querySelectorAll("dialog").length), 0);
  await native.page.close();

  const { page } = await modules({ answers: { desktop_native_confirm: () => Promise.reject(new Error("no alert")) } });
  const pending = page.evaluate(() => window.__mods.dialogs.confirmAction({ title: "Sign out?" }));
  await page.waitForSelector("dialog.ui-confirm-dialog[open]");
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Confirm");
  await page.click("dialog .btn-primary");
  assert.equal(await pending, true);
  await page.waitForFunction(() => !document.querySelector("dialog"));
  await page.close();
});

test("confirmation with an action: danger focuses Cancel, a failure keeps the dialog with its error", { skip: skip ?? false }, async () => {
  const { page } = await modules();
  await page.evaluate(() => {
    window.__attempts = 0;
    window.__result = window.__mods.dialogs.confirmAction({
      title: "Remove all?",
      tone: "danger",
      onConfirm: async () => {
        window.__attempts += 1;
        if (window.__attempts === 1) throw new Error("disk full");
      },
    });
  });
  await page.waitForSelector("dialog.ui-confirm-dialog[open]");
  assert.equal(await page.evaluate(() => document.activeElement.className), "btn btn-secondary");
  await page.click("dialog .btn-danger");
  await page.waitForFunction(() => !document.querySelector("dialog .ui-dialog-error").hidden);
  assert.equal(await page.textContent("dialog .ui-dialog-error"), "Action could not be completed: disk full");
  assert.equal(await page.evaluate(() => document.activeElement.className), "btn btn-danger");
  await page.click("dialog .btn-danger");
  assert.equal(await page.evaluate(() => window.__result), true);
  assert.equal(await page.evaluate(() => window.__attempts), 2);
  await page.close();
});

test("disclosure menus open upwards without room below and close when the summary scrolls out", { skip: skip ?? false }, async () => {
  const { page } = await modules();
  await page.setViewportSize({ width: 800, height: 600 });
  await page.evaluate(() => {
    window.__unbind = window.__mods.menus.bindDisclosureMenus(document, "details.menu");
    const scroller = document.getElementById("scroller");
    scroller.scrollIntoView();
  });
  await page.click("#menu summary");
  await page.waitForFunction(() => document.getElementById("menu").open && document.querySelector("#menu .menu-panel").getAnimations().length === 0);
  const placed = await page.evaluate(() => {
    const s = document.querySelector("#menu summary").getBoundingClientRect();
    const p = document.querySelector("#menu .menu-panel").getBoundingClientRect();
    return { up: p.bottom <= s.top, gap: Math.round(s.top - p.bottom) };
  });
  assert.deepEqual(placed, { up: true, gap: 4 });
  await page.evaluate(() => (document.getElementById("scroller").scrollTop = 400));
  await page.waitForFunction(() => !document.getElementById("menu").open, null, { timeout: 5000 });
  await page.close();
});

test("card morph: the capsule origin is read strictly; without one the card shows at once; with one it grows from the capsule's rectangle", { skip: skip ?? false }, async () => {
  const { page } = await modules({
    answers: {
      card_capsule_origin: (args, n) =>
        n === 0 ? { x: 10, y: 20, width: 100, height: 30, radius: 15 } : n === 1 ? { x: "10", y: 20, width: 100, height: 30 } : Promise.reject(new Error("no capsule")),
    },
  });
  const origins = await page.evaluate(async () => {
    const invoke = window.__PARLINO__.invoke;
    const { capsuleOrigin } = window.__mods.morph;
    return [await capsuleOrigin(invoke), await capsuleOrigin(invoke), await capsuleOrigin(invoke)];
  });
  assert.deepEqual(origins, [{ x: 10, y: 20, width: 100, height: 30, radius: 15 }, null, null]);

  const none = await page.evaluate(async () => {
    const card = document.getElementById("card");
    card.style.clipPath = "inset(10px)";
    card.firstElementChild.style.opacity = "0";
    await window.__mods.morph.morphCardIn(card, null);
    return { clip: card.style.clipPath, child: card.firstElementChild.style.opacity, running: card.getAnimations().length };
  });
  assert.deepEqual(none, { clip: "", child: "", running: 0 });

  const grow = await page.evaluate(async () => {
    const card = document.getElementById("card");
    card.style.setProperty("--voice-bar-morph-duration", ".2s");
    const done = window.__mods.morph.morphCardIn(card, { x: 10, y: 20, width: 100, height: 30, radius: 15 });
    const [clip] = card.getAnimations();
    const first = { from: clip.effect.getKeyframes()[0].clipPath, duration: clip.effect.getTiming().duration, child: card.firstElementChild.style.opacity };
    clip.finish();
    await new Promise((r) => setTimeout(r, 0));
    for (const a of card.firstElementChild.getAnimations()) a.finish();
    await done;
    return { ...first, clip: card.style.clipPath, childAfter: card.firstElementChild.style.opacity };
  });
  assert.deepEqual(grow, { from: "inset(20px 190px 150px 10px round 15px)", duration: 200, child: "0", clip: "", childAfter: "" });
  await page.close();
});

test("panel swap: going back mid-swap fades the newer panel over the full duration above the previous one, and the end restores every style", { skip: skip ?? false }, async () => {
  const { page } = await modules();
  const r = await page.evaluate(async () => {
    const { swapPanels } = window.__mods.motion;
    const views = document.getElementById("views");
    const a = document.getElementById("view-a");
    const b = document.getElementById("view-b");
    const styles = () => [views, a, b].map((el) => el.style.cssText);
    const before = styles();
    const show = (on, off) => () => {
      off.hidden = true;
      on.hidden = false;
      return on.id;
    };
    const results = [swapPanels(views, a, b, show(b, a), { duration: 400 }), swapPanels(views, b, a, show(a, b), { duration: 400 })];
    const fades = b.getAnimations();
    const during = {
      results,
      layers: [a.getAttribute("data-panel-transition-layer"), b.getAttribute("data-panel-transition-layer")],
      fades: fades.map((f) => [f.effect.getTiming().duration, f.effect.getTiming().delay]),
      previousAnimates: a.getAnimations().length,
      order: [a.style.zIndex, b.style.zIndex],
    };
    for (const f of fades) f.finish();
    await new Promise((resolve) => setTimeout(resolve, 0));
    const after = {
      transition: views.hasAttribute("data-panel-transition"),
      layers: [a.getAttribute("data-panel-transition-layer"), b.getAttribute("data-panel-transition-layer")],
      restored: JSON.stringify(styles()) === JSON.stringify(before),
    };
    return { during, after };
  });
  assert.deepEqual(r.during, { results: ["view-b", "view-a"], layers: ["incoming", "outgoing"], fades: [[400, 0]], previousAnimates: 0, order: ["0", "1"] });
  assert.deepEqual(r.after, { transition: false, layers: [null, null], restored: true });
  await page.close();
});
