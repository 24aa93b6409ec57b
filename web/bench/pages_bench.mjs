// Prints page figures (not a test): start to "parlino:language-ready" of the main window in
// headless Chromium beside a bare page's load, the median formatMessage time over every en-US id
// in de-DE beside a raw formatter baseline. The fetch of the largest asset from the compiled table
// is tests/web/asset_fetch_bench.cpp.
//   PARLINO_WEB_FIXTURES=<build>/web-fixtures node bench/pages_bench.mjs
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { IntlMessageFormat } from "intl-messageformat";
import { createMessageRuntime } from "../src/lib/message-runtime.js";
import { launch, openPage, skipReason } from "../tests/pages/harness.mjs";

const WEB = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function formatting() {
  const dir = path.join(WEB, "../i18n/locales");
  const catalogs = Object.fromEntries(fs.readdirSync(dir).filter((f) => f.endsWith(".json")).map((f) => [f.slice(0, -5), JSON.parse(fs.readFileSync(path.join(dir, f), "utf8"))]));
  const rt = createMessageRuntime(catalogs, { locale: () => "de-DE", console: { warn() {}, error() {} } });
  const ids = Object.keys(catalogs["en-US"]);
  const values = { count: 3, value: "x", name: "n", status: 503, language: "Deutsch", error: "e", seconds: 5, total: 9, limit: 4, length: 2, shortcut: "F5" };
  for (const id of ids) rt.formatMessage(id, values);
  const ours = [];
  for (let round = 0; round < 20; round++) {
    for (const id of ids) {
      const t = process.hrtime.bigint();
      rt.formatMessage(id, values);
      ours.push(Number(process.hrtime.bigint() - t));
    }
  }
  const compiled = ids.map((id) => new IntlMessageFormat(catalogs["de-DE"][id] ?? catalogs["en-US"][id], "de-DE"));
  const raw = [];
  for (let round = 0; round < 20; round++) {
    for (const m of compiled) {
      const t = process.hrtime.bigint();
      try {
        m.format(values);
      } catch {
        // a pattern naming other values
      }
      raw.push(Number(process.hrtime.bigint() - t));
    }
  }
  console.log(`formatMessage de-DE over ${ids.length} en-US ids: median ${median(ours)} ns; raw formatter ${median(raw)} ns; ratio ${(median(ours) / median(raw)).toFixed(2)}`);
}

async function chromium() {
  const why = skipReason();
  if (why) return console.log(`Chromium figures skipped: ${why}`);
  const browser = await launch();
  const starts = [];
  const bareLoads = [];
  for (let i = 0; i < 7; i++) {
    const { page } = await openPage(browser, "/index.html", {
      answers: { ui_language_state: () => ({ preference: "system", resolvedLocale: "en-US", revision: 0 }) },
      init: () => addEventListener("parlino:language-ready", () => (window.__readyAt = performance.now()), { once: true }),
      waitUntil: "commit",
    });
    starts.push(await page.evaluate(() => new Promise((resolve) => {
      const poll = () => (window.__readyAt === undefined ? setTimeout(poll, 5) : resolve(window.__readyAt));
      poll();
    })));
    await page.close();
    // Raw baseline: the same browser loading a bare text page, start to its load event.
    const bare = await openPage(browser, "/licenses/fonts/SOURCES.txt", { waitUntil: "load" });
    bareLoads.push(await bare.page.evaluate(() => performance.getEntriesByType("navigation")[0].loadEventEnd));
    await bare.page.close();
  }
  await browser.close();
  console.log(`Chromium: start to parlino:language-ready median ${median(starts).toFixed(1)} ms over ${starts.length} loads; bare page load ${median(bareLoads).toFixed(1)} ms; ratio ${(median(starts) / median(bareLoads)).toFixed(2)}`);
}

formatting();
await chromium();
