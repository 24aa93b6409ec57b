// The writing toolkit's page state, shared by the Snippets and Style views: the last state the
// shell answered, the busy marker, the sign-in and error states, the one open editor, and the one
// path through which every change is applied. Answers are applied only while the page and account
// generations they started under still hold.
import { invokeCommand, shellInterface } from "../../../kit/bridge/channel.js";
import { classifyAccountError, errorDescriptor } from "../../../kit/bridge/errors.js";
import { createMessageDescriptor } from "../../../kit/i18n.js";

export const TOOLKIT_VIEWS = Object.freeze(["snippets", "style"]);
export const DEFAULT_SETTINGS = Object.freeze({ message_style: "formal", cleanup_mode: "cleanup", custom_cleanup_prompt: "" });

// Thrown to callers whose answer arrived after a reset: nothing is shown for it.
export const STALE = Symbol("stale");
export class InvalidStateError extends Error {
  constructor() {
    super("invalid_productivity_state");
  }
}

// A random version-4 UUID (randomUUID needs a secure context, which the app's scheme may not be).
export function randomUuid() {
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// The operation id of a save: the same mutations as the last attempt keep its id.
export function operationFor(owner, mutations) {
  const fingerprint = JSON.stringify(mutations);
  if (owner.operation?.fingerprint !== fingerprint) owner.operation = { fingerprint, id: randomUuid() };
  return owner.operation.id;
}

export const actionFailed = () => createMessageDescriptor("productivity.actionFailed");
export const commandError = (err) => (err instanceof InvalidStateError ? actionFailed() : errorDescriptor(err, "productivity.actionFailed"));

export function createToolkitController({ invoke = invokeCommand, doc = document, win = window } = {}) {
  const listeners = new Set();
  const page = {
    state: null,
    loading: false, // a load is running
    firstLoad: false, // the first load of this account runs: the skeleton shows
    busy: "",
    refreshAfter: false,
    signIn: null, // { kind, error } while the sign-in prompt stands in for the content
    error: null, // the banner's descriptor
    editor: null,
    search: "",
    transition: false,
  };
  const settingsOwner = { operation: null };
  let pageGeneration = 0;
  let accountGeneration = 0;
  // Raised by each change, so that a refresh sent before it does not put back the state it replaced.
  let changeGeneration = 0;
  let destroyed = false;
  let composing = false;
  let pressed = false; // the primary button is down on a toolkit view: its click must land on what it pressed
  let renderPending = false;

  const shown = () => TOOLKIT_VIEWS.includes(doc.body.getAttribute("data-view"));
  const stamp = () => {
    const p = pageGeneration;
    const a = accountGeneration;
    return () => !destroyed && p === pageGeneration && a === accountGeneration;
  };

  function emit() {
    if (composing || pressed) {
      renderPending = true;
      return;
    }
    renderPending = false;
    for (const l of [...listeners]) l(page);
  }

  function closeEditor() {
    const editor = page.editor;
    page.editor = null;
    if (editor?.element) {
      if (editor.element.open) editor.element.close();
      editor.element.remove();
    }
  }

  function reset() {
    pageGeneration += 1;
    page.state = null;
    page.busy = "";
    page.search = "";
    page.error = null;
    page.refreshAfter = false;
    page.loading = false;
    page.firstLoad = false;
    settingsOwner.operation = null;
    closeEditor();
  }

  function accept(answer) {
    if (!Number.isSafeInteger(answer?.account_revision)) throw new InvalidStateError();
    if (page.state && page.state.account_revision !== answer.account_revision) reset();
    page.state = answer;
    page.signIn = null;
  }

  // A sign-in kind of failure: the prompt replaces the content and the state goes.
  function signInFailure(err) {
    const kind = classifyAccountError(err);
    if (!kind) return false;
    page.signIn = { kind, error: err };
    page.state = null;
    page.error = null;
    closeEditor();
    return true;
  }

  function clearBusy() {
    page.busy = "";
    emit();
    if (page.refreshAfter) {
      page.refreshAfter = false;
      refresh({ silent: true });
    }
  }

  async function refresh({ silent = true } = {}) {
    if (destroyed || page.transition) return;
    if (page.busy || page.loading) {
      page.refreshAfter = true;
      return;
    }
    const current = stamp();
    const changes = changeGeneration;
    // A silent refresh over a shown state keeps the content as it is unless the answer changes it.
    const quiet = silent && page.state !== null;
    const before = quiet ? shownContent() : null;
    page.loading = true;
    if (!quiet) {
      page.firstLoad = !page.state;
      emit();
    }
    try {
      const answer = await invoke("productivity_get_state");
      if (!current()) return;
      // A change made meanwhile answered a newer state; the refresh runs again after it.
      if (changes !== changeGeneration) {
        page.refreshAfter = true;
        return;
      }
      accept(answer);
      page.error = null;
    } catch (err) {
      if (!current()) return;
      if (!signInFailure(err)) page.error = commandError(err);
    } finally {
      if (current()) {
        page.loading = false;
        page.firstLoad = false;
        if (!quiet || shownContent() !== before) emit();
        // A change still in flight keeps its busy marker and runs the remembered refresh at its end.
        if (!page.busy && page.refreshAfter) {
          page.refreshAfter = false;
          refresh({ silent: true });
        }
      }
    }
  }

  // What the views draw from the page state, to tell whether an answer changes it.
  function shownContent() {
    return JSON.stringify([page.state, page.error, page.signIn?.kind ?? null]);
  }

  // The one path of every change; answers the new state or throws the command's error (STALE
  // when the page was reset meanwhile).
  async function apply(mutations, operationId) {
    if (!page.state || page.busy) throw actionFailed();
    changeGeneration += 1;
    page.busy = mutations.some((m) => m.kind === "settings") ? "settings" : "saving";
    const current = stamp();
    emit();
    try {
      const answer = await invoke("productivity_apply", {
        request: { account_revision: page.state.account_revision, operation_id: operationId, mutations },
      });
      if (!current()) throw STALE;
      accept(answer);
      return answer;
    } catch (err) {
      if (err !== STALE && current()) signInFailure(err);
      throw current() ? err : STALE;
    } finally {
      if (current()) clearBusy();
    }
  }

  const settings = () => ({ ...DEFAULT_SETTINGS, ...pickSettings(page.state?.settings) });
  function pickSettings(s) {
    const out = {};
    for (const k of Object.keys(DEFAULT_SETTINGS)) if (s && typeof s[k] === "string") out[k] = s[k];
    return out;
  }

  // A settings change; false when nothing needed sending.
  async function changeSettings(changes) {
    if (!page.state) throw actionFailed();
    const now = settings();
    if (Object.entries(changes).every(([k, v]) => now[k] === v)) return false;
    const version = Number.isSafeInteger(page.state.settings?.version) ? page.state.settings.version : 0;
    const mutation = { kind: "settings", expected_version: version, value: { ...now, ...changes } };
    await apply([mutation], operationFor(settingsOwner, [mutation]));
    return true;
  }

  // A change made from the view itself: its error shows in the banner.
  async function run(action) {
    try {
      return await action();
    } catch (err) {
      if (err === STALE || page.signIn) return undefined;
      page.error = commandError(err);
      emit();
      return undefined;
    }
  }

  async function resolveConflict(action, confirm) {
    const first = page.state?.conflicts?.[0];
    if (!first || page.busy) return;
    if (confirm && !(await confirm())) return;
    if (page.state?.conflicts?.[0]?.operation_id !== first.operation_id || page.busy) {
      refresh({ silent: true });
      return;
    }
    const current = stamp();
    page.busy = action;
    emit();
    try {
      const answer = await invoke("productivity_resolve_conflict", {
        request: { account_revision: page.state.account_revision, operation_id: first.operation_id, action },
      });
      if (!current()) return;
      accept(answer);
      page.error = null;
    } catch (err) {
      if (!current()) return;
      if (!signInFailure(err)) page.error = commandError(err);
    } finally {
      if (current()) clearBusy();
    }
  }

  // ---- events

  const onFocus = () => {
    if (page.state) refresh({ silent: true });
  };
  const onReady = () => {
    page.transition = false;
    if (shown()) refresh({ silent: true });
  };
  const onCompositionStart = () => {
    composing = true;
  };
  const onCompositionEnd = () => {
    composing = false;
    if (renderPending) emit();
  };
  const onPointerDown = (e) => {
    if (e.button === 0 && e.target.closest?.("#snippets-view, #style-view")) pressed = true;
  };
  // The render held back by a press runs after the click that the release makes.
  const onPointerUp = () => {
    if (!pressed) return;
    pressed = false;
    if (renderPending) setTimeout(() => renderPending && emit(), 0);
  };
  win.addEventListener("focus", onFocus);
  win.addEventListener("parlino:account-ready", onReady);
  doc.addEventListener("compositionstart", onCompositionStart, true);
  doc.addEventListener("compositionend", onCompositionEnd, true);
  doc.addEventListener("pointerdown", onPointerDown, true);
  win.addEventListener("pointerup", onPointerUp, true);
  win.addEventListener("pointercancel", onPointerUp, true);

  return {
    page,
    desktop: () => shellInterface() !== null,
    settings,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    emit,
    refresh,
    apply,
    changeSettings,
    run,
    resolveConflict,
    closeEditor,
    stamp,
    // Action buttons wait for a change in flight and for the first load, never for a silent refresh.
    busy: () => page.busy !== "" || page.firstLoad || !page.state,
    // A view of the toolkit became visible.
    opened() {
      if (!page.state && !page.loading) refresh({ silent: false });
      else emit();
    },
    // The native "parlino:productivity-changed", or its subscription becoming ready.
    changed() {
      if (page.state || shown()) refresh({ silent: true });
    },
    accountChanged(payload) {
      accountGeneration += 1;
      reset();
      page.signIn = null;
      page.transition = payload?.transition === true;
      emit();
      if (!page.transition && shown()) refresh({ silent: false });
    },
    destroy() {
      destroyed = true;
      reset();
      listeners.clear();
      win.removeEventListener("focus", onFocus);
      win.removeEventListener("parlino:account-ready", onReady);
      doc.removeEventListener("compositionstart", onCompositionStart, true);
      doc.removeEventListener("compositionend", onCompositionEnd, true);
      doc.removeEventListener("pointerdown", onPointerDown, true);
      win.removeEventListener("pointerup", onPointerUp, true);
      win.removeEventListener("pointercancel", onPointerUp, true);
    },
  };
}

let shared = null;
// The one controller of the main page, made when either view first opens.
export function toolkit() {
  shared ??= createToolkitController();
  return shared;
}
export const toolkitMade = () => shared !== null;
