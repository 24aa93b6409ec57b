// The learned-term notice: one card that grows out of the voice-bar capsule, names the term the
// dictionary just learned, offers Undo and closes itself after a countdown on its close button.
// It keeps no state across notices and talks to the native side only through its commands.
import { formatDescriptor, observeMessages, onLanguageRefresh } from "../../kit/i18n.js";
import { createEventSubscriber, shellInterface } from "../../kit/bridge/channel.js";
import { currentPlatform, scopedListen } from "../../kit/bridge/platform.js";
import { errorDescriptor } from "../../kit/bridge/errors.js";
import { createMessageDescriptor, escapeHtml } from "../../lib/descriptor.js";
import { applyMarkupIcons } from "../../kit/ui-icons.js";
import { capsuleOrigin, morphCardIn, morphCardOut, resetCardMorph } from "../../kit/capsule-morph.js";
import { createCountdown, ringProgress } from "../../lib/countdown.js";

const LABEL = "dictionary-notice";
export const NOTICE_DURATION = 5000;
const REDUCED = "(prefers-reduced-motion: reduce)";
const STALE_UNDO_CODE =
  /^(?:dictionary_)?(?:entry|activation|undo|receipt|version|account)_(?:changed|stale|expired|invalid|mismatch|conflict|not_found)$/;
const STALE_UNDO_ID = "native.dictionary.the_undo_details_have_changed_please_use_recently_learned";

const pick = (raw, first, second) => (raw[first] !== undefined ? raw[first] : raw[second]);

// One entry as the card reads it; `null` when it has no id or no term.
export function normaliseEntry(raw) {
  if (!raw || typeof raw !== "object") return null;
  const id = raw.id === undefined || raw.id === null ? "" : String(raw.id);
  const term = typeof raw.term === "string" ? raw.term.trim() : String(raw.term ?? "").trim();
  if (id === "" || term === "") return null;
  return {
    id,
    term,
    expectedVersion: pick(raw, "expectedVersion", "version"),
    creationOperationId: pick(raw, "creation_operation_id", "creationOperationId"),
    activationId: pick(raw, "activation_id", "activationId"),
    activationVersion: pick(raw, "activation_version", "activationVersion"),
  };
}

// The notice to show, or `null` when the payload does not carry exactly one usable entry.
export function acceptedNotice(payload) {
  if (!payload || typeof payload !== "object") return null;
  const entries = (Array.isArray(payload.entries) ? payload.entries : []).map(normaliseEntry).filter(Boolean);
  const noticeId = typeof payload.noticeId === "string" ? payload.noticeId : "";
  const revision = payload.accountRevision;
  if (entries.length !== 1 || noticeId === "" || !Number.isSafeInteger(revision) || revision < 0) return null;
  return { noticeId, accountRevision: revision, entries };
}

export function isStaleUndoError(error) {
  if (!error || typeof error !== "object") return false;
  if (error.status === 409) return true;
  if (typeof error.code === "string" && STALE_UNDO_CODE.test(error.code)) return true;
  return error.id === STALE_UNDO_ID;
}

// The page without its native host: every command fails as not connected.
export function disconnectedInvoke() {
  return Promise.reject(createMessageDescriptor("dictionaryNotice.theLocalServiceIsNotConnected"));
}

export function startDictionaryNotice({ doc = document, invoke, listen, reducedMotion } = {}) {
  const $ = (name) => doc.querySelector(`[data-notice-${name}]`);
  const card = $("card");
  const ring = $("ring");
  const term = $("term");
  const undo = $("undo");
  const expired = $("expired");
  const close = $("close");
  const errorLine = $("error-line");
  const errorText = $("error");
  const errorClose = $("error-close");
  const announce = $("announce");
  const reduced = reducedMotion ?? (() => globalThis.matchMedia?.(REDUCED).matches === true);
  const win = doc.defaultView ?? globalThis;

  const page = {
    noticeId: "",
    accountRevision: 0,
    entries: [],
    countdown: null,
    focused: false,
    hovered: false,
    suspended: false,
    closed: true,
    noticeHeight: 0,
    actionPending: false,
    error: null,
  };
  let origin = null;
  let running = false;
  let isExpired = false;

  const setRing = (p) => ring.style.setProperty("stroke-dashoffset", String(p));
  const visible = () => !card.hidden;
  const paused = () => page.hovered || page.focused || page.suspended || page.actionPending;

  // ---- countdown and ring

  function syncCountdown() {
    if (!page.countdown || page.closed) return;
    if (paused()) {
      running = false;
      page.countdown.pause();
    } else if (!running) {
      running = true;
      setRing(ringProgress(NOTICE_DURATION, page.countdown.remaining()));
      page.countdown.resume();
    }
  }

  function cancelCountdown() {
    page.countdown?.cancel();
    page.countdown = null;
    running = false;
  }

  function startCountdown() {
    cancelCountdown();
    setRing(0);
    page.countdown = createCountdown(NOTICE_DURATION, {
      onProgress: (p) => {
        if (!running || !reduced()) setRing(p);
      },
      onEnd: () => {
        running = false;
        void closeCard();
      },
    });
    syncCountdown();
  }

  // ---- height

  function reportHeight() {
    if (!visible()) return;
    const height = Math.ceil(doc.body.getBoundingClientRect().height);
    if (!(height > 0) || height === page.noticeHeight) return;
    page.noticeHeight = height;
    invoke("dictionary_notice_resize", { height }).catch(() => {
      if (page.noticeHeight === height) page.noticeHeight = 0;
    });
  }
  if (typeof win.ResizeObserver === "function") new win.ResizeObserver(reportHeight).observe(doc.body);

  // ---- errors

  function renderError() {
    if (!page.error) {
      errorLine.hidden = true;
      errorText.textContent = "";
      return;
    }
    const e = page.error;
    errorText.textContent =
      typeof e === "string" ? e : formatDescriptor(errorDescriptor(e, "dictionaryNotice.actionFailedPleaseTryAgainLater"));
    errorLine.hidden = false;
  }

  // `null` stands for an error without a text of its own.
  function showError(error) {
    page.error = error ?? {};
    card.classList.replace("compact", "compact-note");
    card.classList.replace("info", "attention");
    renderError();
    reportHeight();
  }

  function dismissError() {
    page.error = null;
    card.classList.replace("compact-note", "compact");
    card.classList.replace("attention", "info");
    renderError();
    reportHeight();
  }

  // ---- showing and closing

  function setActionsBusy(busy) {
    undo.disabled = busy;
    card.toggleAttribute("aria-busy", busy);
    announce.textContent = busy ? formatDescriptor(createMessageDescriptor("dictionaryTransfer.undoing")) : "";
  }

  function renderUndo() {
    undo.hidden = isExpired;
    expired.hidden = !isExpired;
  }

  async function show(notice) {
    Object.assign(page, notice, { closed: false, suspended: false, actionPending: false, error: null });
    isExpired = false;
    term.innerHTML = escapeHtml(notice.entries[0].term);
    setActionsBusy(false);
    renderUndo();
    dismissError();
    card.hidden = false;
    page.hovered = pointerOnCard();
    const active = doc.activeElement;
    page.focused = card.contains(active) && active !== close && active !== errorClose;
    startCountdown();
    const id = page.noticeId;
    const from = await capsuleOrigin(invoke);
    if (page.noticeId !== id || page.closed) return;
    origin = from;
    reportHeight();
    await morphCardIn(card, origin);
    // A pointer that rested where the card grew never moved onto it: no enter event tells.
    if (page.noticeId === id && !page.closed && !page.hovered && pointerOnCard()) {
      page.hovered = true;
      syncCountdown();
    }
  }

  async function closeCard({ silent = false } = {}) {
    if (page.closed || !page.noticeId) return;
    const id = page.noticeId;
    page.closed = true;
    page.hovered = false;
    page.focused = false;
    cancelCountdown();
    await morphCardOut(card, origin);
    if (page.noticeId !== id || !page.closed) return;
    card.hidden = true;
    resetCardMorph(card);
    card.style.removeProperty("opacity");
    if (silent) return;
    invoke("dictionary_notice_dismiss", { noticeId: id }).catch((error) => {
      if (page.noticeId === id) showError(error);
    });
  }

  function reset() {
    Object.assign(page, {
      noticeId: "",
      accountRevision: 0,
      entries: [],
      focused: false,
      hovered: false,
      suspended: false,
      actionPending: false,
      closed: true,
      error: null,
    });
    cancelCountdown();
    resetCardMorph(card);
    card.style.removeProperty("opacity");
    card.hidden = true;
    dismissError();
    setActionsBusy(false);
  }

  function present(payload) {
    if (page.noticeId && !page.closed) return;
    const notice = acceptedNotice(payload);
    if (notice) void show(notice);
  }

  function suspend() {
    page.suspended = true;
    syncCountdown();
  }

  function resume() {
    const was = page.suspended;
    page.suspended = false;
    if (was && !page.closed && visible()) void morphCardIn(card, origin);
    syncCountdown();
  }

  // ---- undo

  async function runUndo() {
    const entry = page.entries[0];
    if (!entry || !page.noticeId || page.closed || page.actionPending || undo.disabled || isExpired) return;
    const id = page.noticeId;
    page.actionPending = true;
    syncCountdown();
    setActionsBusy(true);
    const args = {
      id: entry.id,
      noticeId: id,
      expectedVersion: entry.activationVersion ?? entry.expectedVersion,
      accountRevision: page.accountRevision,
    };
    if (entry.creationOperationId !== undefined && entry.creationOperationId !== null)
      args.creationOperationId = entry.creationOperationId;
    if (entry.activationId !== undefined && entry.activationId !== null) args.activationId = entry.activationId;
    if (entry.activationVersion !== undefined && entry.activationVersion !== null)
      args.activationVersion = entry.activationVersion;
    let failure = null;
    let ok = false;
    try {
      await invoke("dictionary_undo", args);
      ok = true;
    } catch (error) {
      failure = error ?? null;
    }
    if (page.noticeId !== id || page.closed) return;
    page.actionPending = false;
    setActionsBusy(false);
    if (ok) {
      void closeCard();
      return;
    }
    if (isStaleUndoError(failure)) {
      isExpired = true;
      renderUndo();
      cancelCountdown();
      setRing(100);
    }
    showError(failure);
    syncCountdown();
  }

  // ---- wiring

  // Where the pointer last was over this page; null once it left the window.
  let pointer = null;
  const notePointer = (e) => {
    pointer = { x: e.clientX, y: e.clientY };
    if (!page.noticeId || page.closed) return;
    const on = pointerOnCard();
    if (on !== page.hovered) {
      page.hovered = on;
      syncCountdown();
    }
  };
  doc.addEventListener("pointermove", notePointer, true);
  doc.addEventListener("pointerover", notePointer, true);
  doc.documentElement.addEventListener("pointerleave", () => {
    pointer = null;
  });
  function pointerOnCard() {
    if (card.hidden) return false;
    if (card.matches(":hover")) return true;
    if (!pointer) return false;
    const r = card.getBoundingClientRect();
    return pointer.x >= r.left && pointer.x < r.right && pointer.y >= r.top && pointer.y < r.bottom;
  }

  card.addEventListener("pointerenter", () => {
    page.hovered = true;
    syncCountdown();
  });
  card.addEventListener("pointerleave", () => {
    page.hovered = false;
    syncCountdown();
  });
  card.addEventListener("focusin", (e) => {
    page.focused = e.target !== close && e.target !== errorClose;
    syncCountdown();
  });
  card.addEventListener("focusout", (e) => {
    if (!card.contains(e.relatedTarget)) page.focused = false;
    syncCountdown();
  });
  card.addEventListener("keydown", (e) => {
    if (e.key === "Escape") void closeCard();
  });
  close.addEventListener("click", () => void closeCard());
  undo.addEventListener("click", () => void runUndo());
  errorClose.addEventListener("click", dismissError);
  onLanguageRefresh(renderError);

  const subscriber = createEventSubscriber(listen);
  const ready = Promise.all([
    subscriber.subscribe("dictionary-learning-notice", (e) => present(e?.payload)),
    subscriber.subscribe("dictionary-notice-reset", reset),
    subscriber.subscribe("dictionary-notice-suspend", suspend),
    subscriber.subscribe("dictionary-notice-resume", resume),
  ]).then(() => invoke("dictionary_notice_ready").catch((error) => showError(error)));

  return { page, ready, present, reset, suspend, resume, close: closeCard, dispose: subscriber.dispose };
}

const api = shellInterface();
if (globalThis.document?.querySelector("[data-notice-card]")) {
  observeMessages(document);
  applyMarkupIcons(document);
  startDictionaryNotice({
    invoke: api ? (command, args) => api.invoke(command, args) : disconnectedInvoke,
    listen: api ? scopedListen((e, h, o) => api.listen(e, h, o), currentPlatform(), LABEL) : undefined,
  });
}
