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
const tokens = (page, names) =>
  page.evaluate((names) => {
    const s = getComputedStyle(document.documentElement);
    return Object.fromEntries(names.map((n) => [n, s.getPropertyValue(n).trim()]));
  }, names);

test("token values in light, dark and high contrast, and under reduced motion", { skip: skip ?? false }, async () => {
  const cases = [
    { theme: "light", media: {}, want: { "--canvas": "#fcfcfc", "--ink": "#0a0a0a", "--surface-sunken": "#f5f5f5", "--danger-ink": "#b93232", "--motion-fast": ".15s" } },
    { theme: "dark", media: {}, want: { "--canvas": "#121212", "--ink": "#f5f5f5", "--surface-sunken": "#0e0e0e", "--danger-ink": "#f3a49b", "--control-press-scale": ".98" } },
    { theme: "light", media: { contrast: "more" }, want: { "--ink": "#111", "--border": "#595959", "--focus-ring": "#005fcc" } },
    { theme: "dark", media: { contrast: "more" }, want: { "--ink": "#fff", "--border": "#b0b0b0", "--focus-ring": "#8ec5ff" } },
    { theme: "dark", media: { reducedMotion: "reduce" }, want: { "--motion-fast": "0s", "--motion-enter": "0s", "--control-press-scale": "1" } },
  ];
  for (const c of cases) {
    const { page } = await openPage(browser, "/fixtures/modules.html", { storage: { "parlino-appearance": c.theme }, answers: LANGUAGE });
    await page.emulateMedia(c.media);
    const got = await tokens(page, Object.keys(c.want));
    const normalised = Object.fromEntries(Object.entries(got).map(([k, v]) => [k, v.replace(/^0\./, ".").replace(/^0\.98$/, ".98")]));
    assert.deepEqual(normalised, c.want, JSON.stringify(c));
    await page.close();
  }
});

test("no focused element draws an outline, in normal and forced colours", { skip: skip ?? false }, async () => {
  const { page } = await openPage(browser, "/fixtures/modules.html", { answers: LANGUAGE });
  for (const media of [{}, { forcedColors: "active" }]) {
    await page.emulateMedia(media);
    for (const selector of ["#primary", "#text", ".settings-segmented button"]) {
      await page.focus(selector);
      await page.keyboard.press("Shift");
      const outline = await page.evaluate((s) => getComputedStyle(document.querySelector(s)).outlineStyle, selector);
      assert.equal(outline, "none", `${selector} ${JSON.stringify(media)}`);
    }
  }
  await page.close();
});

test("icons: aliases, quoted paths, unknown names", { skip: skip ?? false }, async () => {
  const { page } = await openPage(browser, "/fixtures/modules.html", { answers: LANGUAGE });
  const r = await page.evaluate(() => {
    const { iconMarkup, ICON_NAMES, ICON_ALIASES } = window.__mods.icons;
    return {
      count: ICON_NAMES.length,
      aliases: Object.keys(ICON_ALIASES).length,
      close: iconMarkup("close") === iconMarkup("x"),
      check: iconMarkup("check").includes('d="m4.75 12.25 4.5 4.5L19.25 6.75"'),
      x: iconMarkup("x").includes('d="m6.4 6.4 11.2 11.2m0-11.2L6.4 17.6"'),
      chevron: iconMarkup("chevron").includes('d="m9 5.75 6.25 6.25L9 18.25"'),
      unknown: iconMarkup("toString") + iconMarkup("nope"),
      applied: document.querySelector("#icon-button svg")?.getAttribute("stroke-width"),
    };
  });
  assert.deepEqual(r, { count: 57, aliases: 9, close: true, check: true, x: true, chevron: true, unknown: "", applied: "1.85" });
  await page.close();
});

test("segmented control: ArrowLeft on the first selects the last, and the select follows", { skip: skip ?? false }, async () => {
  const { page } = await openPage(browser, "/fixtures/modules.html", { answers: LANGUAGE });
  await page.waitForFunction(() => window.__mods);
  await page.evaluate(() => {
    document.getElementById("mode").value = "nothing";
    window.__mods.segmented.syncSegmentedControls();
    window.__changes = 0;
    document.getElementById("mode").addEventListener("change", () => window.__changes++);
  });
  assert.equal(await page.getAttribute(".settings-segmented button[data-value=light]", "aria-checked"), "true");
  await page.focus(".settings-segmented button[data-value=light]");
  await page.keyboard.press("ArrowLeft");
  const r = await page.evaluate(() => ({
    value: document.getElementById("mode").value,
    checked: [...document.querySelectorAll(".settings-segmented button")].map((b) => b.getAttribute("aria-checked")),
    focused: document.activeElement.dataset.value,
    index: document.querySelector(".settings-segmented").style.getPropertyValue("--selected-index"),
    changes: window.__changes,
  }));
  assert.deepEqual(r, { value: "system", checked: ["false", "false", "true"], focused: "system", index: "2", changes: 1 });
  await page.close();
});

test("typable focus: a text field is typable, a password field is not", { skip: skip ?? false }, async () => {
  const { page } = await openPage(browser, "/fixtures/modules.html", { answers: { ...LANGUAGE, report_own_typable_focus: () => null } });
  await page.waitForFunction(() => window.__mods);
  await page.evaluate(() => window.__mods.reports.installTypableFocusReports());
  const last = () => page.evaluate(() => window.__test.calls.filter((c) => c.command === "report_own_typable_focus").at(-1).args.typable);
  await page.focus("#text");
  assert.equal(await last(), true);
  await page.focus("#password");
  assert.equal(await last(), false);
  await page.close();
});
