// Headless Chromium on the fixture pages, with a stand-in for the desktop shell's global object
// that records calls, answers them from a script and fires events.
import fs from "node:fs";
import path from "node:path";

export const CHROMIUM = "/usr/bin/chromium";
export const FIXTURES = process.env.PARLINO_WEB_FIXTURES ?? "";
export const ORIGIN = "http://app.parlino.test";

export function skipReason() {
  if (!fs.existsSync(CHROMIUM)) return `chromium is not installed at ${CHROMIUM}`;
  if (!FIXTURES || !fs.existsSync(path.join(FIXTURES, "index.html"))) return "the web fixtures were not built (PARLINO_WEB_FIXTURES)";
  return null;
}

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".woff2": "font/woff2", ".txt": "text/plain" };

// The stand-in, installed before any page script. `answers` maps a command to a function source
// `(args, n) => value | Promise`, n counting that command's calls from 0.
function standIn({ platform, label, answers }) {
  const calls = [];
  const listeners = [];
  const counts = {};
  const table = Object.fromEntries(Object.entries(answers).map(([k, src]) => [k, (0, eval)(`(${src})`)]));
  const invoke = (command, args) => {
    calls.push({ command, args });
    const n = (counts[command] = (counts[command] ?? 0) + 1) - 1;
    const answer = table[command];
    if (!answer) return Promise.reject({ id: "native.app.action_failed", values: {}, code: "not_scripted" });
    try {
      return Promise.resolve(answer(args, n));
    } catch (e) {
      return Promise.reject(e);
    }
  };
  const listen = (event, handler, options) => {
    const entry = { event, handler, target: options?.target?.label ?? null };
    listeners.push(entry);
    return Promise.resolve(() => listeners.splice(listeners.indexOf(entry), 1));
  };
  const win = {
    label,
    minimize: () => invoke("plugin:window|minimize"),
    toggleMaximize: () => invoke("plugin:window|toggle_maximize"),
    close: () => invoke("plugin:window|close"),
    isMaximized: () => invoke("plugin:window|is_maximized"),
  };
  window.__PARLINO__ = Object.freeze({ invoke, listen, currentWindow: win, platform });
  window.__test = {
    calls,
    fire(event, payload, target = null) {
      for (const l of [...listeners]) {
        if (l.event !== event) continue;
        if (l.target !== null && l.target !== target) continue;
        l.handler({ event, payload });
      }
    },
    listeners: () => listeners.map((l) => l.event),
  };
}

// One browser per test file, on a fresh profile of its own; every page gets a context of its own,
// so storage and the page clock never leak from one test into the next.
export async function launch() {
  const { chromium } = await import("playwright-core");
  // Playwright starts Chromium on a fresh temporary profile and removes it on close.
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
  });
  return {
    browser,
    async newContext() {
      const context = await browser.newContext();
      // Generous bounds: the suite shares a loaded machine with the builds.
      context.setDefaultTimeout(120000);
      context.setDefaultNavigationTimeout(120000);
      await context.route((url) => !url.href.startsWith(ORIGIN), (route) => route.abort());
      await context.route(`${ORIGIN}/**`, (route) => {
        const url = new URL(route.request().url());
        const file = path.join(FIXTURES, decodeURIComponent(url.pathname));
        if (!file.startsWith(FIXTURES) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) return route.fulfill({ status: 404, body: "" });
        return route.fulfill({ status: 200, body: fs.readFileSync(file), contentType: TYPES[path.extname(file)] ?? "application/octet-stream" });
      });
      return context;
    },
    async close() {
      await browser.close();
    },
  };
}

// Opens a page with the stand-in. Options: platform, label, answers, language (injected state),
// storage (local storage before load), clock (install the page clock), shell (false: no stand-in),
// init (a further script run before the page's own).
export async function openPage(browser, pagePath, options = {}) {
  const context = await browser.newContext();
  if (options.clock) {
    // Page time stands still unless a test moves it. Set before the page exists, the clock is only
    // recorded, and each document replays it as it starts: paused at 1000 whatever time passed
    // between the two calls (on a live page a slow second call would find the clock past 1000).
    await context.clock.install({ time: 0 });
    await context.clock.pauseAt(1000);
  }
  const page = await context.newPage();
  page.on("close", () => context.close().catch(() => {}));
  const logs = [];
  page.on("console", (m) => logs.push({ type: m.type(), text: m.text() }));
  const init = {
    platform: options.platform ?? "linux",
    label: options.label ?? "main",
    answers: Object.fromEntries(Object.entries(options.answers ?? {}).map(([k, f]) => [k, f.toString()])),
  };
  if (options.shell !== false) await page.addInitScript(standIn, init);
  if (options.init) await page.addInitScript(options.init);
  if (options.language) await page.addInitScript((s) => (window.__PARLINO_LANGUAGE_STATE__ = s), options.language);
  if (options.storage) {
    await page.addInitScript((entries) => {
      if (sessionStorage.getItem("__seeded")) return;
      sessionStorage.setItem("__seeded", "1");
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, options.storage);
  }
  if (options.block) for (const pattern of options.block) await page.route(pattern, (r) => r.abort());
  await page.goto(`${ORIGIN}${pagePath}`, { waitUntil: options.waitUntil ?? "load" });
  return { page, logs };
}
