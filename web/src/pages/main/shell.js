// The main window's frame: the views and their navigation, the URL's view parameter, the state
// snapshot load with its queue and poll, the native events the shell handles, the keyboard and
// focus rules, the onboarding settings interface.
import { createEventSubscriber, finishSurfaceRequest, invokeCommand, shellInterface } from "../../kit/bridge/channel.js";
import { createPlatformStatusMonitor, scopedListen, currentPlatform } from "../../kit/bridge/platform.js";
import { routeDesktopRequest } from "../../kit/bridge/routing.js";
import { isAccountChanged } from "../../kit/bridge/errors.js";
import { createMessageDescriptor, formatMessage, setText } from "../../kit/i18n.js";
import { swapPanels } from "../../kit/motion.js";
import { showToast } from "../../kit/toast.js";
import { updateInertness } from "../../lib/inertness.js";
import { setRightAltIsAltGr } from "../../lib/hotkey-rules.js";
import { applyBrandLinks } from "./brand-links.js";

export const VIEW_IDS = Object.freeze(["dashboard-home", "history-demo", "personalize", "snippets", "style", "about", "account"]);
export const STATE_PAGE_SIZE = 50;
export const POLL_MS = 5000;

// The first view for the URL parameter `view`: [view, route].
export function viewForParameter(value) {
  switch (value) {
    case "dictionary":
    case "ai":
    case "personalize":
      return ["personalize", "personalize"];
    case "history":
    case "activity":
    case "history-demo":
      return ["history-demo", "history-demo"];
    case "about":
    case "snippets":
    case "style":
      return [value, value];
    default:
      return ["dashboard-home", "overview"];
  }
}

// The URL after a move to `route`: `view` removed for the overview, else set; `personalTab` removed.
export function urlForRoute(href, route) {
  const url = new URL(href);
  if (route === "overview") url.searchParams.delete("view");
  else url.searchParams.set("view", route);
  url.searchParams.delete("personalTab");
  return url.href;
}

// `services` holds what the page creates after the shell and hands to the views when they mount.
export function createShell({ views, settingsTabs, writer, settingsWindow = false, label = "main", services = {} }) {
  const body = document.body;
  const api = shellInterface();
  const invoke = (command, args) => invokeCommand(command, args);
  const subscriber = createEventSubscriber(api ? scopedListen((e, h, o) => api.listen(e, h, o), currentPlatform(), label) : null);
  const byId = new Map(views.map((v) => [v.id, v]));
  const mounted = new Set();
  const timers = new Set();
  let panel = null; // the settings panel, attached after creation

  const state = {
    snapshot: null,
    history: [],
    accountGeneration: 0,
    accountTransition: false,
    pendingNavigation: null,
    firstLoadDone: false,
  };

  const later = (fn, ms) => {
    const t = setTimeout(() => {
      timers.delete(t);
      fn();
    }, ms);
    timers.add(t);
    return t;
  };
  const hook = (name, ...args) => {
    for (const view of views) {
      try {
        view[name]?.(...args);
      } catch (err) {
        console.warn(`The ${view.id} view failed in ${name}`, err);
      }
    }
  };
  const dictionary = () => byId.get("personalize");

  // ---- navigation state

  function updateNavigation() {
    const open = body.classList.contains("settings-open");
    const view = body.getAttribute("data-view");
    for (const item of document.querySelectorAll(".sidebar .nav-item")) {
      const on = !open && item.getAttribute("data-view") === view;
      item.classList.toggle("active", on);
      if (on) item.setAttribute("aria-current", "page");
      else item.removeAttribute("aria-current");
    }
    const tab = panel?.currentTab();
    const current = {
      "sidebar-settings-button": open && tab !== "account" && tab !== "help",
      "sidebar-account-button": open ? tab === "account" : view === "account",
      "sidebar-help-button": open && tab === "help",
    };
    for (const [id, on] of Object.entries(current)) {
      const button = document.getElementById(id);
      if (!button) continue;
      button.classList.toggle("active", on);
      button.setAttribute("aria-expanded", on ? "true" : "false");
    }
  }

  // ---- views

  function ensureMounted(id) {
    if (mounted.has(id)) return;
    mounted.add(id);
    const element = document.querySelector(`[data-view-panel="${id}"]`);
    try {
      byId.get(id)?.mount?.(element, {
        ...services,
        loadState,
        showView,
        writer,
        closeSettings: () => panel.closeSettings(),
        openSettings: (tab) => panel.openSettings(tab),
      });
    } catch (err) {
      console.warn("A view could not be set up", id, err);
    }
  }

  function runPendingNavigation(generation) {
    const pending = state.pendingNavigation;
    if (!pending || generation !== state.accountGeneration) return;
    if (dictionary()?.dialogOpen?.()) {
      if (!dictionary()?.saving?.()) state.pendingNavigation = null;
      return;
    }
    state.pendingNavigation = null;
    if (pending.tab) panel.openSettings(pending.tab, pending.anchor);
    else showView(pending.view, pending.route);
  }

  function deferNavigation(pending) {
    state.pendingNavigation = pending;
    const generation = state.accountGeneration;
    Promise.resolve(dictionary()?.closeDialogs?.())
      .catch(() => false)
      .then(() => runPendingNavigation(generation));
  }

  function showView(view, route = view) {
    if (view !== "personalize" && dictionary()?.dialogOpen?.()) {
      deferNavigation({ view, route });
      return false;
    }
    ensureMounted(view);
    const container = document.querySelector(".view-panels");
    const from = document.querySelector(`[data-view-panel="${body.getAttribute("data-view")}"]`);
    const to = document.querySelector(`[data-view-panel="${view}"]`);
    const step = () => {
      hook("beforeSwitch", view);
      for (const p of document.querySelectorAll(".view[data-view-panel]")) p.classList.toggle("active", p === to);
      body.setAttribute("data-view", view);
      updateNavigation();
      dispatchEvent(new CustomEvent("parlino:view-changed", { detail: { view } }));
      const nav = document.querySelector(`.navigation [data-route="${route}"]`);
      const list = nav?.closest(".navigation");
      if (nav && list) {
        const a = nav.getBoundingClientRect();
        const b = list.getBoundingClientRect();
        if (a.top < b.top || a.bottom > b.bottom) nav.scrollIntoView({ block: "nearest" });
      }
      try {
        history.replaceState(history.state, "", urlForRoute(location.href, route));
      } catch {
        // a document whose URL cannot change
      }
      if (view === "dashboard-home") scheduleStatistics();
      try {
        byId.get(view)?.open?.({ snapshot: state.snapshot });
      } catch (err) {
        console.warn("A view could not open", view, err);
      }
    };
    if (container && from && to && from !== to) swapPanels(container, from, to, step, { duration: 200, distance: 5 });
    else step();
    return true;
  }

  // ---- state snapshot

  let loading = null;
  let queued = null;

  function renderSettings() {
    const s = state.snapshot;
    document.title = "Parlino";
    const brand = document.getElementById("sidebar-brand-name");
    if (brand) setText(brand, "Parlino");
    if (s?.brand) applyBrandLinks(s.brand);
    hook("stateLoaded", s);
    for (const tab of settingsTabs) {
      try {
        tab.stateLoaded?.(s);
      } catch (err) {
        console.warn("A settings tab failed to render", tab.id, err);
      }
    }
  }

  // The text of the snapshot the views and tabs last rendered: a load that brings the same one
  // again renders nothing.
  let rendered = null;
  // The native digest of the last first page accepted: a poll names it, and the answer is
  // {unchanged: true} while the native state is still that one.
  let acceptedTag = null;

  function acceptSnapshot(result, { append = false } = {}) {
    acceptedTag = !append && typeof result?.state_tag === "string" ? result.state_tag : null;
    if (!append) setRightAltIsAltGr(result?.keyboard?.right_alt_is_alt_gr === true);
    writer.snapshot(result);
    state.snapshot = { ...result, settings: writer.settings };
    const items = Array.isArray(result?.history) ? result.history : [];
    state.history = append ? [...state.history, ...items] : items;
    const text = JSON.stringify(state.snapshot);
    if (text === rendered) return;
    rendered = text;
    renderSettings();
  }

  async function loadOnce(append, background) {
    const generation = state.accountGeneration;
    const offset = append ? state.history.length : 0;
    const known = background && !append ? acceptedTag : null;
    try {
      const query = `limit=${STATE_PAGE_SIZE}&offset=${offset}${known ? `&known=${encodeURIComponent(known)}` : ""}`;
      const result = await routeDesktopRequest(`/v1/ui/state?${query}`);
      if (generation !== state.accountGeneration || state.accountTransition || (queued && !queued.append)) return;
      if (result?.unchanged !== true) acceptSnapshot(result, { append });
      // Accepted meanwhile (the post-login preload): the unchanged state is not the one shown.
      else if (result.state_tag !== acceptedTag) queued = { append: false, background: false };
      for (const tab of settingsTabs) tab.loadAudioDevices?.();
      if (!state.firstLoadDone) {
        state.firstLoadDone = true;
        let enabled = false;
        try {
          enabled = (await routeDesktopRequest("/v1/ui/autostart")) === true;
        } catch {
          enabled = false;
        }
        if (state.snapshot) state.snapshot.autostart = enabled;
        for (const tab of settingsTabs) tab.autostartLoaded?.(enabled);
      }
    } catch (error) {
      // A load that met an account change is not a failure to show: the change's own
      // "accountchange" (or the next poll) loads the state again.
      if (generation !== state.accountGeneration || isAccountChanged(error)) return;
      console.warn("Unable to load the local state", error);
      showToast(createMessageDescriptor("app.unableToLoadLocalDataRightNow"), { tone: "error" });
    }
  }

  function loadState({ append = false, background = false } = {}) {
    if (loading && background) return loading;
    queued = queued ? { append: queued.append && append, background: queued.background && background } : { append, background };
    if (!loading) {
      loading = (async () => {
        while (queued) {
          const request = queued;
          queued = null;
          await loadOnce(request.append, request.background);
        }
      })().finally(() => {
        loading = null;
      });
    }
    return loading;
  }

  // ---- statistics: the home view's card keeps them and decides when to ask

  const loadStatistics = () => hook("refreshStatistics");
  const scheduleStatistics = () => hook("scheduleStatistics");

  // ---- account changes

  function resetAccountState(payload) {
    state.accountGeneration += 1;
    state.pendingNavigation = null;
    state.history = [];
    state.snapshot = state.snapshot ? { settings: state.snapshot.settings } : null;
    rendered = null;
    acceptedTag = null;
    hook("accountChange", payload);
  }

  function onAccountChange(payload) {
    const transition = payload?.transition === true;
    resetAccountState(payload);
    state.accountTransition = transition;
    if (!transition) loadState();
  }

  addEventListener("parlino:post-login-preload", (e) => {
    const { uiState, statistics } = e.detail ?? {};
    state.accountTransition = false;
    if (uiState) acceptSnapshot(uiState);
    if (statistics) hook("statisticsLoaded", statistics);
  });
  addEventListener("parlino:account-ready", () => {
    state.accountTransition = false;
    scheduleStatistics();
  });

  // ---- native events

  const closeThen = (fn) => panel.closeSettings().then((closed) => (closed ? fn() : false));
  // The native side sends the request id itself as the payload.
  const requestIdOf = (payload) => (typeof payload === "string" ? payload : payload?.requestId ?? payload?.request_id);
  const surface = (payload, action) => finishSurfaceRequest(requestIdOf(payload), invoke, action);

  function subscribeNativeEvents() {
    const on = (event, handler, recover) => subscriber.subscribe(event, handler, recover ? { onReady: recover } : undefined);
    on("parlino:update-changed", (e) => hook("updateChanged", e?.payload), () =>
      invoke("app_update_state").then((s) => hook("updateChanged", s)),
    );
    on("parlino:client-upgrade-required", () => blockForUpdate());
    on("parlino:microphone-permission-changed", (e) => {
      if (e?.payload?.status === "authorized" && e.payload.retry_required === true) {
        showToast(createMessageDescriptor("app.microphonePermissionReadyRetry"), { tone: "info" });
      }
    });
    on("parlino:input-languages-changed", () => loadState(), () => loadState());
    on("parlino:output-settings-changed", (e) => {
      loadState();
      dispatchEvent(new CustomEvent("parlino:output-settings-changed", { detail: e?.payload }));
    });
    on("parlino:navigate-translation-settings", () => panel.openSettings("general"));
    on("parlino:add-translation-favorite", (e) => surface(e?.payload, () => panel.openSettings("general")));
    on("parlino:navigate-productivity", (e) => {
      if (e?.payload === "snippets" || e?.payload === "style") closeThen(() => showView(e.payload));
    });
    on("parlino:navigate-snippets", () => closeThen(() => showView("snippets")));
    on("parlino:productivity-changed", () => hook("toolkitChanged"), () => hook("toolkitChanged"));
    on("parlino:translation-language-required", () => panel.openSettings("general"));
    on("parlino:capsule-open-permission", (e) => {
      const asked = e?.payload === "accessibility" ? invoke("desktop_request_accessibility_permission") : invoke("desktop_request_microphone_permission");
      asked.catch(() => {});
    });
    on("parlino:navigate-history", (e) =>
      surface(e?.payload, async () => {
        const shown = await closeThen(() => showView("history-demo"));
        await loadState();
        return shown === true;
      }),
    );
    on("parlino:navigate-voice-settings", (e) => surface(e?.payload, () => panel.openSettings("voice")));
    on("parlino:open-account", (e) => surface(e?.payload, () => panel.openSettings("account")));
    on("parlino:desktop-platform-status", () => createPlatformStatusMonitor().refresh());
    on("parlino:navigate-general-settings", () => {
      panel.openSettings("general");
      loadState();
    });
    on("parlino:open-in-app-settings", (e) => {
      if (!settingsWindow) panel.openSettings(e?.payload?.section);
    });
    on("parlino:settings-main-action", (e) => {
      if (settingsWindow) return;
      const action = e?.payload?.action;
      if (action === "home") closeThen(() => showView("dashboard-home", "overview"));
      else if (action === "history") closeThen(() => showView("history-demo"));
      else if (action === "onboarding") closeThen(() => globalThis.parlinoOnboarding?.open?.({ replay: true }));
    });
    on("parlino:settings-changed", (e) => {
      writer.snapshot(e?.payload ?? {});
      loadState();
    }, () => loadState());
    on("parlino:account-statistics-changed", () => scheduleStatistics(), () => loadStatistics());
    on("parlino:assistant-recorded", () => hook("assistantRecorded"));
    on("parlino:history-changed", () => {
      scheduleStatistics();
      hook("historyChanged");
      if (body.getAttribute("data-view") === "dashboard-home") loadState();
    }, () => {
      loadStatistics();
      hook("historyChanged");
      loadState();
    });
    on("dictionary-export-progress", (e) => dictionary()?.exportProgress?.(e?.payload));
    // A hidden view hears it too: the change clears its refresh throttle.
    on("dictionary-updated", () => dictionary()?.reloadSilently?.(), () => dictionary()?.reloadSilently?.());
    on("parlino:navigate-dictionary", (e) => {
      const filters = { recent: "auto", import: "manual", all: "all", auto: "auto", manual: "manual" };
      const filter = filters[e?.payload?.filter] ?? "all";
      const zone = e?.payload?.zone === "old" || e?.payload?.zone === "negative" ? e.payload.zone : "hot";
      dictionary()?.select?.({ filter, zone });
      showView("personalize");
    });
    on("accountchange", (e) => onAccountChange(e?.payload), () => onAccountChange({ transition: false }));
  }

  function blockForUpdate() {
    body.setAttribute("data-upgrade-required", "true");
    updateInertness();
  }

  // ---- keyboard

  const FOCUSABLE = "button, [href], select, input, textarea, [tabindex]";
  const captureRunning = () => settingsTabs.some((t) => t.captureRunning?.());
  const dialogOpen = () => document.querySelector("dialog[open]") !== null || dictionary()?.dialogOpen?.() === true;

  function onKeyDown(e) {
    if (e.isComposing || e.defaultPrevented) return;
    if (dialogOpen() && (e.key === "Escape" || e.key === "Tab")) return;
    const open = panel.visible() && !body.hasAttribute("data-settings-window");
    if (open && e.key === "Tab") {
      const overlay = document.getElementById("modern-settings-overlay");
      if (overlay.inert) return;
      const candidates = [
        ...document.getElementById("modern-settings-panel").querySelectorAll(FOCUSABLE),
        ...[...body.children].filter((el) => el.matches?.("[data-window-controls]")).flatMap((c) => [...c.querySelectorAll("button")]),
      ].filter((el) => !el.disabled && el.tabIndex !== -1 && !el.closest("[inert]") && el.getClientRects().length > 0 && !el.closest("[hidden]"));
      if (!candidates.length) return;
      const i = candidates.indexOf(document.activeElement);
      const next = e.shiftKey ? (i <= 0 ? candidates.length - 1 : i - 1) : i === candidates.length - 1 ? 0 : i + 1;
      e.preventDefault();
      candidates[next].focus();
      return;
    }
    if (open && (e.key === "Escape" || (e.altKey && e.key === "ArrowLeft")) && !captureRunning()) {
      e.preventDefault();
      panel.closeSettings();
      return;
    }
    // The settings shortcut: Command+comma on macOS, Control+comma on Linux.
    const mac = currentPlatform() === "macos";
    const primary = mac ? e.metaKey && !e.ctrlKey : e.ctrlKey && !e.metaKey;
    if (e.key === "," && primary && !e.altKey && !e.shiftKey && !e.repeat && api && !settingsWindow) {
      if (captureRunning() || dialogOpen() || body.classList.contains("onboarding-open") || body.classList.contains("auth-gate-locked")) return;
      e.preventDefault();
      if (!panel.visible()) panel.openSettings(panel.lastSection());
    }
  }

  // ---- wiring

  function wire() {
    document.addEventListener("click", (e) => {
      const target = e.target.closest?.("[data-view]");
      if (target && target !== body && target.closest(".app-shell")) {
        const view = target.getAttribute("data-view");
        const route = target.getAttribute("data-route") ?? view;
        panel.closeSettings().then((closed) => closed && showView(view, route));
      }
    });
    document.getElementById("sidebar-settings-button")?.addEventListener("click", () => panel.openSettings(panel.settingsButtonTab()));
    document.getElementById("sidebar-help-button")?.addEventListener("click", () => panel.openSettings("help", "feedback"));
    const account = document.getElementById("sidebar-account-button");
    account?.addEventListener("click", () => panel.openSettings("account"));
    account?.addEventListener("keydown", (e) => {
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        panel.openSettings("account");
      }
    });
    addEventListener("parlino:show-account-page", () => panel.closeSettings().then((closed) => closed && showView("account")));
    addEventListener("parlino:preview-account-panel", (e) => {
      const requested = e.detail?.panel;
      if ((requested === "account" || requested === "account-details") && e.detail) e.detail.opened = panel.openSettings(requested);
    });
    document.addEventListener("keydown", onKeyDown);
  }

  function startPolling() {
    const tick = () =>
      later(() => {
        if (document.visibilityState === "visible") loadState({ background: true });
        tick();
      }, POLL_MS);
    tick();
  }

  function teardown() {
    subscriber.dispose();
    for (const t of timers) clearTimeout(t);
    timers.clear();
    document.removeEventListener("keydown", onKeyDown);
    for (const tab of settingsTabs) tab.teardown?.();
  }
  addEventListener("pagehide", teardown, { once: true });

  return {
    state,
    subscriber,
    attachPanel(p) {
      panel = p;
    },
    updateNavigation,
    deferNavigation,
    dictionaryDialogOpen: () => dictionary()?.dialogOpen?.() === true,
    showView,
    loadState,
    scheduleStatistics,
    subscribeNativeEvents,
    blockForUpdate,
    wire,
    startPolling,
    ensureMounted,
    showToast: (message, tone = "info") => showToast(message, { tone }),
    formatMessage,
  };
}
