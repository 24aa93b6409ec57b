// Arabic, Japanese and German in light, dark and high contrast at the main window's minimum size:
// the root takes the active locale's lang and its direction from the locale table, and no text of the
// sidebar, home view, gate or settings tabs overflows its box. Each case's screenshot is written
// beside the fixtures (<build>/web-screenshots/).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { skipReason, launch, openPage, FIXTURES } from "./harness.mjs";
import { LOCALES } from "../../src/lib/locales.js";

const skip = skipReason();
let browser;
before(async () => {
  if (!skip) browser = await launch();
});
after(async () => browser?.close());

const SHOTS = path.join(FIXTURES || ".", "..", "web-screenshots");
const BOXES = [
  ".sidebar .nav-item", "#sidebar-account-button", "#sidebar-settings-button", ".view.active .view-header h1", ".view.active .ui-empty",
  ".auth-gate-methods > .btn", ".auth-gate-tagline", ".auth-gate-legal", "[data-preview-settings-tab]", "#modern-settings-title",
];
const REGIONS = ".sidebar, .workspace, .auth-gate-card, .modern-settings-navigation, .modern-settings-main";

// Elements whose text is cut or sticks out of their region.
function overflowing(selectors, regions) {
  const out = [];
  for (const el of document.querySelectorAll(selectors.join(","))) {
    if (!el.getClientRects().length || el.closest("[hidden]")) continue;
    const boxes = [el, ...el.children].filter((e) => !e.classList.contains("visually-hidden") && getComputedStyle(e).display !== "inline");
    const cut = boxes.some((e) => e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1);
    const r = el.getBoundingClientRect();
    const p = el.parentElement.closest(regions)?.getBoundingClientRect();
    const out_of = p && (r.left < p.left - 1 || r.right > p.right + 1);
    if (cut || out_of) out.push(`${el.id || el.className || el.localName}: ${el.textContent.trim().slice(0, 40)}`);
  }
  return out;
}

const THEMES = [
  { name: "light", scheme: "light", contrast: "no-preference" },
  { name: "dark", scheme: "dark", contrast: "no-preference" },
  { name: "contrast", scheme: "light", contrast: "more" },
];

for (const locale of ["ar-SA", "ja-JP", "de-DE"]) {
  test(`${locale}: sidebar, home, gate and settings tabs keep their text inside`, { skip: skip ?? false }, async () => {
    fs.mkdirSync(SHOTS, { recursive: true });
    for (const theme of THEMES) {
      for (const signedIn of [false, true]) {
        const answers = {
          ui_language_state: new Function(`return () => ({ preference: "${locale}", resolvedLocale: "${locale}", revision: 1 })`)(),
          ui_theme_state: new Function(`return () => ({ preference: "${theme.scheme}", resolved: "${theme.scheme}", palette: "neutral" })`)(),
          desktop_platform_status: () => ({ platform: "linux", microphone_authorization: "authorized", permissions: {} }),
          onboarding_permissions_complete: () => ({ done: true }),
          auth_state: signedIn ? () => ({ authenticated: true, local_session_available: true }) : () => ({ authenticated: false, local_session_available: false }),
          ui_state: () => ({
            settings: {}, settings_revision: 1, history: [], appVersion: "0.1.20",
            brand: { terms_url: "https://example.test/terms", privacy_url: "https://example.test/privacy", help_url: "https://example.test/help" },
          }),
          set_main_decorations: () => null,
        };
        const { page } = await openPage(browser, "/index.html", {
          answers,
          language: { preference: locale, resolvedLocale: locale, revision: 1 },
          storage: { "parlino-appearance": theme.scheme },
        });
        await page.setViewportSize({ width: 900, height: 640 });
        await page.emulateMedia({ colorScheme: theme.scheme, contrast: theme.contrast, reducedMotion: "reduce" });
        await page.waitForFunction((s) => document.body.getAttribute("data-auth-gate") === (s ? "unlocked" : "locked"), signedIn);
        await page.waitForFunction((l) => document.documentElement.lang === l && !document.documentElement.hasAttribute("data-language-loading"), locale);
        const where = `${locale} ${theme.name} ${signedIn ? "signed in" : "gate"}`;
        assert.deepEqual(
          await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir]),
          [locale, LOCALES.find((l) => l.tag === locale).direction],
          where,
        );
        const shot = (name) => page.screenshot({ path: path.join(SHOTS, `${locale}-${theme.name}-${name}.png`) });
        if (!signedIn) {
          await page.waitForFunction(() => !document.querySelector(".auth-gate-legal").hidden);
          assert.deepEqual(await page.evaluate(overflowing, [BOXES, REGIONS]), [], where);
          await shot("gate");
        } else {
          assert.deepEqual(await page.evaluate(overflowing, [BOXES, REGIONS]), [], where);
          await shot("home");
          await page.click("#sidebar-settings-button");
          await page.waitForFunction(() => document.body.classList.contains("settings-open"));
          assert.deepEqual(await page.evaluate(overflowing, [BOXES, REGIONS]), [], `${where} settings`);
          await shot("settings");
        }
        await page.close();
      }
    }
  });
}
