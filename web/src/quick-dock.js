// The quick dock's page: a pill at rest that expands into the assistant, voice and translation
// buttons with a tail that opens a menu (the last two history entries, the dock's visibility
// choices, the settings). Native code sizes the window from the layout it answers, watches the
// pointer itself and hides or restores the dock; the page reports its motion and readiness.
import { formatMessage, observeMessages } from "./i18n.js";
import { createEventSubscriber, currentPlatform, invokeCommand, scopedListen, shellInterface } from "./bridge.js";

const LABEL = "quick-dock";
const BUTTONS = ["assistant", "voice", "translation"];
export const COLLAPSE_DELAY_MS = 180;
export const MENU_FADE_MS = 140;
export const MENU_SLACK_MS = 34;
const COPIED_MS = 1600;
const MENU_MAX = { width: 280, height: 472 };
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
  const ignore = () => {};

  let layout = null;
  let confirmed = false;  // native code answered the expansion of the held generation
  let suspended = false;
  let request = 0;  // the latest expansion or collapse; older answers are dropped
  let inFlight = false;
  let collapseTimer = null;
  let closeTimer = null;
  let menuOpen = false;
  let lastMenuReport = null;
  let nativeHover = null;
  const deactivated = new Set();
  let shortcuts = null;
  let pointerInside = false;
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

  function accept(next) {
    if (!acceptLayout(layout, next)) return false;
    layout = next;
    draw();
    return true;
  }

  async function refreshLayout() {
    const args = { expanded: false };
    if (layout) args.generation = layout.generation;
    accept(await invoke("quick_dock_set_expanded", args));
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
    if (menuOpen || inFlight) return;
    collapseTimer = timers.setTimeout(() => {
      collapseTimer = null;
      const over = nativeHover ? nativeHover.hovered : pointerInside;
      if (!over && !menuOpen) collapseNow();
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

  function placeMenu() {
    const b = layout?.visibleBounds ?? { left: 0, top: 0, right: globalThis.innerWidth, bottom: globalThis.innerHeight };
    const tailRect = tail.getBoundingClientRect();
    const panelRect = panel.getBoundingClientRect();
    menu.style.maxWidth = `${Math.min(MENU_MAX.width, b.right - b.left - 2 * EDGE)}px`;
    menu.style.maxHeight = `${Math.min(MENU_MAX.height, panelRect.top - b.top - 2 * EDGE)}px`;
    const m = menu.getBoundingClientRect();
    const left = Math.min(Math.max(tailRect.left, b.left + EDGE), b.right - EDGE - m.width);
    const top = Math.max(panelRect.top - 4 - m.height, b.top + EDGE);
    menu.style.left = `${left}px`;
    menu.style.top = `${top}px`;
    const placed = menu.getBoundingClientRect();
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
    const report = menuOpen
      ? { open: true, menuRect: rectOf(menu), submenuRect: null, bridgeRect: bridgeRect.height > 0 ? bridgeRect : null, generation: layout.generation }
      : { open: false, generation: layout.generation };
    const json = JSON.stringify(report);
    if (json === lastMenuReport) return;
    lastMenuReport = json;
    invoke("quick_dock_set_menu_open", report).then(accept, ignore);
  }

  async function openMenu() {
    if (menuOpen || suspended) return;
    if (!interactive()) {
      await expand();
      if (!confirmed) return;
    }
    if (closeTimer !== null) timers.clearTimeout(closeTimer);
    closeTimer = null;
    menuOpen = true;
    cancelCollapse();
    menu.hidden = false;
    menu.removeAttribute("data-closing");
    setStatus(menuStatus, null);
    placeMenu();
    void loadShortcuts();
    void loadHistory();
  }

  function closeMenu({ collapse = true, immediate = false } = {}) {
    if (!menuOpen) return;
    menuOpen = false;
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
  }

  async function loadShortcuts() {
    try {
      applyShortcuts(await invoke("quick_dock_shortcuts"));
    } catch {
      /* the tooltips keep their plain labels */
    }
  }

  function applyShortcuts(payload) {
    if (!payload || typeof payload !== "object") return;
    if (shortcuts && Number(payload.settings_revision) < Number(shortcuts.settings_revision)) return;
    shortcuts = payload;
    const labels = { assistant: "quickDock.assistant", voice: "quickDock.voiceInput", translation: "output.translate.label" };
    for (const name of BUTTONS) {
      const button = panel.querySelector(`[data-dock-button="${name}"]`);
      const keys = typeof payload[name] === "string" && payload[name] !== "" ? ` · ${payload[name]}` : "";
      button.title = formatMessage(labels[name]) + keys;
    }
  }

  async function loadHistory() {
    setStatus(historyStatus, "quickDock.loadingHistory");
    historyRetry.hidden = true;
    try {
      const answer = await invoke("ui_history_list", { query: "", cursor: null, limit: 2 });
      const items = Array.isArray(answer?.items) ? answer.items.slice(0, 2) : [];
      renderHistory(items);
      setStatus(historyStatus, items.length === 0 ? "quickDock.noHistoryYet" : null);
    } catch {
      list.replaceChildren();
      setStatus(historyStatus, "quickDock.historyIsUnavailablePleaseTryAgain");
      historyRetry.hidden = false;
    }
    if (menuOpen) placeMenu();
  }

  function renderHistory(items) {
    list.replaceChildren(
      ...items.map((entry) => {
        const li = doc.createElement("li");
        li.dataset.kind = String(entry.kind ?? "");
        const text = doc.createElement("span");
        text.className = "qd-text";
        text.textContent = historyText(entry);
        const copy = doc.createElement("button");
        copy.type = "button";
        copy.className = "qd-item qd-copy";
        copy.dataset.historyCopy = "";
        copy.textContent = formatMessage("history.copy");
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
        return li;
      }),
    );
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
  doc.querySelector("[data-history-view-all]").addEventListener("click", async () => {
    try {
      await invoke("quick_dock_action", { action: "history" });
      closeMenu({ collapse: false, immediate: true });
      collapseNow();
    } catch {
      setStatus(menuStatus, "quickDock.couldNotOpenHistoryPleaseTryAgain");
    }
  });
  $("open-settings").addEventListener("click", async () => {
    try {
      await invoke("quick_dock_action", { action: "settings" });
      closeMenu({ collapse: false, immediate: true });
      collapseNow();
    } catch {
      setStatus(menuStatus, "quickDock.couldNotOpenSettingsPleaseTryAgain");
    }
  });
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
  doc.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && menuOpen) closeMenu();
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
  subscriber.subscribe("parlino:quick-dock-presence", (e) => {
    if (e?.payload === "out") dock.setAttribute("data-hidden", "");
    else if (!suspended) dock.removeAttribute("data-hidden");
  });
  subscriber.subscribe("parlino:quick-dock-suspend", suspend);
  subscriber.subscribe("parlino:quick-dock-resume", resume);
  subscriber.subscribe("parlino:quick-dock-shortcuts", (e) => applyShortcuts(e?.payload));
  subscriber.subscribe("parlino:output-settings-changed", (e) => applyShortcuts(e?.payload));
  subscriber.subscribe("parlino:history-changed", () => menuOpen && void loadHistory());
  subscriber.subscribe("parlino:input-languages-changed", () => void loadShortcuts());
  doc.addEventListener("visibilitychange", () => doc.visibilityState === "visible" && void prepare());
  draw();
  void prepare();
  return {
    expand,
    collapse: collapseNow,
    openMenu,
    closeMenu,
    suspend,
    resume,
    act,
    state: () => ({ layout, confirmed, suspended, menuOpen, progress: motion.progress, target: motion.target }),
    dispose: subscriber.dispose,
  };
}

const api = shellInterface();
if (api && globalThis.document?.getElementById("dock")) {
  observeMessages(document);
  globalThis.parlinoQuickDock = startQuickDock({ listen: scopedListen((e, h, o) => api.listen(e, h, o), currentPlatform(), LABEL) });
}
