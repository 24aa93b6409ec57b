// Prints Snippets-view figures (not a test), each beside a raw baseline measured in the same run:
// drawing all 500 snippets (clearing the search) and filtering them (typing a search), beside
// building and filtering the same 500 rows as bare list items on the same page.
//   PARLINO_WEB_FIXTURES=<build>/web-fixtures node bench/productivity_bench.mjs
import { launch, openPage, skipReason } from "../tests/pages/harness.mjs";

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const line = (what, ours, raw) =>
  console.log(`${what}: median ${ours.toFixed(3)} ms; raw baseline ${raw.toFixed(3)} ms; ratio ${(ours / raw).toFixed(2)}`);

const why = skipReason();
if (why) {
  console.log(`Snippets figures skipped: ${why}`);
  process.exit(0);
}

function toolkitState() {
  const snippets = Array.from({ length: 500 }, (_, i) => ({
    id: `00000000-0000-4000-8000-${String(i).padStart(12, "0")}`,
    title: `Snippet ${i}`,
    trigger: `t${i}`,
    replacement: `Replacement text number ${i} `.repeat(8),
    enabled: i % 7 !== 0,
    version: 1,
    created_at: "2026-01-01T00:00:00Z",
    updated_at: "2026-01-01T00:00:00Z",
  }));
  window.__state = {
    revision: 1,
    settings: { message_style: "formal", cleanup_mode: "cleanup", custom_cleanup_prompt: "", version: 1, updated_at: null },
    snippets,
    transforms: [],
    tombstones: [],
    account_revision: 1,
    conflicts: [],
    sync: { status: "synced", pending_operations: 0, last_synced_at: "2026-01-01T00:00:00Z", error_code: null },
  };
}

const answers = {
  ui_language_state: () => ({ preference: "system", resolvedLocale: "en-US", revision: 0 }),
  ui_theme_state: () => ({ preference: "light", resolved: "light", palette: "neutral" }),
  auth_state: () => ({ authenticated: true, local_session_available: true, user: { email: "ada@example.com" } }),
  ui_state: () => ({ settings: {}, settings_revision: 1, history: [] }),
  set_main_decorations: () => null,
  productivity_get_state: () => structuredClone(window.__state),
};

const browser = await launch();
const draws = [];
const filters = [];
const bareDraws = [];
const bareFilters = [];
for (let i = 0; i < 5; i++) {
  const { page } = await openPage(browser, "/index.html", { answers, init: toolkitState });
  await page.waitForFunction(() => window.parlinoAuthGate !== undefined);
  await page.click('.nav-item[data-view="snippets"]');
  await page.waitForFunction(() => document.querySelectorAll("#snippets-view .productivity-item").length === 500);
  const figures = await page.evaluate(() => {
    const search = document.querySelector('#snippets-view [data-key="search"]');
    const type = (text) => {
      const t = performance.now();
      search.value = text;
      search.dispatchEvent(new Event("input"));
      document.body.offsetHeight; // layout, as the bare rows below
      return performance.now() - t;
    };
    const out = { draws: [], filters: [] };
    for (let k = 0; k < 10; k++) {
      out.filters.push(type(`t4${k}`));
      out.draws.push(type(""));
    }
    // The same rows as bare list items, filtered the same way.
    const snippets = window.__state.snippets;
    const list = document.createElement("ul");
    document.querySelector("#snippets-view").append(list);
    const bare = (needle) => {
      const t = performance.now();
      const rows = needle ? snippets.filter((s) => `${s.trigger}\n${s.replacement}`.toLowerCase().includes(needle)) : snippets;
      list.replaceChildren(
        ...rows.map((s) => {
          const li = document.createElement("li");
          const a = document.createElement("strong");
          a.textContent = s.trigger;
          const b = document.createElement("p");
          b.textContent = s.replacement;
          li.append(a, b);
          return li;
        }),
      );
      document.body.offsetHeight;
      return performance.now() - t;
    };
    out.bareFilters = [];
    out.bareDraws = [];
    for (let k = 0; k < 10; k++) {
      out.bareFilters.push(bare(`t4${k}`));
      out.bareDraws.push(bare(""));
    }
    list.remove();
    return out;
  });
  draws.push(...figures.draws);
  filters.push(...figures.filters);
  bareDraws.push(...figures.bareDraws);
  bareFilters.push(...figures.bareFilters);
  await page.close();
}
await browser.close();
line("Snippets view, all 500 snippets drawn", median(draws), median(bareDraws));
line("Snippets view, 500 snippets filtered by a search", median(filters), median(bareFilters));
