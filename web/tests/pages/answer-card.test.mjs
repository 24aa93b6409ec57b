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
