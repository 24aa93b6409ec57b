// Every sidebar view and every settings tab of the main window in English, German, Chinese and
// Arabic, light and dark, at the minimum window size with the connection notice shown: each has a
// heading and content, no text of either is cut or lies under a fixed element, and Arabic is laid
// out right to left. One screenshot per view and tab goes beside the fixtures (<build>/web-screenshots/).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { skipReason, launch, openPage, FIXTURES } from "./harness.mjs";

const skip = skipReason();
let browser;
before(async () => {
  if (!skip) browser = await launch();
});
after(async () => browser?.close());

const SHOTS = path.join(FIXTURES || ".", "..", "web-screenshots");
const TABS = ["account", "general", "voice", "appearance", "permissions", "help", "about"];

// What is wrong with the place shown now: a missing heading or content, text cut by its box, or
// text under an element that is not part of it (a fixed notice, toast or strip).
function problems({ heading, content }) {
  const out = [];
  const shown = (el) => el.getClientRects().length > 0 && !el.closest("[hidden], .visually-hidden") && getComputedStyle(el).visibility !== "hidden";
  const texts = (root) =>
    [root, ...root.querySelectorAll("*")].filter((el) => shown(el) && [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim()));
  // A point of a scrolling region's content that lies outside the region's box: scrolled out of
  // view, not cut (the test scrolls the region through to check the rest).
  const scrolledAway = (el, x, y) => {
    for (let box = el.parentElement; box; box = box.parentElement) {
      const overflow = getComputedStyle(box).overflowY;
      if (overflow !== "auto" && overflow !== "scroll") continue;
      const r = box.getBoundingClientRect();
      return x < r.left || x >= r.right || y < r.top || y >= r.bottom;
    }
    return false;
  };
  const head = document.querySelector(heading);
  const body = document.querySelector(content);
  if (!head || !shown(head) || !head.textContent.trim()) out.push(`no heading (${heading})`);
  if (!body || !texts(body).length) out.push(`no content (${content})`);
  for (const el of [...(head ? texts(head) : []), ...(body ? texts(body) : [])]) {
    const name = `${el.localName}${el.id ? `#${el.id}` : ""} "${el.textContent.trim().slice(0, 30)}"`;
    if (getComputedStyle(el).display !== "inline" && (el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1)) out.push(`cut: ${name}`);
    const range = document.createRange();
    range.selectNodeContents(el);
    for (const r of range.getClientRects()) {
      if (r.width < 1 || r.height < 1) continue;
      for (const [x, y] of [[r.left + 2, r.top + r.height / 2], [r.left + r.width / 2, r.top + r.height / 2], [r.right - 2, r.top + r.height / 2]]) {
        if (scrolledAway(el, x, y)) continue;
        if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) {
          out.push(`outside the window: ${name}`);
          continue;
        }
        const hit = document.elementFromPoint(x, y);
        if (hit && !el.contains(hit) && !hit.contains(el)) out.push(`covered by ${hit.localName}${hit.id ? `#${hit.id}` : ""}.${hit.className}: ${name}`);
      }
    }
  }
  return [...new Set(out)];
}

for (const locale of ["en-US", "de-DE", "zh-CN", "ar-SA"]) {
  test(`${locale}: every view and settings tab, light and dark, with the connection notice`, { skip: skip ?? false }, async () => {
    fs.mkdirSync(SHOTS, { recursive: true });
    for (const scheme of ["light", "dark"]) {
      const answers = {
        ui_language_state: new Function(`return () => ({ preference: "${locale}", resolvedLocale: "${locale}", revision: 1 })`)(),
        ui_theme_state: new Function(`return () => ({ preference: "${scheme}", resolved: "${scheme}", palette: "neutral" })`)(),
        // Offline with the session kept on this device: usable, with the connection message.
        auth_state: () => ({ authenticated: false, offline: true, local_session_available: true, error: { id: "native.auth.networkError", values: {} } }),
        ui_state: () => ({
          settings: {}, settings_revision: 1, history: [], app_version: "0.1.20", build_id: "4c2ac16e.812",
          brand: { terms_url: "https://example.test/terms", privacy_url: "https://example.test/privacy", help_url: "https://example.test/help", release_notes_url: "https://example.test/notes" },
        }),
        set_main_decorations: () => null,
      };
      const { page } = await openPage(browser, "/index.html", {
        answers,
        language: { preference: locale, resolvedLocale: locale, revision: 1 },
        storage: { "parlino-appearance": scheme },
      });
      await page.setViewportSize({ width: 900, height: 640 });
      await page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
      await page.waitForFunction(() => document.body.getAttribute("data-auth-gate") === "unlocked");
      await page.waitForFunction(() => !document.getElementById("auth-connection-notice").hidden);
      await page.waitForFunction((l) => document.documentElement.lang === l && !document.documentElement.hasAttribute("data-language-loading"), locale);
      await page.waitForFunction(() => document.querySelector('[data-app-version]')?.textContent.includes("0.1.20"));
      const where = `${locale} ${scheme}`;
      const shot = (name) => page.screenshot({ path: path.join(SHOTS, `views-${locale}-${scheme}-${name}.png`) });

      const rtl = locale === "ar-SA";
      const layout = await page.evaluate(() => {
        const x = (sel) => document.querySelector(sel).getBoundingClientRect().left;
        return { dir: document.dir, sidebar: x(".sidebar"), workspace: x(".workspace") };
      });
      assert.equal(layout.dir, rtl ? "rtl" : "ltr", where);
      assert.equal(layout.sidebar > layout.workspace, rtl, `${where}: the sidebar is on the ${rtl ? "right" : "left"}`);

      const views = await page.evaluate(() => [...document.querySelectorAll(".sidebar .nav-item[data-view]")].filter((b) => !b.hidden).map((b) => b.getAttribute("data-view")));
      assert.ok(views.length >= 5, views.join());
      for (const view of views) {
        await page.click(`.sidebar .nav-item[data-view="${view}"]`);
        await page.waitForFunction((v) => document.body.getAttribute("data-view") === v && document.querySelector(`[data-view-panel="${v}"]`).classList.contains("active"), view);
        await page.waitForTimeout(50);
        assert.deepEqual(await page.evaluate(problems, { heading: ".view.active .view-header h1", content: ".view.active" }), [], `${where} ${view}`);
        await shot(view);
      }

      await page.click("#sidebar-settings-button");
      await page.waitForFunction(() => document.body.classList.contains("settings-open"));
      for (const tab of TABS) {
        await page.click(`[data-preview-settings-tab="${tab}"]`);
        await page.waitForFunction((t) => document.getElementById("modern-settings-panel").getAttribute("data-preview-tab") === t, tab);
        await page.waitForTimeout(50);
        const content = `.modern-settings-page[data-modern-settings-panel="${tab}"]`;
        // A tab taller than the panel is checked at every scroll step of its region.
        const steps = await page.evaluate(() => {
          const region = document.querySelector(".modern-settings-content");
          return Math.ceil(region.scrollHeight / Math.max(region.clientHeight, 1));
        });
        for (let step = 0; step < steps; step++) {
          await page.evaluate((n) => {
            const region = document.querySelector(".modern-settings-content");
            region.scrollTop = n * region.clientHeight;
          }, step);
          assert.deepEqual(await page.evaluate(problems, { heading: "#modern-settings-title", content }), [], `${where} settings ${tab} (step ${step})`);
        }
        await page.evaluate(() => (document.querySelector(".modern-settings-content").scrollTop = 0));
        const label = await page.textContent(`[data-preview-settings-tab="${tab}"]`);
        assert.equal((await page.textContent("#modern-settings-title")).trim(), label.trim(), `${where}: the title names the tab ${tab}`);
        if (tab === "appearance") {
          const order = await page.evaluate(() =>
            ["light", "dark", "system"].map((v) => document.querySelector(`.settings-segmented button[data-value="${v}"]`).getBoundingClientRect().left),
          );
          const ascending = order[0] < order[1] && order[1] < order[2];
          const descending = order[0] > order[1] && order[1] > order[2];
          assert.ok(rtl ? descending : ascending, `${where}: Light, Dark, System read ${rtl ? "right to left" : "left to right"} (${order})`);
        }
        await shot(`settings-${tab}`);
      }
      await page.close();
    }
  });
}

// The Chinese face ships as its Regular cut declared for 400 only, so a 600 or 700 heading is drawn
// emboldened: its text takes clearly more ink than the same text at 400.
test("zh-CN: a heading is drawn in a bold face", { skip: skip ?? false }, async () => {
  const locale = { preference: "zh-CN", resolvedLocale: "zh-CN", revision: 1 };
  const { page } = await openPage(browser, "/index.html", {
    language: locale,
    answers: {
      ui_language_state: () => ({ preference: "zh-CN", resolvedLocale: "zh-CN", revision: 1 }),
      ui_theme_state: () => ({ preference: "light", resolved: "light", palette: "neutral" }),
      auth_state: () => ({ authenticated: true, local_session_available: true }),
      desktop_platform_status: () => ({ platform: "linux", microphone_authorization: "authorized", permissions: {} }),
      onboarding_permissions_complete: () => ({ done: true }),
      ui_state: () => ({ settings: {}, settings_revision: 1, history: [] }),
    },
  });
  await page.waitForFunction(() => document.body.getAttribute("data-auth-gate") === "unlocked" && document.documentElement.lang === "zh-CN");
  const heading = await page.evaluate(async () => {
    const h1 = document.querySelector(".view.active .view-header h1");
    const style = getComputedStyle(h1);
    await document.fonts.ready;
    const faces = [...document.fonts].filter((f) => f.family.replaceAll('"', "") === "Noto Sans SC" && f.status === "loaded").map((f) => f.weight);
    const ink = (weight) => {
      const canvas = document.createElement("canvas");
      canvas.width = 400;
      canvas.height = 80;
      const g = canvas.getContext("2d");
      g.font = `${weight} ${style.fontSize} ${style.fontFamily}`;
      g.fillText(h1.textContent, 4, 60);
      let sum = 0;
      for (const [i, v] of g.getImageData(0, 0, 400, 80).data.entries()) if (i % 4 === 3) sum += v;
      return sum;
    };
    return { text: h1.textContent, weight: Number(style.fontWeight), faces, regular: ink(400), bold: ink(style.fontWeight) };
  });
  assert.equal(heading.text, "首页");
  assert.ok(heading.weight >= 600, JSON.stringify(heading));
  assert.deepEqual([...new Set(heading.faces)], ["400"]);
  assert.ok(heading.bold > heading.regular * 1.15, JSON.stringify(heading));
  await page.close();
});
