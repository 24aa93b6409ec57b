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
  card_capsule_origin: () => null,
  dictionary_notice_ready: () => null,
  dictionary_notice_resize: () => null,
  dictionary_notice_dismiss: () => null,
};
const ENTRY = { id: "e1", term: "  Kyo<b>to</b> ", version: 3, activation_id: "a1", activation_version: 3, creation_operation_id: "op1" };
const notice = (over = {}) => ({ noticeId: "4:1", accountId: "u1", accountRevision: 4, entries: [ENTRY], ...over });

async function noticePage(answers = {}, options = {}) {
  const opened = await openPage(browser, "/dictionary-notice.html", {
    label: "dictionary-notice",
    clock: true,
    answers: { ...ANSWERS, ...answers },
    ...options,
  });
  return opened;
}
const ready = (page) => page.waitForFunction(() => window.__test.calls.some((c) => c.command === "dictionary_notice_ready"));
const fire = (page, event, payload = null) => page.evaluate(([e, p]) => window.__test.fire(e, p, "dictionary-notice"), [event, payload]);
const calls = (page, command) => page.evaluate((c) => window.__test.calls.filter((x) => x.command === c).map((x) => x.args), command);
const click = (page, name) => page.evaluate((n) => document.querySelector(`[data-notice-${n}]`).click(), name);
async function pointAtCard(page) {
  const r = await page.evaluate(() => {
    const b = document.querySelector("[data-notice-card]").getBoundingClientRect();
    return { x: b.left + b.width / 2, y: b.top + b.height / 2 };
  });
  await page.mouse.move(r.x, r.y);
}
const card = (page) =>
  page.evaluate(() => {
    const $ = (n) => document.querySelector(`[data-notice-${n}]`);
    return {
      hidden: $("card").hidden,
      term: $("term").textContent,
      undoHidden: $("undo").hidden,
      expired: $("expired").hidden ? null : $("expired").textContent.trim(),
      error: $("error-line").hidden ? null : $("error").textContent,
      ring: $("ring").style.getPropertyValue("stroke-dashoffset"),
      tone: $("card").classList.contains("attention") ? "attention" : "info",
    };
  });

test("notices: ready after the listeners; bad payloads and a second notice are ignored", { skip: skip ?? false }, async () => {
  const { page } = await noticePage();
  await ready(page);
  const listened = await page.evaluate(() => window.__test.listeners());
  for (const e of ["dictionary-learning-notice", "dictionary-notice-reset", "dictionary-notice-suspend", "dictionary-notice-resume"])
    assert.ok(listened.includes(e), e);

  for (const bad of [
    notice({ entries: [ENTRY, { ...ENTRY, id: "e2" }] }),
    notice({ noticeId: "" }),
    notice({ accountRevision: 2.5 }),
    notice({ accountRevision: -1 }),
    notice({ entries: [{ ...ENTRY, term: "   " }] }),
  ]) {
    await fire(page, "dictionary-learning-notice", bad);
    assert.equal((await card(page)).hidden, true, JSON.stringify(bad));
  }
  await fire(page, "dictionary-learning-notice", notice());
  assert.deepEqual(await card(page), { hidden: false, term: "Kyo<b>to</b>", undoHidden: false, expired: null, error: null, ring: "0", tone: "info" });
  await fire(page, "dictionary-learning-notice", notice({ noticeId: "4:2", entries: [{ ...ENTRY, term: "Osaka" }] }));
  assert.equal((await card(page)).term, "Kyo<b>to</b>", "a second notice waits for the first to close");

  await page.clock.runFor(5100);
  await page.waitForFunction(() => document.querySelector("[data-notice-card]").hidden);
  assert.deepEqual(await calls(page, "dictionary_notice_dismiss"), [{ noticeId: "4:1" }]);
  await fire(page, "dictionary-learning-notice", notice({ noticeId: "4:2", entries: [{ ...ENTRY, term: "Osaka" }] }));
  assert.equal((await card(page)).term, "Osaka", "after the close the next one shows");
  await page.close();
});

test("countdown: hovering six seconds holds the card; leaving resumes the time that was left", { skip: skip ?? false }, async () => {
  const { page } = await noticePage();
  await ready(page);
  await fire(page, "dictionary-learning-notice", notice());
  await page.clock.runFor(2000);
  await pointAtCard(page);
  await page.clock.runFor(6000);
  assert.equal((await card(page)).hidden, false);
  await page.mouse.move(4, 700);
  await page.clock.runFor(2900);
  assert.equal((await card(page)).hidden, false, "3 s were left, not a fresh 5 s");
  await page.clock.runFor(200);
  await page.waitForFunction(() => document.querySelector("[data-notice-card]").hidden);
  assert.equal((await calls(page, "dictionary_notice_dismiss")).length, 1);
  await page.close();
});

test("undo: the request's arguments; a 409 leaves the expired text and an empty ring", { skip: skip ?? false }, async () => {
  const { page } = await noticePage({
    dictionary_undo: () => Promise.reject({ id: "dictionaryNotice.actionFailedPleaseTryAgainLater", values: {}, status: 409 }),
  });
  await ready(page);
  await fire(page, "dictionary-learning-notice", notice());
  await click(page, "undo");
  await page.waitForFunction(() => !document.querySelector("[data-notice-expired]").hidden);
  assert.deepEqual(await calls(page, "dictionary_undo"), [
    { id: "e1", noticeId: "4:1", expectedVersion: 3, accountRevision: 4, creationOperationId: "op1", activationId: "a1", activationVersion: 3 },
  ]);
  const after = await card(page);
  assert.equal(after.expired, "This notice has expired");
  assert.equal(after.undoHidden, true);
  assert.equal(after.ring, "100");
  assert.equal(after.tone, "attention");
  assert.ok(after.error, "the error is shown");
  await page.clock.runFor(10000);
  assert.equal((await card(page)).hidden, false, "the countdown is cancelled: it stays until closed");
  await click(page, "close");
  await page.waitForFunction(() => document.querySelector("[data-notice-card]").hidden);
  await page.close();
});

test("undo: a reset while it runs hides the card and the late answer changes nothing", { skip: skip ?? false }, async () => {
  const { page } = await noticePage({
    dictionary_undo: () => new Promise((resolve) => (window.__finishUndo = resolve)),
  });
  await ready(page);
  await fire(page, "dictionary-learning-notice", notice());
  await click(page, "undo");
  await page.waitForFunction(() => typeof window.__finishUndo === "function");
  await fire(page, "dictionary-notice-reset");
  assert.equal((await card(page)).hidden, true);
  await page.evaluate(() => window.__finishUndo(null));
  await page.clock.runFor(100);
  assert.equal((await card(page)).hidden, true);
  assert.deepEqual(await calls(page, "dictionary_notice_dismiss"), []);
  await page.close();
});

test("errors: a failed dismiss shows its text without reopening; without a host nothing connects", { skip: skip ?? false }, async () => {
  const { page } = await noticePage({ dictionary_notice_dismiss: () => Promise.reject("学习提示暂不可用") });
  await ready(page);
  await fire(page, "dictionary-learning-notice", notice());
  await click(page, "close");
  await page.waitForFunction(() => !document.querySelector("[data-notice-error-line]").hidden);
  const failed = await card(page);
  assert.equal(failed.hidden, true);
  assert.equal(failed.error, "学习提示暂不可用");
  await page.close();

  const alone = await openPage(browser, "/dictionary-notice.html", { shell: false });
  await alone.page.waitForFunction(() => !document.querySelector("[data-notice-error-line]").hidden);
  assert.equal(await alone.page.evaluate(() => document.querySelector("[data-notice-error]").textContent), "The local service is not connected");
  await alone.page.close();
});

test("undo: another error re-enables Undo; a stale code expires the notice", { skip: skip ?? false }, async () => {
  const { page } = await noticePage({
    dictionary_undo: (args, n) =>
      Promise.reject([{ code: "network_down" }, { code: "dictionary_activation_stale", id: "dictionaryNotice.thisNoticeHasExpired", values: {} }][n]),
  });
  await ready(page);
  await fire(page, "dictionary-learning-notice", notice());
  await click(page, "undo");
  await page.waitForFunction(() => !document.querySelector("[data-notice-error-line]").hidden);
  const first = await card(page);
  assert.equal(first.error, "Action failed. Please try again later.");
  assert.equal(first.expired, null);
  assert.equal(await page.evaluate(() => document.querySelector("[data-notice-undo]").disabled), false);
  await click(page, "undo");
  await page.waitForFunction(() => !document.querySelector("[data-notice-expired]").hidden);
  assert.equal((await card(page)).undoHidden, true);
  await page.close();
});

test("countdown: a pointer resting where the card appears holds it without moving", { skip: skip ?? false }, async () => {
  const { page } = await noticePage();
  await ready(page);
  await fire(page, "dictionary-learning-notice", notice());
  await page.clock.runFor(500);
  const at = await page.evaluate(() => {
    const b = document.querySelector("[data-notice-card]").getBoundingClientRect();
    return { x: b.left + b.width / 2, y: b.top + b.height / 2 };
  });
  await page.mouse.move(4, 700);
  await page.clock.runFor(5000);
  await page.waitForFunction(() => document.querySelector("[data-notice-card]").hidden);
  // The pointer came to rest over the empty window (as the window's enter event reports it), then
  // the next notice grows under it and no further pointer event comes.
  await page.evaluate(({ x, y }) => document.dispatchEvent(new PointerEvent("pointerover", { clientX: x, clientY: y, bubbles: true })), at);
  await page.clock.runFor(100);
  await fire(page, "dictionary-learning-notice", notice({ noticeId: "4:2" }));
  await page.clock.runFor(8000);
  assert.equal((await card(page)).hidden, false, "held while the pointer rests on it");
  await page.mouse.move(4, 700);
  await page.clock.runFor(5200);
  await page.waitForFunction(() => document.querySelector("[data-notice-card]").hidden);
  await page.close();
});
