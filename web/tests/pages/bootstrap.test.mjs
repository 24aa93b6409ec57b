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

test("every page announces its scripts' static module graph up front, and the main page's later modules come after", { skip: skip ?? false }, () => {
  const read = (url) => fs.readFileSync(path.join(FIXTURES, url), "utf8");
  const pages = fs.readdirSync(FIXTURES).filter((f) => f.endsWith(".html"));
  assert.ok(pages.includes("index.html"));
  for (const page of pages) {
    const html = read(page);
    const announced = [...html.matchAll(/<link rel="modulepreload" href="([^"]+)"/g)].map((m) => m[1]);
    const graph = new Set();
    const visit = (url) => {
      for (const m of read(url).matchAll(/(?:from|import)\s*"(\/assets\/[^"]+\.js)"/g)) {
        if (graph.has(m[1])) continue;
        graph.add(m[1]);
        visit(m[1]);
      }
    };
    const scripts = [...html.matchAll(/<script type="module" src="([^"]+)"/g)].map((m) => m[1]);
    for (const script of scripts) visit(script);
    assert.deepEqual(announced.toSorted(), [...graph].toSorted(), page);
    if (page !== "index.html") continue;
    // The first frame's script imports the rest of the page itself, once it has run.
    const [later, ...more] = [...read(scripts[0]).matchAll(/import\("(\/assets\/[^"]+\.js)"\)/g)].map((m) => m[1]);
    assert.deepEqual({ scripts: scripts.length, more }, { scripts: 1, more: [] });
    assert.ok(later && !graph.has(later) && !announced.includes(later), "the rest of the page is neither announced nor imported statically");
    visit(later);
    assert.ok(graph.size > 10, "the rest of the page imports its modules");
  }
});

// The file of the face a style sheet declares for `family` without a unicode-range, if any.
function wholeRangeFace(css, family) {
  for (const m of css.matchAll(/@font-face\s*{([^}]*)}/g)) {
    if (!new RegExp(`font-family:"?${family}"?(;|$)`).test(m[1]) || m[1].includes("unicode-range")) continue;
    return /url\(([^)]+)\)/.exec(m[1])?.[1].replace(/^"|"$/g, "");
  }
  return undefined;
}

test("every page announces the face its text starts with, and loads that file once", { skip: skip ?? false }, async () => {
  const read = (url) => fs.readFileSync(path.join(FIXTURES, url), "utf8");
  let latin;
  for (const page of fs.readdirSync(FIXTURES).filter((f) => f.endsWith(".html"))) {
    const html = read(page);
    const faces = [...html.matchAll(/<link rel="stylesheet" href="([^"]+)"/g)].map((m) => wholeRangeFace(read(m[1]), "Parlino Sans")).filter(Boolean);
    const announced = [...html.matchAll(/<link rel="preload" href="([^"]+)" as="font" type="font\/woff2" crossorigin/g)].map((m) => m[1]);
    assert.deepEqual(announced, [...new Set(faces)], page);
    if (page === "index.html") [latin] = faces;
  }
  assert.ok(latin, "the main page's style sheet declares the Latin face");
  const { page } = await openPage(browser, "/index.html");
  await page.waitForFunction(() => document.fonts.status === "loaded");
  const fetched = await page.evaluate((url) => performance.getEntriesByType("resource").filter((e) => new URL(e.name).pathname === url).length, latin);
  assert.equal(fetched, 1, "the announced file is the one the page uses");
  await page.close();
});

test("the languages' own names load a face cut to them, and the whole Chinese face loads only for other Chinese text", { skip: skip ?? false }, async () => {
  const faces = async (language) => {
    const { page } = await openPage(browser, "/index.html", { language });
    // The language selects list every language by its own name, so their layout asks for those glyphs.
    await page.waitForFunction(() => {
      if (document.documentElement.hasAttribute("data-language-loading")) return false;
      void document.body.offsetWidth;
      const chinese = [...document.fonts].filter((f) => f.family.replaceAll('"', "") === "Noto Sans SC");
      return document.fonts.status === "loaded" && chinese.some((f) => f.status === "loaded");
    });
    const status = await page.evaluate(() =>
      Object.fromEntries([...document.fonts].filter((f) => f.family.replaceAll('"', "") === "Noto Sans SC").map((f) => [f.unicodeRange.startsWith("U+2E80") ? "whole" : "names", f.status])),
    );
    await page.close();
    return status;
  };
  assert.deepEqual(await faces({ preference: "en-US", resolvedLocale: "en-US", revision: 1 }), { whole: "unloaded", names: "loaded" });
  assert.equal((await faces({ preference: "zh-CN", resolvedLocale: "zh-CN", revision: 1 })).whole, "loaded");
});

const themeState = (preference, resolved) => ({ preference, resolved, palette: "neutral" });

test("a stored dark appearance paints the main window dark before the style sheets arrive", { skip: skip ?? false }, async () => {
  const { page } = await openPage(browser, "/index.html", {
    storage: { "parlino-appearance": "dark", "parlino-appearance-palette": "clay" },
    block: ["**/assets/*.css"],
    answers: { ui_theme_state: () => ({ preference: "dark", resolved: "dark", palette: "neutral" }), ui_language_state: () => ({ preference: "system", resolvedLocale: "en-US", revision: 0 }) },
    waitUntil: "domcontentloaded",
  });
  const r = await page.evaluate(() => ({
    theme: document.documentElement.getAttribute("data-theme"),
    scheme: document.documentElement.style.colorScheme,
    background: getComputedStyle(document.documentElement).backgroundColor,
    palette: localStorage.getItem("parlino-appearance-palette"),
  }));
  assert.deepEqual(r, { theme: "dark", scheme: "dark", background: "rgb(14, 14, 14)", palette: "neutral" });
  await page.close();
});

test("the body stays hidden until the language is ready, or 5000 ms at the latest", { skip: skip ?? false }, async () => {
  const hidden = (page) => page.evaluate(() => getComputedStyle(document.body).visibility === "hidden");
  const ready = await openPage(browser, "/index.html", { answers: { ui_language_state: () => ({ preference: "system", resolvedLocale: "en-US", revision: 0 }) } });
  await ready.page.waitForFunction(() => !document.documentElement.hasAttribute("data-language-loading"));
  await ready.page.close();

  const { page } = await openPage(browser, "/index.html", { clock: true, block: ["**/assets/i18n-*.js"], waitUntil: "domcontentloaded" });
  assert.equal(await hidden(page), true);
  await page.clock.runFor(4999);
  assert.equal(await hidden(page), true);
  await page.clock.runFor(1);
  assert.equal(await hidden(page), false);
  await page.close();
});

test("the sign-in gate shows in the page's language, with its icons and chrome, before the rest of the page loads", { skip: skip ?? false }, async () => {
  // The page's other modules never arrive: what the window shows first must not wait for them.
  const { page } = await openPage(browser, "/index.html", {
    language: { preference: "de-DE", resolvedLocale: "de-DE", revision: 1 },
    block: ["**/assets/main-*.js"],
    waitUntil: "domcontentloaded",
  });
  await page.waitForFunction(() => !document.documentElement.hasAttribute("data-language-loading"), null, { timeout: 3000 });
  const gate = await page.evaluate(() => ({
    visible: getComputedStyle(document.body).visibility,
    tagline: document.querySelector(".auth-gate-tagline").textContent,
    icons: [...document.querySelectorAll("#auth-gate [data-ui-icon]")].map((el) => el.querySelector("svg") !== null),
    controls: getComputedStyle(document.querySelector("#auth-gate .window-controls")).display,
    booted: document.body.hasAttribute("data-navigation-preview"),
  }));
  const catalogue = JSON.parse(fs.readFileSync(path.resolve(import.meta.dirname, "../../../i18n/locales/de-DE.json"), "utf8"));
  assert.deepEqual(gate, { visible: "visible", tagline: catalogue["authGate.tagline"], icons: [true, true, true, true], controls: "none", booted: false });
  await page.close();
});

test("light then dark ends dark, with the answers coming back in reverse order", { skip: skip ?? false }, async () => {
  const { page } = await openPage(browser, "/fixtures/appearance.html", {
    answers: {
      ui_update_settings: () => ({ persisted: true }),
      ui_theme_state: (args, n) =>
        new Promise((resolve) =>
          setTimeout(() => resolve(n === 1 ? { preference: "light", resolved: "light", palette: "neutral" } : n === 2 ? { preference: "dark", resolved: "dark", palette: "neutral" } : { preference: "system", resolved: "light", palette: null }), n === 1 ? 80 : 0),
        ),
      ui_language_state: () => ({ preference: "system", resolvedLocale: "en-US", revision: 0 }),
    },
  });
  await page.waitForFunction(() => window.__appearance && window.__test.calls.some((c) => c.command === "ui_theme_state"));
  await page.evaluate(() => {
    window.__test.fire("parlino:theme-changed", { preference: "dark", resolved: "dark", palette: "neutral" });
    return Promise.all([window.__appearance.setAppearance("light"), window.__appearance.setAppearance("dark")]);
  });
  assert.equal(await page.getAttribute("html", "data-theme"), "dark");
  assert.equal(await page.getAttribute("#history-demo-view", "data-theme"), "dark");
  assert.equal(await page.evaluate(() => localStorage.getItem("parlino-appearance")), "dark");
  await assert.rejects(page.evaluate(() => window.__appearance.setAppearance("sepia")), /Unsupported appearance preference/);
  await page.close();
});

test("another window's write makes the page re-read the native state instead of the stored value", { skip: skip ?? false }, async () => {
  const { page } = await openPage(browser, "/fixtures/appearance.html", {
    answers: {
      ui_theme_state: (args, n) => (n === 0 ? { preference: "light", resolved: "light", palette: null } : { preference: "system", resolved: "dark", palette: null }),
      ui_language_state: () => ({ preference: "system", resolvedLocale: "en-US", revision: 0 }),
    },
  });
  await page.waitForFunction(() => document.documentElement.getAttribute("data-theme-preference") === "light");
  await page.evaluate(() => window.dispatchEvent(new StorageEvent("storage", { key: "parlino-appearance", newValue: "light" })));
  await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "dark");
  assert.equal(await page.getAttribute("html", "data-theme-preference"), "system");
  await page.evaluate(() => {
    localStorage.setItem("parlino-appearance-palette", "clay");
    window.dispatchEvent(new StorageEvent("storage", { key: "parlino-appearance-palette", newValue: "clay" }));
  });
  assert.equal(await page.evaluate(() => localStorage.getItem("parlino-appearance-palette")), "neutral");
  await page.close();
});

test("the page's own window chrome hides on the shell's platform until the platform status names another", { skip: skip ?? false }, async () => {
  const cases = [
    { status: null, platform: "linux", strip: "none" },
    { status: { platform: "windows", global_shortcuts: { available: true } }, platform: "windows", strip: "block" },
  ];
  for (const c of cases) {
    const answers = { ui_language_state: () => ({ preference: "system", resolvedLocale: "en-US", revision: 0 }) };
    if (c.status) answers.desktop_platform_status = new Function(`return () => (${JSON.stringify(c.status)})`)();
    const { page } = await openPage(browser, "/index.html", { answers });
    await page.waitForFunction((p) => document.documentElement.getAttribute("data-desktop-platform") === p, c.platform);
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector(".window-drag-strip")).display), c.strip, c.platform);
    await page.close();
  }
});
