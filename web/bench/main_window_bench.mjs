// Prints main-window figures (not a test), each beside a raw baseline measured in the same run:
// page start to the gate's decision beside a bare page's load; a view switch beside toggling the
// same panels' classes by hand; accepting a 50-entry state snapshot beside cloning it.
//   PARLINO_WEB_FIXTURES=<build>/web-fixtures node bench/main_window_bench.mjs
import { launch, openPage, skipReason } from "../tests/pages/harness.mjs";

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const line = (what, ours, raw, unit = "ms") =>
  console.log(`${what}: median ${ours.toFixed(3)} ${unit}; raw baseline ${raw.toFixed(3)} ${unit}; ratio ${(ours / raw).toFixed(2)}`);

const answers = {
  ui_language_state: () => ({ preference: "system", resolvedLocale: "en-US", revision: 0 }),
  ui_theme_state: () => ({ preference: "light", resolved: "light", palette: "neutral" }),
  auth_state: () => ({ authenticated: true, local_session_available: true, user: { email: "ada@example.com" } }),
  ui_state: () => ({ settings: {}, settings_revision: 1, history: [] }),
  set_main_decorations: () => null,
};

const why = skipReason();
if (why) {
  console.log(`Main-window figures skipped: ${why}`);
  process.exit(0);
}
const browser = await launch();
const decisions = [];
const bare = [];
const switches = [];
const toggles = [];
const accepts = [];
const clones = [];
for (let i = 0; i < 7; i++) {
  const { page } = await openPage(browser, "/index.html", {
    answers,
    init: () => {
      new MutationObserver((_, o) => {
        if (document.body?.getAttribute("data-auth-gate") === "unlocked") {
          window.__decidedAt = performance.now();
          o.disconnect();
        }
      }).observe(document, { subtree: true, attributes: true, attributeFilter: ["data-auth-gate"] });
    },
    waitUntil: "commit",
  });
  await page.waitForFunction(() => window.__decidedAt !== undefined);
  decisions.push(await page.evaluate(() => window.__decidedAt));
  // A view switch: the click to "parlino:view-changed" (animations finish off the measured path).
  for (const view of ["history-demo", "personalize", "snippets", "style", "dashboard-home"]) {
    switches.push(
      await page.evaluate(
        (v) =>
          new Promise((resolve) => {
            const t = performance.now();
            addEventListener("parlino:view-changed", () => resolve(performance.now() - t), { once: true });
            document.querySelector(`.nav-item[data-view="${v}"]`).click();
          }),
        view,
      ),
    );
    toggles.push(
      await page.evaluate((v) => {
        const t = performance.now();
        for (const p of document.querySelectorAll(".view[data-view-panel]")) p.classList.toggle("active", p.getAttribute("data-view-panel") === v);
        document.body.setAttribute("data-view", v);
        return performance.now() - t;
      }, view),
    );
  }
  const state = await page.evaluate(() => {
    const history = Array.from({ length: 50 }, (_, k) => ({ id: k + 1, text: `Entry ${k + 1} `.repeat(12), created_at: "2026-01-01T00:00:00Z", status: "done" }));
    const uiState = { settings: { appearance: "light" }, settings_revision: 2, settings_applied: true, history };
    const t0 = performance.now();
    dispatchEvent(new CustomEvent("parlino:post-login-preload", { detail: { auth: {}, uiState, statistics: null } }));
    const accept = performance.now() - t0;
    const t1 = performance.now();
    structuredClone(uiState);
    return { accept, clone: performance.now() - t1 };
  });
  accepts.push(state.accept);
  clones.push(state.clone);
  await page.close();
  const plain = await openPage(browser, "/licenses/fonts/SOURCES.txt", { waitUntil: "load" });
  bare.push(await plain.page.evaluate(() => performance.getEntriesByType("navigation")[0].loadEventEnd));
  await plain.page.close();
}
await browser.close();
line("page start to the gate's decision", median(decisions), median(bare));
line("view switch (click to parlino:view-changed)", median(switches), median(toggles));
line("accepting a 50-entry state snapshot", median(accepts), median(clones));
