import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { skipReason, launch, openPage } from "./harness.mjs";

const skip = skipReason();
let browser;
before(async () => {
  if (!skip) browser = await launch();
});
after(async () => browser?.close());

const SNAPSHOT = {
  account_revision: 2, answer: "", delivery: null, error: null, generation: 1, listening: false, operation_revision: 3,
  question: "what is new?", reasoning: "", run_id: null, search_status: null, selection: null, sources: [],
  status: "thinking", steps: [], submitting: true, thinking: false, thinking_ms: null,
};
const ANSWERS = {
  ui_language_state: () => ({ preference: "en-US", resolvedLocale: "en-US", revision: 0 }),
  answer_card_state: () => SNAPSHOT,
  card_capsule_origin: () => null,
  answer_card_close: () => null,
  assistant_open_source: () => null,
};

async function answerCard(answers = {}) {
  const opened = await openPage(browser, "/answer-card.html", {
    label: "answer-card",
    answers: { ...ANSWERS, ...answers },
  });
  await opened.page.waitForFunction(() => window.__test.listeners().includes("parlino:answer-card-delta"));
  await opened.page.waitForFunction(() => window.__test.calls.some((c) => c.command === "answer_card_state"));
  await opened.page.evaluate(() => window.__test.fire("parlino:capsule-card-open", null, "answer-card"));
  await opened.page.waitForFunction(() => document.querySelector("[data-answer-card]").classList.contains("shown"));
  return opened;
}
const fire = (page, event, payload) => page.evaluate(([e, p]) => window.__test.fire(e, p, "answer-card"), [event, payload]);
const delta = (revision, text, status = "streaming") => ({
  delivery: "reply", delta: text, operation_revision: revision, reasoning_delta: "", search_status: null, source_count: 0,
  status, step: [], thinking: false, thinking_ms: null,
});
const bodyText = (page) => page.evaluate(() => document.querySelector("[data-answer-body]").textContent);
const calls = (page, command) => page.evaluate((c) => window.__test.calls.filter((x) => x.command === c).map((x) => x.args), command);

test("deltas: a lower revision is ignored and a higher one starts a new answer", { skip: skip ?? false }, async () => {
  const { page } = await answerCard();
  await fire(page, "parlino:answer-card-delta", delta(3, "Hello"));
  await fire(page, "parlino:answer-card-delta", delta(3, " world"));
  assert.equal((await bodyText(page)).trim(), "Hello world");
  await fire(page, "parlino:answer-card-delta", delta(2, "stale"));
  assert.equal((await bodyText(page)).trim(), "Hello world");
  await fire(page, "parlino:answer-card-delta", delta(4, "Fresh"));
  assert.equal((await bodyText(page)).trim(), "Fresh");
  await page.close();
});

test("links: a script link is text and an https click asks the native side", { skip: skip ?? false }, async () => {
  const { page } = await answerCard();
  await fire(page, "parlino:answer-card-state", {
    ...SNAPSHOT, status: "done", submitting: false,
    answer: "See [bad](javascript:alert(1)) and [good](https://example.com/page).\n\n<b>raw</b>",
  });
  const links = await page.evaluate(() => [...document.querySelectorAll("[data-answer-body] a")].map((a) => a.getAttribute("href")));
  assert.deepEqual(links, ["https://example.com/page"]);
  assert.ok((await bodyText(page)).includes("See bad and good"));
  assert.ok(!(await bodyText(page)).includes("javascript"));
  assert.equal(await page.evaluate(() => document.querySelector("[data-answer-body] b")), null);
  await page.click("[data-answer-body] a", { timeout: 10000 });
  assert.deepEqual(await calls(page, "assistant_open_source"), [{ url: "https://example.com/page" }]);
  assert.equal(page.url().endsWith("/answer-card.html"), true);
  await page.close();
});

test("copy: no copied feedback once a newer operation arrived", { skip: skip ?? false }, async () => {
  const { page } = await answerCard({
    copy_text: () => new Promise((resolve) => (window.__finishCopy = () => resolve(null))),
  });
  await fire(page, "parlino:answer-card-state", { ...SNAPSHOT, status: "done", submitting: false, answer: "An answer" });
  await page.click("[data-answer-copy-answer]");
  await page.waitForFunction(() => typeof window.__finishCopy === "function");
  await fire(page, "parlino:answer-card-delta", delta(9, "next"));
  await page.evaluate(() => window.__finishCopy());
  await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  const label = await page.evaluate(() => document.querySelector("[data-answer-copy-answer]").textContent);
  assert.notEqual(label, "Copied");
  assert.deepEqual(await calls(page, "copy_text"), [{ text: "An answer" }]);
  await page.close();
});

// Every animation the page starts, in order: which element, the animated properties, duration and
// easing. Recorded where it starts, so no assertion depends on how far an animation has run.
function recordAnimations() {
  window.__anims = [];
  const animate = Element.prototype.animate;
  Element.prototype.animate = function (keyframes, options) {
    const which = this.matches("[data-answer-card]") ? "card" : "content";
    const props = [...new Set(keyframes.flatMap((k) => Object.keys(k)))].filter((p) => p !== "offset").sort().join(",");
    window.__anims.push({ which, props, duration: options?.duration, easing: options?.easing ?? null });
    return animate.call(this, keyframes, options);
  };
}
const ORIGIN = { x: 40, y: 380, width: 220, height: 44 };
const EASE = "cubic-bezier(.4, 0, .2, 1)";
// The animations recorded so far, without repeats of the same kind in a row.
const animations = (page) =>
  page.evaluate(() =>
    window.__anims.filter((a, i, all) => i === 0 || JSON.stringify(a) !== JSON.stringify(all[i - 1])),
  );
const settle = (page) => page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {}))));

test("morph: grows out of the capsule and shrinks back before the window closes", { skip: skip ?? false }, async () => {
  const origin = ORIGIN;
  const { page } = await openPage(browser, "/answer-card.html", {
    label: "answer-card",
    init: recordAnimations,
    answers: {
      ...ANSWERS,
      card_capsule_origin: new Function(`return () => (${JSON.stringify(origin)})`)(),
      answer_card_close: () => {
        window.__animsAtClose = window.__anims.length;
        window.__runningAtClose = document.getAnimations().filter((a) => a.playState === "running").length;
        return null;
      },
    },
  });
  await page.waitForFunction(() => window.__test.listeners().includes("parlino:capsule-card-close"));
  await fire(page, "parlino:capsule-card-open", null);
  await page.waitForFunction(() => window.__anims.some((a) => a.which === "content"));
  await settle(page);
  assert.deepEqual(await animations(page), [
    { which: "card", props: "backgroundColor,clipPath", duration: 300, easing: EASE },
    { which: "content", props: "opacity", duration: 140, easing: EASE },
  ]);
  const card = () => page.evaluate(() => {
    const c = document.querySelector("[data-answer-card]");
    return { shown: c.classList.contains("shown"), clip: c.style.clipPath, hidden: [...c.children].some((x) => x.style.opacity === "0") };
  });
  assert.deepEqual(await card(), { shown: true, clip: "", hidden: false });

  await page.evaluate(() => (window.__anims.length = 0));
  await page.click("[data-answer-close]");
  await page.waitForFunction(() => window.__animsAtClose !== undefined);
  await page.waitForFunction(() => !document.querySelector("[data-answer-card]").classList.contains("shown"));
  assert.deepEqual(await animations(page), [
    { which: "content", props: "opacity", duration: 150, easing: EASE },
    { which: "card", props: "backgroundColor,clipPath", duration: 420, easing: EASE },
  ]);
  // The window is closed only once the shrink has run to its end.
  assert.equal(await page.evaluate(() => window.__runningAtClose), 0);
  assert.equal(await page.evaluate(() => window.__animsAtClose), await page.evaluate(() => window.__anims.length));
  assert.equal((await calls(page, "answer_card_close")).length, 1);
  assert.equal((await card()).clip, "");
  await page.close();
});

test("morph: reduced motion only fades, and a failed close undoes the morph but keeps the card", { skip: skip ?? false }, async () => {
  const { page } = await openPage(browser, "/answer-card.html", {
    label: "answer-card",
    init: recordAnimations,
    answers: {
      ...ANSWERS,
      card_capsule_origin: new Function(`return () => (${JSON.stringify(ORIGIN)})`)(),
      answer_card_close: () => Promise.reject({ id: "native.assistant.action_failed", values: {} }),
    },
  });
  await page.emulateMedia({ reducedMotion: "reduce" });
  await page.waitForFunction(() => window.__test.listeners().includes("parlino:capsule-card-close"));
  await fire(page, "parlino:capsule-card-open", null);
  await page.waitForFunction(() => window.__anims.length > 0);
  await settle(page);
  assert.deepEqual(await animations(page), [{ which: "card", props: "opacity", duration: 150, easing: null }]);

  await page.evaluate(() => (window.__anims.length = 0));
  await fire(page, "parlino:capsule-card-close", null);
  await page.waitForFunction(() => window.__test.calls.some((c) => c.command === "answer_card_close"));
  await page.waitForFunction(() => document.getAnimations().length === 0);
  assert.deepEqual(await animations(page), [{ which: "card", props: "opacity", duration: 150, easing: null }]);
  const after = await page.evaluate(() => {
    const c = document.querySelector("[data-answer-card]");
    return { shown: c.classList.contains("shown"), opacity: getComputedStyle(c).opacity };
  });
  assert.deepEqual(after, { shown: true, opacity: "1" });
  await page.close();
});

test("scrolling: streaming text is followed only from the bottom; a new question starts at the top", { skip: skip ?? false }, async () => {
  const { page } = await answerCard();
  const long = Array.from({ length: 80 }, (_, i) => `Paragraph ${i} of a long answer.`).join("\n\n");
  await fire(page, "parlino:answer-card-delta", delta(3, long));
  const scroll = () => page.evaluate(() => {
    const s = document.querySelector("[data-answer-scroll]");
    return { top: s.scrollTop, bottom: s.scrollHeight - s.clientHeight };
  });
  const scrollTo = (top) => page.evaluate((t) => (document.querySelector("[data-answer-scroll]").scrollTop = t), top);
  assert.ok((await scroll()).bottom > 200, "the answer overflows the card");

  await scrollTo((await scroll()).bottom);
  await fire(page, "parlino:answer-card-delta", delta(3, "\n\nOne more paragraph.\n\nAnd another."));
  let now = await scroll();
  assert.equal(now.top, now.bottom, "a view at the bottom follows the new text");

  await scrollTo(40);
  await fire(page, "parlino:answer-card-delta", delta(3, "\n\nStill more."));
  assert.equal((await scroll()).top, 40, "a view scrolled up stays where the reader is");

  await scrollTo((await scroll()).bottom);
  await fire(page, "parlino:answer-card-state", { ...SNAPSHOT, operation_revision: 4, status: "done", submitting: false, answer: long });
  now = await scroll();
  assert.ok(now.bottom > 200);
  assert.equal(now.top, 0);
  await page.close();
});

test("language: a change of the interface language renders the card again in it", { skip: skip ?? false }, async () => {
  const { page } = await answerCard();
  await fire(page, "parlino:answer-card-state", {
    ...SNAPSHOT, status: "done", submitting: false, answer: "An answer",
    sources: [{ index: 1, title: "One", url: "https://example.com/1" }, { index: 2, title: "Two", url: "https://example.com/2" }],
  });
  const texts = () => page.evaluate(() => ({
    stage: document.querySelector("[data-answer-stage-label]").textContent,
    detail: document.querySelector("[data-answer-stage-detail]").textContent,
    question: document.querySelector("[data-answer-copy-question]").textContent,
    answer: document.querySelector("[data-answer-copy-answer]").textContent,
    close: document.querySelector("[data-answer-close]").title,
  }));
  assert.deepEqual(await texts(), { stage: "Answer", detail: "Sources: 2", question: "Copy question", answer: "Copy answer", close: "Close" });
  await page.evaluate(() => window.__test.fire("parlino:language-changed", { preference: "de-DE", resolvedLocale: "de-DE", revision: 4 }));
  await page.waitForFunction(() => document.querySelector("[data-answer-copy-question]").textContent === "Frage kopieren");
  assert.deepEqual(await texts(), { stage: "Antwort", detail: "Quellen: 2", question: "Frage kopieren", answer: "Antwort kopieren", close: "Schließen" });
  await page.close();
});
