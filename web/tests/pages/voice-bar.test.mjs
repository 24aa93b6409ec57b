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
  ui_output_settings: () => ({ target_language: "de", target_language_favorites: ["de", "fr"] }),
  voice_bar_ready: () => null,
  voice_bar_layout: () => null,
  voice_bar_log: () => null,
  voice_bar_action: () => new Promise(() => {}),
};

const base = {
  generation: 1, voice_finish_task: null, retry_recording_task: null, session_id: "rec-1", capsule_width: 116,
  capsule_height: 34, dismiss_after_ms: null, notice_id: null, notice_kind: null, mode: "hidden", waveform_function: null,
  translation_strip: false, level: 0, spectrum: Array(11).fill(0), stage: null, error: null, diagnostic_stage: null,
  diagnostic_cause: null, diagnostic_kept: null, diagnostic_retry: false, notice: null, notice_message: null,
  hands_free: false, result_text: null, copy_failed: false, copy_succeeded: false,
};

async function voiceBar(options = {}) {
  const opened = await openPage(browser, "/voice-bar.html", { label: "voice-bar", answers: ANSWERS, ...options });
  await opened.page.waitForFunction(() => window.parlinoVoiceBar && window.__test.listeners().includes("voice-bar-frame"));
  return opened;
}
const fire = (page, fields) => page.evaluate((f) => window.__test.fire("voice-bar-frame", f, "voice-bar"), { ...base, ...fields });
const calls = (page, command) => page.evaluate((c) => window.__test.calls.filter((x) => x.command === c).map((x) => x.args), command);

test("frames: an older generation is dropped and the page tells it is ready", { skip: skip ?? false }, async () => {
  const { page } = await voiceBar();
  assert.equal((await calls(page, "voice_bar_ready")).length, 1);
  await fire(page, { generation: 5, mode: "recording", level: 0.5 });
  await fire(page, { generation: 4, mode: "hidden" });
  assert.equal(await page.evaluate(() => document.body.dataset.mode), "recording");
  await fire(page, { generation: 6, mode: "processing" });
  assert.equal(await page.evaluate(() => document.body.dataset.mode), "processing");
  await page.close();
});

test("waveform: drawn about 30 times a second, while recording only by the frames, a bar written only when it changes, by transforms", { skip: skip ?? false }, async () => {
  const { page } = await voiceBar({ clock: true });
  const count = () =>
    page.evaluate(() => {
      window.__writes = Array(8).fill(0);
      const bars = [...document.querySelectorAll(".vb-wave span")].slice(0, 8);
      window.__observer?.disconnect();
      window.__observer = new MutationObserver((list) => {
        for (const m of list) {
          const bar = bars.find((b) => b.contains(m.target));
          if (bar) window.__writes[bars.indexOf(bar)] += 1;
        }
      });
      window.__observer.observe(document.querySelector(".vb-wave"), { subtree: true, attributes: true, attributeFilter: ["style"] });
    });
  const writes = () => page.evaluate(() => window.__writes);
  const frames = async (n) => {
    for (let i = 0; i < n; i++) {
      await page.clock.runFor(33);
      await fire(page, { generation: 2, mode: "recording", level: 0.5 });
    }
  };
  await frames(12);  // the smoothed level settles
  await count();
  await page.clock.runFor(1000);
  // Without frames the recording wave stands still: the page draws it only with each frame.
  assert.deepEqual(await writes(), Array(8).fill(0));
  await frames(10);
  // The two centre bars do not wobble: a steady level leaves them alone; the others move.
  const recording = await writes();
  assert.deepEqual([recording[3], recording[4]], [0, 0], recording.join(","));
  assert.ok(recording.some((n, i) => i !== 3 && i !== 4 && n > 0), recording.join(","));
  // Each bar is drawn whole, as high as the level makes it, centred on its 4 px layout box (in the
  // box's own pixels: the pill may still be scaling in).
  const drawn = await page.evaluate(() =>
    [...document.querySelectorAll(".vb-wave span")].slice(0, 8).map((b) => {
      const [top, body, bottom] = [...b.children].map((c) => c.getBoundingClientRect());
      const box = b.getBoundingClientRect();
      const px = box.height / 4;
      const near = (x, y) => Math.abs(x - y) < 0.01;
      return { height: Math.round(((bottom.bottom - top.top) / px) * 100) / 100, box: b.offsetHeight,
        joined: body.height === 0 || (near(body.top, top.bottom) && near(body.bottom, bottom.top)),
        centred: near((top.top + bottom.bottom) / 2, box.top + box.height / 2) };
    }));
  for (const d of drawn) assert.ok(d.height >= 4 && d.height % 2 === 0 && d.joined && d.centred && d.box === 4, JSON.stringify(drawn));
  assert.ok(drawn[3].height > drawn[0].height, JSON.stringify(drawn));
  // The processing wave moves every drawn frame: about 30 a second on a 60 Hz display.
  await fire(page, { generation: 3, mode: "processing" });
  await page.clock.runFor(100);
  await count();
  await page.clock.runFor(1000);
  for (const n of await writes()) assert.ok(n >= 20 && n <= 34, (await writes()).join(","));
  // No CSS transition animates the heights between the drawn frames.
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll(".vb-wave span, .vb-wave i")].slice(0, 4)
    .map((e) => getComputedStyle(e).transitionDuration)), ["0s", "0s", "0s", "0s"]);
  await page.close();
});

test("cards: the sign-in card shows its title and action and reports its rectangle", { skip: skip ?? false }, async () => {
  const { page } = await voiceBar();
  await fire(page, { generation: 2, mode: "error", error: "sign_in_required", notice_id: 4, notice_kind: "sign-in-required" });
  assert.equal(await page.textContent("#card-title"), "Sign in to dictate");
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll("#card-actions button")].map((b) => b.dataset.action)), ["open-sign-in"]);
  const layouts = await calls(page, "voice_bar_layout");
  const last = layouts.at(-1).layout;
  assert.equal(last.mode, "error");
  assert.equal(last.generation, 2);
  assert.ok(last.interactive_bounds.length >= 1);
  // The same frame again sends no new report.
  await fire(page, { generation: 2, mode: "error", error: "sign_in_required", notice_id: 4, notice_kind: "sign-in-required" });
  assert.equal((await calls(page, "voice_bar_layout")).length, layouts.length);
  await page.close();
});

// Native code sends the viewport at every relayout, which each layout report asks for: only a new
// viewport may make the page report again, or the two would keep each other busy while a card shows.
test("cards: only a viewport that changed makes the page report its layout again", { skip: skip ?? false }, async () => {
  const { page } = await voiceBar();
  const viewport = (size) => page.evaluate((p) => window.__test.fire("voice-bar-viewport", p, "voice-bar"), size);
  await fire(page, { generation: 2, mode: "error", error: "microphone_unavailable", notice_id: 3, notice_kind: "microphone-unavailable" });
  const reports = async () => (await calls(page, "voice_bar_layout")).map((c) => c.layout);
  const first = (await reports()).length;
  assert.ok(first >= 1);
  await viewport([480, 600]);
  assert.equal((await reports()).length, first + 1);
  for (let i = 0; i < 3; i++) await viewport([480, 600]);
  assert.equal((await reports()).length, first + 1);
  await viewport([300, 200]);
  const last = (await reports()).at(-1);
  assert.equal((await reports()).length, first + 2);
  assert.deepEqual([last.width, last.height], [300, 200]);
  await page.close();
});

test("clicks: two fast clicks send one action while a destination still goes", { skip: skip ?? false }, async () => {
  const { page } = await voiceBar();
  await fire(page, { generation: 2, mode: "recording" });
  await page.click("#finish");
  await page.click("#finish", { force: true });
  assert.deepEqual(await calls(page, "voice_bar_action"), [{ action: "finish", noticeId: null }]);
  await fire(page, { generation: 3, mode: "error", error: "silence_check", notice_id: 9, notice_kind: "silence-check", dismiss_after_ms: 5000 });
  await page.click("#card-actions button");
  assert.deepEqual((await calls(page, "voice_bar_action")).at(-1), { action: "open-microphone-settings", noticeId: 9 });
  await page.close();
});

// Frames repeat while a card shows. WebKit drops a click whose pressed node went away before the
// release, so a repeated frame must leave the card's nodes where they are.
test("clicks: a frame repeated during a held press keeps the pressed card nodes", { skip: skip ?? false }, async () => {
  const { page } = await voiceBar();
  const card = { generation: 2, mode: "error", error: "microphone_unavailable", notice_id: 3, notice_kind: "microphone-unavailable" };
  await fire(page, card);
  const box = await page.locator("#card-actions button").boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.evaluate(() => {
    const button = document.querySelector("#card-actions button");
    window.held = [button, ...button.childNodes, ...document.querySelector("#card").querySelectorAll("*"), ...document.querySelector("#card-title").childNodes];
  });
  await fire(page, card);
  await fire(page, card);
  assert.equal(await page.evaluate(() => window.held.every((n) => n.isConnected)), true);
  await page.mouse.up();
  assert.deepEqual((await calls(page, "voice_bar_action")).at(-1), { action: "open-microphone-settings", noticeId: 3 });
  await page.close();
});

test("countdown: a replaced card resumes where it stopped", { skip: skip ?? false }, async () => {
  const { page } = await voiceBar({ clock: true });
  const card = (generation, id) => ({ generation, mode: "insert-failed", error: "recognition_result", result_text: `r${id}`, notice_id: id, notice_kind: "recognition-result", dismiss_after_ms: 5000 });
  await fire(page, card(2, 1));
  await page.clock.runFor(2000);
  await fire(page, { generation: 3, mode: "error", error: "sign_in_required", notice_id: 2, notice_kind: "sign-in-required" });
  await fire(page, card(4, 1));
  await page.clock.runFor(2800);
  const dismissed = async () => (await calls(page, "voice_bar_action")).filter((a) => a.action === "dismiss-popup");
  assert.deepEqual(await dismissed(), []);
  await page.clock.runFor(400);
  assert.deepEqual(await dismissed(), [{ action: "dismiss-popup", noticeId: 1 }]);
  await page.close();
});

test("the result card says its text is kept in History; it closes after 5 s, never while the pointer is on it", { skip: skip ?? false }, async () => {
  const { page } = await voiceBar({ clock: true });
  const card = (generation, id, kept) => ({ generation, mode: "insert-failed", error: "recognition_result", result_text: "See you tomorrow.",
    result_in_history: kept, notice_id: id, notice_kind: "recognition-result", dismiss_after_ms: 5000 });
  const dismissed = async () => (await calls(page, "voice_bar_action")).filter((a) => a.action === "dismiss-popup");
  await fire(page, card(2, 1, true));
  assert.equal(await page.textContent("#card-body"), "See you tomorrow.");
  assert.equal(await page.isVisible("#card-kept"), true);
  assert.equal(await page.textContent("#card-kept"), "The text is saved in History.");
  await page.clock.runFor(2000);
  await page.hover("#card");
  await page.clock.runFor(20000);
  assert.deepEqual(await dismissed(), [], "held while the pointer rests on it");
  await page.mouse.move(0, 0);
  await page.clock.runFor(2900);
  assert.deepEqual(await dismissed(), []);
  await page.clock.runFor(200);
  assert.deepEqual(await dismissed(), [{ action: "dismiss-popup", noticeId: 1 }]);
  // A text kept only in memory makes no such claim.
  await fire(page, card(3, 2, false));
  assert.equal(await page.isHidden("#card-kept"), true);
  await page.close();
});
