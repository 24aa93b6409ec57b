// The quick dock's page: a pill at rest that expands into the assistant, voice and translation
// buttons with a tail that opens a menu (the last two history entries with their actions, the
// recognition language, the cleanup options, the dock's visibility choices, the settings). Native
// code sizes the window from the layout it answers, watches the pointer itself and hides or
// restores the dock; the page reports its motion and readiness.
import { currentLocale, formatMessage, observeMessages, onLanguageRefresh } from "../../kit/i18n.js";
import { createEventSubscriber, invokeCommand, shellInterface } from "../../kit/bridge/channel.js";
import { currentPlatform, scopedListen } from "../../kit/bridge/platform.js";
import { createSettingsWriter } from "../../kit/settings-writer.js";
import { INPUT_LANGUAGES, languageName } from "../../lib/input-languages.js";
import { wavBlob } from "../../lib/recording-audio.js";

const LABEL = "quick-dock";
const BUTTONS = ["assistant", "voice", "translation"];
export const COLLAPSE_DELAY_MS = 180;
export const MENU_FADE_MS = 140;
export const MENU_SLACK_MS = 34;
const COPIED_MS = 1600;
const MENU_MAX = { width: 280, height: 472 };
const SUBMENU_WIDTH = 254;
const SUBMENU_GAP = 4;
const EDGE = 8;

const finite = (v) => typeof v === "number" && Number.isFinite(v);
const safe = (v) => Number.isSafeInteger(v) && v >= 0;

// Whether a layout answer may replace the one held: well formed, not empty, not older.
export function acceptLayout(held, next) {
  const b = next?.visibleBounds;
  if (!next || !finite(next.width) || !finite(next.height) || !b) return false;
  if (![b.left, b.top, b.right, b.bottom].every(finite)) return false;
  if (!safe(next.generation) || !safe(next.revision)) return false;
  if (b.right <= b.left || b.bottom <= b.top) return false;
  if (held && (next.generation < held.generation || next.revision < held.revision)) return false;
  return true;
}

// The text a history entry shows, at most 200 characters.
export function historyText(entry) {
  const blank = (t) => typeof t !== "string" || t.trim() === "";
  let text = "";
  if (entry?.kind === "transform") text = entry.clean_text ?? "";
  else if (entry && Object.hasOwn(entry, "clean_text"))
    text = [entry.clean_text, entry.raw_text, entry.retry_raw_text].find((t) => !blank(t)) ?? "";
  else text = entry?.display_text ?? "";
  return String(text).trim().slice(0, 200);
}

// The more-actions menu of a history entry: each action with whether it is offered enabled;
// `busy` while a reprocessing of any entry runs. Transforms have none.
export function historyActions(entry, busy = false) {
  if (!entry || entry.kind === "transform") return null;
  const audio = entry.capabilities?.audio === true;
  const processing = busy || entry.status === "processing" || entry.status === "pending";
  return [
    { action: "play", enabled: audio },
    { action: "open", enabled: audio },
    { action: "recognize", enabled: audio && !processing },
    { action: "clean", enabled: historyText(entry) !== "" && !processing },
    { action: "view-all", enabled: true },
  ];
}

// The cubic Bezier (0.4, 0, 0.2, 1) at time t.
export function ease(t) {
  if (t <= 0) return 0;
  if (t >= 1) return 1;
  const x1 = 0.4, y1 = 0, x2 = 0.2, y2 = 1;
  const bx = (u) => 3 * x1 * u * (1 - u) ** 2 + 3 * x2 * u * u * (1 - u) + u ** 3;
  const by = (u) => 3 * y1 * u * (1 - u) ** 2 + 3 * y2 * u * u * (1 - u) + u ** 3;
  let lo = 0, hi = 1, u = t;
  for (let i = 0; i < 30; i++) {
    u = (lo + hi) / 2;
    if (bx(u) < t) lo = u;
    else hi = u;
  }
  return by(u);
}

export function startQuickDock({
  doc = document,
  invoke = invokeCommand,
  listen,
  now = () => performance.now(),
  // The next animation frame, or 34 ms when the view delivers none (a window without the focus).
  frame = (f) => {
    let ran = false;
    const once = () => {
      if (ran) return;
      ran = true;
      f();
    };
    requestAnimationFrame(once);
    globalThis.setTimeout(once, 34);
  },
  timers = globalThis,
  reducedMotion = () => globalThis.matchMedia?.("(prefers-reduced-motion: reduce)").matches === true,
} = {}) {
  const $ = (id) => doc.getElementById(id);
  const dock = $("dock");
  const panel = $("dock-panel");
  const hoverTarget = $("dock-hover-target");
  const tail = $("dock-menu-tail");
  const bridge = $("dock-menu-bridge");
  const menu = $("visibility-menu");
  const list = $("dock-history-list");
  const historyStatus = $("dock-history-status");
  const historyRetry = $("dock-history-retry");
  const menuStatus = $("menu-status");
  const playerBox = $("dock-history-player");
  const languageSummary = $("language-summary");
  const languageList = $("dock-input-languages");
  const cleanupToggle = $("dock-translation-cleanup-toggle");
  const applyRetry = $("dock-settings-apply-retry");
  const ignore = () => {};

  let layout = null;
  let confirmed = false;  // native code answered the expansion of the held generation
  let suspended = false;
  let request = 0;  // the latest expansion or collapse; older answers are dropped
  let inFlight = false;
  let collapseTimer = null;
  let closeTimer = null;
  let menuOpen = false;
  let menuOpening = false;  // the menu waits for the dock's expansion: nothing collapses it meanwhile
  let lastMenuReport = null;
  let nativeHover = null;
  const deactivated = new Set();
  let shortcuts = null;
  let pointerInside = false;
  let openSection = null;
  let compact = false;
  let actionMenu = null;  // the open more-actions menu of a history entry
  let player = null;
  let reprocessing = false;
  const writer = createSettingsWriter({
    invoke,
    onChange: ({ settings, revision, pendingApplication }) => {
      if (shortcuts && settings !== shortcuts) shortcuts = { ...shortcuts, ...settings, settings_revision: revision };
      if (!pendingApplication) applyRetry.hidden = true;
      renderSettings();
    },
    onIssue: () => showPendingApplication(),
    onPending: () => renderSettings(),
  });
  const motion = { progress: 0, velocity: 0, target: 0, from: 0, start: 0, duration: 0, running: false, at: 0 };
  let snapshotRevision = 0;
  let diagnosticRevision = 0;

  const buttonCount = BUTTONS.length;
  const expandedWidth = 168 + 52 * Math.max(buttonCount - 3, 0);

  // ---- drawing

  function draw() {
    const e = Math.min(Math.max(motion.progress, 0), 1);
    const width = layout?.width ?? globalThis.innerWidth ?? 128;
    const height = layout?.height ?? globalThis.innerHeight ?? 70;
    const compact = width <= 129 || height <= 71;
    const bw = 40 + (expandedWidth - 40) * e;
    const bh = 6 + 30 * e;
    const cx = compact ? width / 2 : 110 + ((expandedWidth - 168) / 2) * e;
    const cy = height - 10 - 11 * e;
    const t = e > 0 ? (17.314 * bh) / 36 : 0;
    panel.style.left = `${cx - bw / 2}px`;
    panel.style.top = `${cy - bh / 2}px`;
    panel.style.width = `${bw + t}px`;
    panel.style.height = `${bh}px`;
    panel.style.borderRadius = `${Math.max(0, Math.min(bh / 2, 99 - 87 * e))}px`;
    const fade = Math.min(Math.max((e - 0.25) / 0.75, 0), 1);
    panel.style.setProperty("--qd-button-opacity", String(fade));
    panel.style.setProperty("--qd-button-scale", String(0.9 + 0.1 * e));
    panel.style.setProperty("--qd-tail", `${t}px`);
    dock.style.setProperty("--qd-cx", `${cx}px`);
    for (const b of panel.querySelectorAll("[data-dock-button]")) b.tabIndex = interactive() ? 0 : -1;
  }

  // ---- native reports

  function diagnostic(reason) {
    const r = panel.getBoundingClientRect();
    const round = (v) => Math.round(Number(v) || 0);
    return {
      reason,
      revision: ++diagnosticRevision,
      suspended,
      expanded: motion.target === 1,
      menuOpen,
      renderVisible: !dock.hasAttribute("data-hidden"),
      backgroundPresent: true,
      panelInViewport: r.width > 0 && r.height > 0,
      width: round(globalThis.innerWidth),
      height: round(globalThis.innerHeight),
      panelWidth: round(r.width),
      panelHeight: round(r.height),
      panelLeft: round(r.left),
      panelTop: round(r.top),
      opacityMilli: Math.min(Math.max(round(Number(getComputedStyle(panel).opacity) * 1000), 0), 1000),
      motionMilli: Math.min(Math.max(round(motion.progress * 1000), -100), 1100),
    };
  }

  function snapshot(reason) {
    const s = {
      progress: motion.progress,
      velocity: motion.velocity,
      target: motion.target,
      revision: ++snapshotRevision,
      buttonCount,
    };
    if (reason) s.diagnostic = diagnostic(reason);
    return invoke("quick_dock_motion_snapshot", { snapshot: s }).catch(ignore);
  }

  // A new layout; an open menu is placed again in it (the window's size may come after the
  // expansion's answer).
  function accept(next) {
    if (!acceptLayout(layout, next)) return false;
    layout = next;
    draw();
    if (menuOpen) placeMenu();
    return true;
  }

  // Without a generation the answer is the window's layout and nothing changes: a preparation that
  // runs again when the page becomes visible (which may come after an expansion has begun) must not
  // collapse the dock.
  async function refreshLayout() {
    accept(await invoke("quick_dock_set_expanded", { expanded: false }));
  }

  // ---- motion

  function animateTo(target) {
    if (motion.target === target && (motion.running || motion.progress === target)) return;
    motion.from = motion.progress;
    motion.target = target;
    motion.start = now();
    motion.at = motion.start;
    const distance = Math.abs(target - motion.from);
    motion.duration = reducedMotion() ? 90 : (target === 1 ? 300 : 420) * distance;
    void snapshot(null);
    if (!motion.running) {
      motion.running = true;
      frame(step);
    }
  }

  function step() {
    const t = now();
    const k = motion.duration > 0 ? Math.min((t - motion.start) / motion.duration, 1) : 1;
    const eased = reducedMotion() ? k : ease(k);
    const next = motion.from + (motion.target - motion.from) * eased;
    const dt = Math.max((t - motion.at) / 1000, 1e-3);
    motion.velocity = k >= 1 ? 0 : (next - motion.progress) / dt;
    motion.progress = k >= 1 ? motion.target : next;
    motion.at = t;
    draw();
    if (Math.abs(motion.progress - motion.target) < 0.0008 && Math.abs(motion.velocity) < 0.012) {
      motion.running = false;
      void snapshot("settled");
      if (motion.target === 0 && !menuOpen) void settleCollapsed();
      return;
    }
    frame(step);
  }

  async function settleCollapsed() {
    confirmed = false;
    if (!layout) return;
    try {
      accept(await invoke("quick_dock_set_expanded", { expanded: false, generation: layout.generation }));
    } catch {
      return;
    }
    if (motion.target === 1) void expand();
  }

  // Buttons act only on a settled, confirmed expansion.
  function interactive() {
    return confirmed && !suspended && motion.target === 1 && Math.abs(motion.progress - 1) <= 0.005 && Math.abs(motion.velocity) <= 0.1;
  }

  // ---- expanding and collapsing

  async function expand() {
    if (suspended) return;
    cancelCollapse();
    const mine = ++request;
    try {
      if (!layout) await refreshLayout();
      if (mine !== request || suspended || !layout) return;
      const generation = layout.generation;
      const answer = await invoke("quick_dock_set_expanded", { expanded: true, generation });
      if (mine !== request || suspended || answer?.generation !== generation) return;
      if (!accept(answer) && layout?.generation !== generation) return;
      confirmed = true;
      animateTo(1);
    } catch {
      /* the dock stays as it is */
    }
  }

  function cancelCollapse() {
    if (collapseTimer !== null) timers.clearTimeout(collapseTimer);
    collapseTimer = null;
  }

  function collapseNow() {
    cancelCollapse();
    ++request;
    confirmed = false;
    animateTo(0);
  }

  function scheduleCollapse() {
    cancelCollapse();
    if (menuOpen || menuOpening || inFlight) return;
    collapseTimer = timers.setTimeout(() => {
      collapseTimer = null;
      const over = nativeHover ? nativeHover.hovered : pointerInside;
      if (!over && !menuOpen && !menuOpening) collapseNow();
    }, COLLAPSE_DELAY_MS);
  }

  function onNativeHover(payload) {
    if (!payload || !layout || payload.generation !== layout.generation || deactivated.has(payload.generation)) return;
    nativeHover = { hovered: payload.hovered === true, tail: payload.tailHovered === true, menu: payload.menuHovered === true };
    if (nativeHover.hovered) void expand();
    else scheduleCollapse();
  }

  // ---- menu

  function rectOf(el) {
    const r = el.getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height };
  }

  const visibleBounds = () => layout?.visibleBounds ?? { left: 0, top: 0, right: globalThis.innerWidth, bottom: globalThis.innerHeight };
  const sectionBody = (section) => section?.querySelector(".qd-submenu") ?? null;

  // The menu above the tail, within the visible bounds; an open section beside it, or in its place
  // when there is no room for the section beside it (compact).
  function placeMenu() {
    const b = visibleBounds();
    const tailRect = tail.getBoundingClientRect();
    const panelRect = panel.getBoundingClientRect();
    menu.style.maxWidth = `${Math.min(MENU_MAX.width, b.right - b.left - 2 * EDGE)}px`;
    menu.style.maxHeight = `${Math.min(MENU_MAX.height, panelRect.top - b.top - 2 * EDGE)}px`;
    const width = menu.getBoundingClientRect().width;
    const left = Math.min(Math.max(tailRect.left, b.left + EDGE), b.right - EDGE - width);
    const roomRight = b.right - EDGE - (left + width) - SUBMENU_GAP;
    const roomLeft = left - SUBMENU_GAP - (b.left + EDGE);
    compact = Math.max(roomRight, roomLeft) < SUBMENU_WIDTH;
    menu.toggleAttribute("data-compact", compact);
    const body = sectionBody(openSection);
    if (body) body.removeAttribute("style");
    const m = menu.getBoundingClientRect();
    const top = Math.max(panelRect.top - 4 - m.height, b.top + EDGE);
    menu.style.left = `${left}px`;
    menu.style.top = `${top}px`;
    const placed = menu.getBoundingClientRect();
    if (body && !compact) {
      const head = openSection.querySelector("[data-section-toggle]").getBoundingClientRect();
      body.style.position = "fixed";
      body.style.width = `${SUBMENU_WIDTH}px`;
      body.style.maxHeight = `${Math.min(MENU_MAX.height, b.bottom - b.top - 2 * EDGE)}px`;
      const h = body.getBoundingClientRect().height;
      body.style.left = `${roomRight >= SUBMENU_WIDTH ? placed.right + SUBMENU_GAP : placed.left - SUBMENU_GAP - SUBMENU_WIDTH}px`;
      body.style.top = `${Math.max(Math.min(head.top, b.bottom - EDGE - h), b.top + EDGE)}px`;
    }
    bridge.hidden = false;
    bridge.style.left = `${Math.min(placed.left, tailRect.left)}px`;
    bridge.style.top = `${placed.bottom}px`;
    bridge.style.width = `${Math.max(placed.right, tailRect.right) - Math.min(placed.left, tailRect.left)}px`;
    bridge.style.height = `${Math.max(panelRect.top - placed.bottom, 0)}px`;
    reportMenu();
  }

  function reportMenu() {
    if (!layout) return;
    const bridgeRect = rectOf(bridge);
    const body = sectionBody(openSection);
    const report = menuOpen
      ? {
          open: true,
          menuRect: rectOf(menu),
          submenuRect: body && !compact ? rectOf(body) : null,
          bridgeRect: bridgeRect.height > 0 ? bridgeRect : null,
          generation: layout.generation,
        }
      : { open: false, generation: layout.generation };
    const json = JSON.stringify(report);
    if (json === lastMenuReport) return;
    lastMenuReport = json;
    invoke("quick_dock_set_menu_open", report).then(accept, ignore);
  }

  async function openMenu() {
    if (menuOpen || menuOpening || suspended) return;
    if (!interactive()) {
      menuOpening = true;
      try {
        await expand();
      } finally {
        menuOpening = false;
      }
      if (!confirmed || suspended) return;
    }
    if (closeTimer !== null) timers.clearTimeout(closeTimer);
    closeTimer = null;
    menuOpen = true;
    cancelCollapse();
    menu.hidden = false;
    menu.removeAttribute("data-closing");
    setStatus(menuStatus, writer.pendingApplication ? "cx.settingsSavedPendingApplication" : null);
    applyRetry.hidden = !writer.pendingApplication;
    placeMenu();
    void loadShortcuts({ report: true });
    void loadHistory();
  }

  function closeMenu({ collapse = true, immediate = false } = {}) {
    if (!menuOpen) return;
    menuOpen = false;
    closeActionMenu({ place: false });
    closeSection({ place: false });
    releasePlayer();
    menu.setAttribute("data-closing", "");
    const finish = () => {
      closeTimer = null;
      if (menuOpen) return;
      menu.hidden = true;
      bridge.hidden = true;
      reportMenu();
      if (collapse) scheduleCollapse();
    };
    if (immediate || reducedMotion()) finish();
    else closeTimer = timers.setTimeout(finish, MENU_FADE_MS + MENU_SLACK_MS);
  }

  function setStatus(el, id) {
    el.hidden = !id;
    el.textContent = id ? formatMessage(id) : "";
    if (id) el.dataset.messageId = id;
    else delete el.dataset.messageId;
  }

  // ---- sections: the recognition language and the cleanup options

  function openSectionOf(section) {
    closeActionMenu({ place: false });
    closeSection({ place: false });
    openSection = section;
    section.querySelector("[data-section-toggle]").setAttribute("aria-expanded", "true");
    section.setAttribute("data-open", "");
    sectionBody(section).hidden = false;
    menu.setAttribute("data-section-open", "");
    placeMenu();
  }

  function closeSection({ place = true } = {}) {
    if (!openSection) return;
    const section = openSection;
    openSection = null;
    section.querySelector("[data-section-toggle]").setAttribute("aria-expanded", "false");
    section.removeAttribute("data-open");
    const body = sectionBody(section);
    body.hidden = true;
    body.removeAttribute("style");
    menu.removeAttribute("data-section-open");
    if (place && menuOpen) placeMenu();
  }

  // ---- settings mirrored from the shortcut payload, written through the settings writer

  async function loadShortcuts({ report = false } = {}) {
    try {
      applyShortcuts(await invoke("quick_dock_shortcuts"));
    } catch {
      // The tooltips keep their plain labels; an open menu says why its settings are missing.
      if (report && menuOpen) setStatus(menuStatus, "quickDock.couldNotLoadSettingsReopenTheMenuToTry");
    }
  }

  function applyShortcuts(payload) {
    if (!payload || typeof payload !== "object") return;
    if (shortcuts && Number(payload.settings_revision) < Number(shortcuts.settings_revision)) return;
    shortcuts = payload;
    writer.snapshot({ settings: payload, settings_revision: payload.settings_revision, settings_applied: payload.settings_applied });
    renderTooltips();
    renderSettings();
  }

  // The output settings carry no revision and only their own keys: they update the mirror in place.
  function applyOutputSettings(payload) {
    if (!payload || typeof payload !== "object") return;
    if (Object.hasOwn(payload, "settings_revision")) return applyShortcuts(payload);
    if (!shortcuts) return void loadShortcuts();
    shortcuts = { ...shortcuts, ...payload };
    renderSettings();
  }

  function renderTooltips() {
    const labels = { assistant: "quickDock.assistant", voice: "quickDock.voiceInput", translation: "output.translate.label" };
    for (const name of BUTTONS) {
      const button = panel.querySelector(`[data-dock-button="${name}"]`);
      const keys = typeof shortcuts?.[name] === "string" && shortcuts[name] !== "" ? ` · ${shortcuts[name]}` : "";
      button.title = formatMessage(labels[name]) + keys;
    }
  }

  const inputLanguages = () =>
    Array.isArray(shortcuts?.input_languages) ? shortcuts.input_languages.filter((c) => typeof c === "string" && c !== "") : [];

  function renderSettings() {
    const chosen = inputLanguages();
    const locale = currentLocale();
    languageSummary.textContent = chosen.length ? chosen.map((c) => languageName(c, locale)).join(", ") : formatMessage("quickDock.autoDetect");
    const codes = ["", ...INPUT_LANGUAGES, ...chosen.filter((c) => !INPUT_LANGUAGES.includes(c))];
    languageList.replaceChildren(
      ...codes.map((code) => {
        const option = doc.createElement("button");
        option.type = "button";
        option.className = "qd-item qd-option";
        option.setAttribute("role", "menuitemradio");
        option.dataset.inputLanguage = code;
        option.setAttribute("aria-checked", String(code === "" ? chosen.length === 0 : chosen.includes(code)));
        option.disabled = !shortcuts;
        if (code === "") {
          option.dataset.messageId = "quickDock.autoDetect";
          option.textContent = formatMessage("quickDock.autoDetect");
        } else option.textContent = languageName(code, locale);
        return option;
      }),
    );
    languageList.setAttribute("aria-busy", String(writer.pendingField("input_languages")));
    // A toggle being saved keeps the user's choice until the save answers.
    const saving = writer.pendingField("translation_shortcut_cleanup_enabled");
    if (!saving) cleanupToggle.checked = shortcuts?.translation_shortcut_cleanup_enabled !== false;
    cleanupToggle.disabled = !shortcuts;
    cleanupToggle.setAttribute("aria-busy", String(saving));
    if (menuOpen) placeMenu();
  }

  // A settings change: a failed save leaves the stored settings shown; a save that is stored but not
  // applied offers to apply it again.
  async function writeSettings(patch) {
    let outcome = null;
    try {
      outcome = await writer.update(patch);
    } catch {
      /* reported below */
    }
    if (!outcome?.persisted) {
      setStatus(menuStatus, "cx.settingsSaveFailed");
      renderSettings();
    } else if (!outcome.applied) showPendingApplication();
  }

  function showPendingApplication() {
    setStatus(menuStatus, "cx.settingsSavedPendingApplication");
    applyRetry.hidden = false;
  }

  async function reapplySettings() {
    applyRetry.disabled = true;
    let applied = false;
    try {
      applied = await writer.reapply();
    } catch {
      /* reported below */
    }
    applyRetry.disabled = false;
    if (applied) {
      applyRetry.hidden = true;
      setStatus(menuStatus, null);
    } else setStatus(menuStatus, "cx.settingsReapplyFailed");
  }

  // ---- history

  async function loadHistory() {
    setStatus(historyStatus, "quickDock.loadingHistory");
    historyRetry.hidden = true;
    try {
      const answer = await invoke("ui_history_list", { query: "", cursor: null, limit: 2 });
      const items = Array.isArray(answer?.items) ? answer.items.slice(0, 2) : [];
      renderHistory(items);
      setStatus(historyStatus, items.length === 0 ? "quickDock.noHistoryYet" : null);
    } catch {
      renderHistory([]);
      setStatus(historyStatus, "quickDock.historyIsUnavailablePleaseTryAgain");
      historyRetry.hidden = false;
    }
    if (menuOpen) placeMenu();
  }

  function itemButton(className, messageId) {
    const button = doc.createElement("button");
    button.type = "button";
    button.className = className;
    if (messageId) {
      button.dataset.messageId = messageId;
      button.textContent = formatMessage(messageId);
    }
    return button;
  }

  function renderHistory(items) {
    closeActionMenu({ place: false });
    list.replaceChildren(
      ...items.map((entry) => {
        const li = doc.createElement("li");
        li.dataset.kind = String(entry.kind ?? "");
        li.dataset.id = String(entry.id ?? "");
        const text = doc.createElement("span");
        text.className = "qd-text";
        const shown = historyText(entry);
        const waiting = shown === "" && (entry.status === "pending" || entry.status === "processing");
        text.textContent = waiting ? formatMessage("history.status.processing") : shown;
        const copy = itemButton("qd-item qd-copy", "history.copy");
        copy.dataset.historyCopy = "";
        copy.disabled = shown === "";
        copy.addEventListener("click", async () => {
          try {
            await invoke("copy_text", { text: historyText(entry) });
            copy.textContent = formatMessage("quickDock.copied");
            timers.setTimeout(() => (copy.textContent = formatMessage("history.copy")), COPIED_MS);
          } catch {
            setStatus(menuStatus, "quickDock.couldNotCopyPleaseTryAgain");
          }
        });
        li.append(text, copy);
        if (historyActions(entry)) {
          const more = itemButton("qd-item qd-more");
          more.dataset.historyMore = "";
          more.dataset.messageAriaLabel = "quickDock.moreActions";
          more.setAttribute("aria-label", formatMessage("quickDock.moreActions"));
          more.setAttribute("aria-haspopup", "menu");
          more.setAttribute("aria-expanded", "false");
          more.addEventListener("click", () => (actionMenu?.li === li ? closeActionMenu() : openActionMenu(li, more, entry)));
          li.append(more);
        }
        return li;
      }),
    );
  }

  const ACTION_LABELS = {
    play: "quickDock.playRecording",
    open: "quickDock.openFileLocation",
    recognize: "quickDock.transcribeAgain",
    clean: "quickDock.polishAgain",
    "view-all": "quickDock.viewAll",
  };

  function openActionMenu(li, more, entry) {
    closeActionMenu({ place: false });
    const box = doc.createElement("div");
    box.className = "qd-actions";
    box.setAttribute("role", "menu");
    box.dataset.historyActions = "";
    box.dataset.messageAriaLabel = "quickDock.historyActions";
    box.setAttribute("aria-label", formatMessage("quickDock.historyActions"));
    for (const { action, enabled } of historyActions(entry, reprocessing)) {
      if (action === "view-all") box.append(Object.assign(doc.createElement("hr"), { className: "qd-separator" }));
      const item = itemButton("qd-item", ACTION_LABELS[action]);
      item.setAttribute("role", "menuitem");
      item.dataset.historyAction = action;
      item.disabled = !enabled;
      item.addEventListener("click", () => {
        closeActionMenu();
        void runHistoryAction(action, entry);
      });
      box.append(item);
    }
    li.append(box);
    more.setAttribute("aria-expanded", "true");
    actionMenu = { li, more, box };
    placeMenu();
  }

  function closeActionMenu({ place = true } = {}) {
    if (!actionMenu) return;
    actionMenu.box.remove();
    actionMenu.more.setAttribute("aria-expanded", "false");
    actionMenu = null;
    if (place && menuOpen) placeMenu();
  }

  function runHistoryAction(action, entry) {
    if (action === "play") return play(entry);
    if (action === "open") return revealAudio(entry);
    if (action === "recognize" || action === "clean") return reprocess(entry, action);
    return viewAll();
  }

  function releasePlayer() {
    if (!player) return;
    player.audio.pause();
    player.audio.removeAttribute("src");
    URL.revokeObjectURL(player.url);
    player = null;
    playerBox.replaceChildren();
    playerBox.hidden = true;
  }

  // Plays the entry's recording in the one player, without download or rate controls.
  async function play(entry) {
    releasePlayer();
    let blob = null;
    try {
      blob = wavBlob(await invoke("ui_history_audio", { id: Number(entry.id) }));
    } catch {
      /* reported below */
    }
    if (!menuOpen) return;
    if (!blob) return setStatus(menuStatus, "quickDock.couldNotPlayTheRecordingPleaseTryAgain");
    releasePlayer();
    const audio = doc.createElement("audio");
    audio.controls = true;
    audio.setAttribute("controlsList", "nodownload noplaybackrate");
    audio.disableRemotePlayback = true;
    audio.dataset.messageAriaLabel = "quickDock.recordingPlayback";
    audio.setAttribute("aria-label", formatMessage("quickDock.recordingPlayback"));
    const url = URL.createObjectURL(blob);
    audio.src = url;
    audio.addEventListener("error", () => player?.audio === audio && setStatus(menuStatus, "quickDock.couldNotPlayTheRecordingPleaseTryAgain"));
    player = { audio, url };
    playerBox.replaceChildren(audio);
    playerBox.hidden = false;
    setStatus(menuStatus, null);
    placeMenu();
    try {
      await audio.play();
    } catch (error) {
      if (player?.audio !== audio) return;
      setStatus(menuStatus, error?.name === "NotAllowedError" ? "quickDock.clickThePlayerToContinuePlayback" : "quickDock.couldNotPlayTheRecordingPleaseTryAgain");
    }
  }

  async function revealAudio(entry) {
    try {
      await invoke("ui_open_history_audio", { id: Number(entry.id) });
    } catch {
      setStatus(menuStatus, "quickDock.couldNotOpenTheRecordingLocationPleaseTryAgain");
    }
  }

  // One reprocessing at a time; the list is reloaded after it.
  async function reprocess(entry, action) {
    if (reprocessing) return;
    reprocessing = true;
    setStatus(menuStatus, action === "recognize" ? "quickDock.transcribingAgain" : "quickDock.polishing");
    let failed = false;
    try {
      await invoke("ui_reprocess_history", { id: Number(entry.id), action });
    } catch {
      failed = true;
    }
    reprocessing = false;
    setStatus(menuStatus, failed ? "quickDock.processingDidNotFinishOpenViewAllForDetails" : null);
    if (menuOpen) await loadHistory();
  }

  async function viewAll() {
    try {
      await invoke("quick_dock_action", { action: "history" });
      closeMenu({ collapse: false, immediate: true });
      collapseNow();
    } catch {
      setStatus(menuStatus, "quickDock.couldNotOpenHistoryPleaseTryAgain");
    }
  }

  // ---- actions

  const FAILURES = {
    assistant: "quickDock.couldNotOpenTheAssistantPleaseTryAgain",
    dictation: "quickDock.couldNotStartVoiceInputPleaseTryAgain",
    translation: "quickDock.couldNotStartTranslationPleaseTryAgain",
    "translation-settings": "quickDock.couldNotOpenSettingsPleaseTryAgain",
  };

  async function act(name) {
    if (!interactive() || inFlight) return;
    let action = name === "voice" ? "dictation" : name;
    if (name === "translation" && !shortcuts?.target_language) action = "translation-settings";
    inFlight = true;
    try {
      await invoke("quick_dock_action", { action });
      inFlight = false;
      collapseNow();
    } catch {
      inFlight = false;
      void expand();
      setStatus(menuStatus, FAILURES[action]);
    }
  }

  for (const button of panel.querySelectorAll("[data-dock-button]")) {
    const name = button.dataset.dockButton;
    const onPress = name === "voice" || name === "translation";
    button.addEventListener("pointerdown", (e) => {
      e.preventDefault();  // the press never takes the focus
      if (onPress) void act(name);
    });
    button.addEventListener("click", (e) => {
      if (!onPress || e.detail === 0) void act(name);
    });
  }
  tail.addEventListener("pointerdown", (e) => e.preventDefault());
  tail.addEventListener("click", () => (menuOpen ? closeMenu() : void openMenu()));
  historyRetry.addEventListener("click", () => void loadHistory());
  doc.querySelector("[data-history-view-all]").addEventListener("click", () => void viewAll());
  $("open-settings").addEventListener("click", async () => {
    try {
      await invoke("quick_dock_action", { action: "settings" });
      closeMenu({ collapse: false, immediate: true });
      collapseNow();
    } catch {
      setStatus(menuStatus, "quickDock.couldNotOpenSettingsPleaseTryAgain");
    }
  });
  $("dock-open-writing-style").addEventListener("click", async () => {
    try {
      await invoke("productivity_open_manager", { section: "style" });
      closeMenu({ collapse: false, immediate: true });
      collapseNow();
    } catch {
      setStatus(menuStatus, "quickDock.couldNotOpenSettingsPleaseTryAgain");
    }
  });
  cleanupToggle.addEventListener("change", () => void writeSettings({ translation_shortcut_cleanup_enabled: cleanupToggle.checked }));
  languageList.addEventListener("click", (e) => {
    const option = e.target.closest?.("[data-input-language]");
    if (!option || option.disabled || option.getAttribute("aria-checked") === "true") return;
    const code = option.dataset.inputLanguage;
    void writeSettings({ input_languages: code ? [code] : [] });
  });
  applyRetry.addEventListener("click", () => void reapplySettings());
  for (const section of [$("menu-languages"), $("menu-cleanup")]) {
    section.querySelector("[data-section-toggle]").addEventListener("click", () => (openSection === section ? closeSection() : openSectionOf(section)));
  }
  menu.querySelector("[data-section-back]").addEventListener("click", () => closeSection());
  for (const button of menu.querySelectorAll("[data-visibility-action]")) {
    button.addEventListener("click", async () => {
      try {
        await invoke("quick_dock_visibility_action", { action: button.dataset.visibilityAction });
      } catch {
        setStatus(menuStatus, "quickDock.couldNotHideQuickDockPleaseTryAgain");
      }
    });
  }
  for (const el of [hoverTarget, panel, menu, bridge]) {
    el.addEventListener("pointerenter", () => {
      pointerInside = true;
      if (el !== menu && el !== bridge) void expand();
      else cancelCollapse();
    });
    el.addEventListener("pointerleave", () => {
      pointerInside = false;
      if (!nativeHover) scheduleCollapse();
    });
  }
  // Escape closes the innermost open thing: an entry's actions, a section, the menu.
  doc.addEventListener("keydown", (e) => {
    if (e.key !== "Escape" || !menuOpen) return;
    if (actionMenu) closeActionMenu();
    else if (openSection) closeSection();
    else closeMenu();
  });
  doc.addEventListener("pointerdown", (e) => {
    if (menuOpen && !menu.contains(e.target) && !panel.contains(e.target)) closeMenu();
  });

  // ---- presence, suspend and resume

  function resetState() {
    ++request;
    cancelCollapse();
    confirmed = false;
    inFlight = false;
    nativeHover = null;
    motion.running = false;
    motion.progress = motion.target = motion.velocity = 0;
    if (menuOpen) closeMenu({ collapse: false, immediate: true });
    menu.hidden = true;
    bridge.hidden = true;
    lastMenuReport = null;
    draw();
  }

  function suspend() {
    suspended = true;
    if (layout) deactivated.add(layout.generation);
    dock.setAttribute("data-hidden", "");
    resetState();
    void snapshot("suspend");
  }

  function resume() {
    suspended = false;
    resetState();
    dock.removeAttribute("data-hidden");
    void snapshot("resume");
  }

  async function prepare() {
    if (suspended) return;
    try {
      await loadShortcuts();
      await refreshLayout();
      await snapshot("ready");
      dock.removeAttribute("data-hidden");
    } catch (error) {
      console.error("Unable to prepare Quick Dock surface", error);
    }
  }

  const subscriber = createEventSubscriber(listen);
  subscriber.subscribe("parlino:quick-dock-layout", (e) => accept(e?.payload));
  subscriber.subscribe("parlino:quick-dock-native-hover", (e) => onNativeHover(e?.payload));
  // A press outside the dock, which the page does not see, closes the menu as one on the page does.
  subscriber.subscribe("parlino:quick-dock-outside-press", () => menuOpen && closeMenu());
  subscriber.subscribe("parlino:quick-dock-presence", (e) => {
    if (e?.payload === "out") dock.setAttribute("data-hidden", "");
    else if (!suspended) dock.removeAttribute("data-hidden");
  });
  subscriber.subscribe("parlino:quick-dock-suspend", suspend);
  subscriber.subscribe("parlino:quick-dock-resume", resume);
  subscriber.subscribe("parlino:quick-dock-shortcuts", (e) => applyShortcuts(e?.payload));
  subscriber.subscribe("parlino:output-settings-changed", (e) => applyOutputSettings(e?.payload));
  subscriber.subscribe("parlino:history-changed", () => menuOpen && void loadHistory());
  subscriber.subscribe("parlino:input-languages-changed", () => void loadShortcuts());
  doc.addEventListener("visibilitychange", () => doc.visibilityState === "visible" && void prepare());
  onLanguageRefresh(() => {
    renderTooltips();
    renderSettings();
  });
  draw();
  renderSettings();
  void prepare();
  return {
    expand,
    collapse: collapseNow,
    openMenu,
    closeMenu,
    suspend,
    resume,
    act,
    state: () => ({ layout, confirmed, suspended, menuOpen, compact, progress: motion.progress, target: motion.target }),
    dispose: subscriber.dispose,
  };
}

const api = shellInterface();
if (api && globalThis.document?.getElementById("dock")) {
  observeMessages(document);
  globalThis.parlinoQuickDock = startQuickDock({ listen: scopedListen((e, h, o) => api.listen(e, h, o), currentPlatform(), LABEL) });
}
