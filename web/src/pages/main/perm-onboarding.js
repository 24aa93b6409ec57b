// The permission page of the main window: it stands in front of the onboarding course until the
// permissions that dictation needs are granted, with a card per permission, an illustration of
// the system dialog and a Continue button.
import { invokeCommand } from "../../kit/bridge/channel.js";
import { errorDescriptor } from "../../kit/bridge/errors.js";
import { createMessageDescriptor, setMessageText, onLanguageRefresh } from "../../kit/i18n.js";
import { updateInertness } from "../../lib/inertness.js";
import { illustrationSources } from "../../lib/perm-illustrations.js";

const d = createMessageDescriptor;
export const POLL_MS = 1000;
export const STALE_TIP_MS = 2500;
export const CAROUSEL_MS = 3000;

const MIC_STATES = {
  authorized: "allowed",
  not_determined: "notRequested",
  denied: "denied",
  restricted: "restricted",
  unavailable: "unknown",
  not_required: "systemManaged",
};

const platformOf = (status) => (typeof status?.platform === "string" && status.platform !== "" ? status.platform : "unknown");

// ---- pure helpers

export function requiredPermissionKinds(status) {
  return platformOf(status) === "macos" ? ["accessibility", "microphone"] : ["microphone"];
}

export function cardState(kind, status) {
  if (kind === "microphone") return MIC_STATES[status?.microphone_authorization] ?? "unknown";
  const value = status?.permissions?.[kind]?.authorized;
  if (value === true || value === 1 || value === "true") return "allowed";
  if (value === false || value === 0 || value === "false") return "denied";
  return "unknown";
}

const granted = (kind, status) => {
  const state = cardState(kind, status);
  return state === "allowed" || state === "systemManaged";
};

export function allRequiredGranted(status) {
  return requiredPermissionKinds(status).every((kind) => granted(kind, status));
}

export const needsPermissionPage = (status) => !allRequiredGranted(status);

export function allowButtonVisible(kind, status) {
  const platform = platformOf(status);
  if (platform === "macos" || platform === "windows") return requiredPermissionKinds(status).includes(kind);
  return !granted(kind, status);
}

export function shouldShowAccessibilityStaleTip(status, { requested = false, repairPending = false } = {}) {
  return platformOf(status) === "macos" && !granted("accessibility", status) && (requested || repairPending);
}

// The illustration slides of a kind: how many, by platform.
export const teachSlidesFor = (kind, platform) => illustrationSources(kind, platform, "light").length;
export const teachMediaFor = (kind, platform, theme) => illustrationSources(kind, platform, theme);
export const teachMediaChanged = (before, after) =>
  !before || before.kind !== after.kind || before.theme !== after.theme || before.platform !== after.platform;

// The card in focus: the pointed one when required, else the first required kind not granted,
// else the first required kind, else the microphone.
export function focusKind(status, pointed) {
  const required = requiredPermissionKinds(status);
  if (pointed && required.includes(pointed)) return pointed;
  return required.find((k) => !granted(k, status)) ?? required[0] ?? "microphone";
}

const TITLES = { microphone: ["permOnboarding.micTitle", "permOnboarding.micPurpose"], accessibility: ["permOnboarding.accessibilityTitle", "permOnboarding.accessibilityPurpose"] };

const el = (tag, className, attrs = {}) => {
  const e = document.createElement(tag);
  if (className) e.className = className;
  for (const [k, v] of Object.entries(attrs)) if (v !== false && v !== null && v !== undefined) e.setAttribute(k, v === true ? "" : String(v));
  return e;
};
const msg = (tag, className, id, values) => {
  const e = el(tag, className);
  setMessageText(e, d(id, values));
  return e;
};

export function startPermOnboarding({ invoke = invokeCommand, doc = document, win = window } = {}) {
  const host = doc.getElementById("perm-onboarding-host");
  const content = host?.querySelector(".perm-onboarding-content") ?? null;
  const body = doc.body;
  const gate = () => win.parlinoAuthGate ?? null;
  const signedIn = () => gate()?.isAuthenticated?.() === true;

  const page = {
    status: null,
    openCounter: 0,
    opening: false,
    disposed: false,
    pointed: null,
    requested: false,
    repairPending: false,
    repairRunning: false,
    running: null,
    completing: false,
    poll: null,
    stale: null,
    carousel: null,
    slide: 0,
    hover: false,
    media: null,
    tip: null,
    error: null,
    focusBefore: null,
  };
  const isOpen = () => Boolean(host && !host.hidden);

  async function readStatus() {
    const status = await invoke("desktop_platform_status", {});
    if (status && typeof status === "object") page.status = status;
    return page.status;
  }

  // ---- open and close

  async function open({ force = false, signal, checkedStatus } = {}) {
    if (!host || page.opening || page.disposed || signal?.aborted || !signedIn()) return false;
    if (isOpen() && !force) return true;
    const counter = ++page.openCounter;
    page.opening = true;
    try {
      let status = checkedStatus ?? null;
      if (!status) {
        try {
          status = await readStatus();
        } catch {
          status = page.status;
        }
      } else page.status = status;
      if (counter !== page.openCounter || signal?.aborted) return false;
      if (!force && status && allRequiredGranted(status)) return false;
      await invoke("onboarding_permissions_state", {}).catch(() => null);
      if (counter !== page.openCounter || signal?.aborted || page.disposed) return false;
      if (!force && page.status && allRequiredGranted(page.status)) return false;
      page.pointed = null;
      page.requested = false;
      page.repairPending = false;
      page.error = null;
      page.tip = null;
      if (!isOpen()) {
        const active = doc.activeElement;
        page.focusBefore = active && active !== body && !host.contains(active) ? active : null;
      }
      host.hidden = false;
      body.classList.add("perm-onboarding-open");
      const guide = doc.getElementById("onboarding-host");
      if (guide?.hidden) guide.inert = true;
      updateInertness(doc);
      win.dispatchEvent(new CustomEvent("parlino:perm-onboarding-visibility", { detail: { open: true } }));
      render(true);
      startPoll();
      content?.querySelector(".perm-onboarding")?.focus({ preventScroll: true });
      return true;
    } finally {
      if (counter === page.openCounter) page.opening = false;
    }
  }

  function stopTimers() {
    if (page.poll !== null) win.clearInterval(page.poll);
    if (page.carousel !== null) win.clearInterval(page.carousel);
    if (page.stale !== null) win.clearTimeout(page.stale);
    page.poll = page.carousel = page.stale = null;
  }

  function close() {
    page.openCounter += 1;
    page.opening = false;
    stopTimers();
    if (!isOpen()) return;
    host.hidden = true;
    body.classList.remove("perm-onboarding-open");
    const guide = doc.getElementById("onboarding-host");
    if (guide?.hidden) guide.inert = false;
    updateInertness(doc);
    win.dispatchEvent(new CustomEvent("parlino:perm-onboarding-visibility", { detail: { open: false } }));
    if (page.focusBefore?.isConnected) page.focusBefore.focus?.({ preventScroll: true });
    page.focusBefore = null;
  }

  async function ensureRequiredPermissions({ signal } = {}) {
    if (!signedIn() || signal?.aborted) return false;
    if (isOpen()) return true;
    let status;
    try {
      status = await readStatus();
    } catch {
      return open({ force: true, signal });
    }
    if (signal?.aborted) return false;
    if (needsPermissionPage(status)) return open({ force: true, signal, checkedStatus: status });
    await invoke("onboarding_permissions_complete", {}).catch(() => null);
    return false;
  }

  // ---- the poll and the stale tip

  function startPoll() {
    if (page.poll !== null) win.clearInterval(page.poll);
    page.poll = win.setInterval(() => refresh(), POLL_MS);
  }

  async function refresh() {
    if (!isOpen()) return;
    const counter = page.openCounter;
    try {
      await readStatus();
    } catch {
      return;
    }
    if (counter !== page.openCounter || !isOpen()) return;
    if (granted("accessibility", page.status)) {
      if (page.stale !== null) win.clearTimeout(page.stale);
      page.stale = null;
      page.requested = false;
      page.repairPending = false;
    }
    render();
  }

  function armStaleTip() {
    if (granted("accessibility", page.status)) return;
    if (page.stale !== null) win.clearTimeout(page.stale);
    page.stale = win.setTimeout(() => {
      page.stale = null;
      page.tip = "stale";
      render();
    }, STALE_TIP_MS);
  }

  // ---- actions

  async function allow(kind) {
    const status = page.status;
    const platform = platformOf(status);
    page.pointed = kind;
    if (platform === "macos" || platform === "windows") {
      if (!requiredPermissionKinds(status).includes(kind)) return;
      if (kind === "accessibility") page.requested = true;
      if (platform === "macos") await invoke("desktop_open_onboarding_permission", { permission: kind }).catch(() => null);
      else if (kind === "microphone") await invoke("desktop_open_permission_settings", { permission: "microphone" }).catch(() => null);
    } else {
      if (page.running !== null || !allowButtonVisible(kind, status)) return;
      page.running = kind;
      render();
      if (kind === "accessibility") {
        page.requested = true;
        await invoke("desktop_request_accessibility_permission", {}).catch(() => null);
      } else {
        await invoke("desktop_request_microphone_permission", {}).catch(() => null);
      }
      page.running = null;
    }
    await refresh();
    armStaleTip();
  }

  async function repair() {
    if (platformOf(page.status) !== "macos" || page.running !== null || page.repairRunning) return;
    page.repairRunning = true;
    page.repairPending = true;
    page.tip = null;
    render();
    try {
      await invoke("desktop_repair_accessibility_permission", {});
    } catch (error) {
      page.repairRunning = false;
      page.tip = d("permOnboarding.repairAccessFailed", { detail: detailOf(error) });
      render();
    }
  }

  const detailOf = (error) => {
    if (typeof error === "string") return error;
    const described = errorDescriptor(error, null);
    if (typeof error?.message === "string") return error.message;
    return described?.id ?? String(error ?? "");
  };

  async function complete() {
    if (page.completing) return;
    const previous = page.status;
    let status = previous;
    try {
      status = await readStatus();
    } catch {
      status = previous;
    }
    if (!allRequiredGranted(status ?? {}) && !allRequiredGranted(previous ?? {})) {
      page.error = d("permOnboarding.continueBlocked");
      render();
      return;
    }
    if (!allRequiredGranted(status ?? {})) page.status = previous;
    page.completing = true;
    page.error = null;
    render();
    try {
      await invoke("onboarding_permissions_complete", {});
      const g = gate();
      if (g?.continueAfterPermissions) await g.continueAfterPermissions(close);
      else close();
      page.completing = false;
    } catch (error) {
      page.completing = false;
      render();
      page.error = d("permOnboarding.continueFailed", { detail: detailOf(error) });
      render();
      console.warn("[perm-onboarding] continue failed", error);
    }
  }

  // ---- rendering

  const theme = () => (doc.documentElement.getAttribute("data-theme") === "dark" ? "dark" : "light");

  function buildFrame() {
    const frame = el("div", "perm-onboarding", { tabindex: "-1", "aria-labelledby": "perm-onboarding-title" });
    const copy = el("div", "perm-onboarding-copy");
    const title = msg("h2", "perm-onboarding-title", "permOnboarding.title");
    title.id = "perm-onboarding-title";
    copy.append(title, msg("p", "perm-onboarding-subtitle", "permOnboarding.subtitle"));
    const windowsNote = msg("p", "perm-onboarding-note", "permOnboarding.windowsMicOnly");
    windowsNote.setAttribute("data-perm-windows", "");
    copy.append(windowsNote);
    const cards = el("div", "perm-onboarding-cards", { "data-perm-cards": true });
    const tip = el("div", "perm-onboarding-tip", { "data-perm-tip": true, role: "status", hidden: true });
    tip.append(el("p", null, { "data-perm-tip-text": true }));
    const repairButton = msg("button", "btn btn-secondary btn-small", "permOnboarding.repairAccess");
    repairButton.type = "button";
    repairButton.setAttribute("data-perm-repair", "");
    tip.append(repairButton);
    const foot = el("div", "perm-onboarding-footer");
    const error = el("p", "perm-onboarding-error", { "data-perm-error": true, role: "alert", hidden: true });
    const next = msg("button", "btn btn-primary", "permOnboarding.continue");
    next.type = "button";
    next.setAttribute("data-perm-continue", "");
    foot.append(error, next);
    copy.append(cards, tip, foot);
    const teach = el("figure", "perm-onboarding-teach", { "data-perm-teach": true });
    const slides = el("div", "perm-onboarding-slides", { "data-perm-slides": true });
    const dots = el("div", "perm-onboarding-dots", { "data-perm-dots": true });
    const unavailable = msg("p", "perm-onboarding-unavailable", "permOnboarding.teachVideoUnavailable");
    unavailable.setAttribute("data-perm-unavailable", "");
    unavailable.hidden = true;
    teach.append(slides, dots, unavailable, msg("figcaption", "perm-onboarding-hint", "permOnboarding.teachHint"));
    frame.append(copy, teach);
    content.replaceChildren(frame);
    page.media = null;
  }

  function card(kind) {
    const status = page.status ?? {};
    const state = cardState(kind, status);
    const ok = granted(kind, status);
    const [titleId, purposeId] = TITLES[kind] ?? TITLES.microphone;
    const item = el("div", "perm-card", { "data-perm-kind": kind, "data-state": state, tabindex: "0" });
    item.classList.toggle("is-granted", ok);
    item.classList.toggle("is-focus", kind === focusKind(status, page.pointed));
    const mark = el("span", "perm-card-mark", { "aria-hidden": "true" });
    mark.textContent = ok ? "✓" : "";
    const copy = el("div", "perm-card-copy");
    copy.append(msg("strong", null, titleId), msg("p", null, purposeId));
    const allowButton = msg("button", "btn btn-secondary btn-small", "permOnboarding.allow");
    allowButton.type = "button";
    allowButton.setAttribute("data-perm-allow", kind);
    const visible = allowButtonVisible(kind, status) && !ok;
    allowButton.hidden = !visible;
    item.classList.toggle("is-waiting", !visible && !ok);
    if (page.running === kind) {
      allowButton.disabled = true;
      allowButton.setAttribute("aria-busy", "true");
    }
    item.append(mark, copy, allowButton);
    return item;
  }

  function renderTeach() {
    const status = page.status ?? {};
    const next = { kind: focusKind(status, page.pointed), theme: theme(), platform: platformOf(status) };
    if (!teachMediaChanged(page.media, next)) return;
    page.media = next;
    page.slide = 0;
    const slides = content.querySelector("[data-perm-slides]");
    const dots = content.querySelector("[data-perm-dots]");
    const unavailable = content.querySelector("[data-perm-unavailable]");
    const sources = teachMediaFor(next.kind, next.platform, next.theme);
    let failed = 0;
    slides.replaceChildren();
    dots.replaceChildren();
    unavailable.hidden = true;
    sources.forEach((src, i) => {
      const img = el("img", "perm-onboarding-slide", { alt: "", src });
      img.hidden = i !== 0;
      img.addEventListener("error", () => {
        failed += 1;
        if (failed === sources.length) unavailable.hidden = false;
      });
      slides.append(img);
      if (sources.length > 1) {
        const dot = el("button", "perm-onboarding-dot", { type: "button", "data-perm-dot": String(i), "aria-label": String(i + 1) });
        dots.append(dot);
      }
    });
    dots.hidden = sources.length < 2;
    showSlide(0);
    if (page.carousel !== null) win.clearInterval(page.carousel);
    page.carousel = null;
    if (sources.length > 1) {
      page.carousel = win.setInterval(() => {
        if (!page.hover) showSlide((page.slide + 1) % sources.length);
      }, CAROUSEL_MS);
    }
  }

  function showSlide(n) {
    page.slide = n;
    content.querySelectorAll(".perm-onboarding-slide").forEach((img, i) => (img.hidden = i !== n));
    content.querySelectorAll("[data-perm-dot]").forEach((dot, i) => dot.setAttribute("aria-current", i === n ? "true" : "false"));
  }

  function render(fresh = false) {
    if (!content) return;
    if (fresh || !content.querySelector(".perm-onboarding")) buildFrame();
    const status = page.status ?? {};
    content.querySelector("[data-perm-windows]").hidden = platformOf(status) !== "windows";
    const cards = content.querySelector("[data-perm-cards]");
    const keep = doc.activeElement?.closest?.("[data-perm-kind]")?.getAttribute("data-perm-kind") ?? null;
    const keepAllow = doc.activeElement?.getAttribute?.("data-perm-allow") ?? null;
    cards.replaceChildren(...requiredPermissionKinds(status).map(card));
    if (keepAllow) cards.querySelector(`[data-perm-allow="${keepAllow}"]`)?.focus();
    else if (keep) cards.querySelector(`[data-perm-kind="${keep}"]`)?.focus();
    const tip = content.querySelector("[data-perm-tip]");
    const stale = shouldShowAccessibilityStaleTip(status, { requested: page.requested, repairPending: page.repairPending }) && page.tip !== null;
    tip.hidden = !stale;
    setMessageText(tip.querySelector("[data-perm-tip-text]"), page.tip && page.tip !== "stale" ? page.tip : d("permOnboarding.accessibilityStaleTip"));
    const repairButton = tip.querySelector("[data-perm-repair]");
    repairButton.hidden = platformOf(status) !== "macos";
    repairButton.disabled = page.repairRunning || page.running !== null;
    const ready = allRequiredGranted(status);
    const next = content.querySelector("[data-perm-continue]");
    next.disabled = !ready || page.completing;
    if (page.completing) next.setAttribute("aria-busy", "true");
    else next.removeAttribute("aria-busy");
    if (ready && !page.completing && page.error?.id === "permOnboarding.continueBlocked") page.error = null;
    const error = content.querySelector("[data-perm-error]");
    error.hidden = page.error === null;
    setMessageText(error, page.error ?? "");
    renderTeach();
  }

  // ---- wiring

  content?.addEventListener("click", (e) => {
    const t = e.target;
    const allowButton = t.closest?.("[data-perm-allow]");
    if (allowButton && !allowButton.disabled) return void allow(allowButton.getAttribute("data-perm-allow"));
    if (t.closest?.("[data-perm-repair]")) return void repair();
    if (t.closest?.("[data-perm-continue]")) return void complete();
    const dot = t.closest?.("[data-perm-dot]");
    if (dot) return void showSlide(Number(dot.getAttribute("data-perm-dot")));
    const item = t.closest?.("[data-perm-kind]");
    if (item) {
      page.pointed = item.getAttribute("data-perm-kind");
      render();
    }
  });
  const point = (e) => {
    const item = e.target.closest?.("[data-perm-kind]");
    const kind = item?.getAttribute("data-perm-kind");
    if (kind && kind !== page.pointed) {
      page.pointed = kind;
      render();
    }
  };
  content?.addEventListener("pointerover", point);
  content?.addEventListener("focusin", point);
  content?.addEventListener("keydown", (e) => {
    if ((e.key === "Enter" || e.key === " ") && e.target.closest?.("[data-perm-continue]")) {
      e.preventDefault();
      complete();
    }
  });
  content?.addEventListener("pointerenter", (e) => {
    if (e.target.closest?.("[data-perm-slides]")) page.hover = true;
  }, true);
  content?.addEventListener("pointerleave", (e) => {
    if (e.target.closest?.("[data-perm-slides]")) page.hover = false;
  }, true);
  const rerender = () => isOpen() && render();
  onLanguageRefresh(rerender);
  win.addEventListener("parlino:appearance-updated", rerender);
  win.addEventListener("parlino:onboarding-auth-lost", () => close());
  const authObserver = new MutationObserver(() => {
    if (body.getAttribute("data-auth-gate") === "locked") close();
  });
  authObserver.observe(body, { attributes: true, attributeFilter: ["data-auth-gate"] });
  win.addEventListener("pagehide", () => {
    page.disposed = true;
    authObserver.disconnect();
    close();
  }, { once: true });

  const api = Object.freeze({
    open,
    ensureBeforeOnboarding: (options) => ensureRequiredPermissions(options),
    ensureRequiredPermissions,
    isOpen,
    close,
    complete,
    requiredPermissionKinds,
    cardState,
    allRequiredGranted,
    needsPermissionPage,
    allowButtonVisible,
    shouldShowAccessibilityStaleTip,
    teachSlidesFor,
    teachMediaFor,
    teachMediaChanged,
  });
  win.parlinoPermOnboarding = api;
  return api;
}
