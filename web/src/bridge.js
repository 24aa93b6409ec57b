// The page side of the desktop shell: command calls, the desktop request router, resilient event
// subscriptions, window-scoped listening, surface requests, the platform status monitor with its
// in-page shortcuts, the error-to-message ladder and the main window's own small reports.
import { isMessageDescriptor, createMessageDescriptor } from "./lib/descriptor.js";
import { isSupportedKeyCode, normalizeShortcut, normalizeKeySet } from "./lib/keys.js";

export function shellInterface() {
  const api = globalThis.__PARLINO__;
  return api && typeof api.invoke === "function" ? api : null;
}

// The platform, from the platform status once known, else from the shell's global object.
let knownPlatform = null;
export function currentPlatform() {
  return knownPlatform ?? globalThis.__PARLINO__?.platform ?? null;
}
// Platforms whose main window keeps a native frame, scope listening and confirm natively first.
export const usesNativeChrome = (platform = currentPlatform()) => platform === "macos" || platform === "linux";

export function invokeCommand(command, args = {}) {
  const api = shellInterface();
  if (!api) return Promise.reject(new Error("The desktop shell is not available"));
  return api.invoke(command, args);
}

// ---- guarded page storage

export function readStorage(key, fallback = null) {
  try {
    const v = globalThis.localStorage?.getItem(key);
    return v === null || v === undefined ? fallback : v;
  } catch {
    return fallback;
  }
}

export function writeStorage(key, value) {
  try {
    if (globalThis.localStorage?.getItem(key) !== value) globalThis.localStorage?.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

export function removeStorage(key) {
  try {
    globalThis.localStorage?.removeItem(key);
  } catch {
    // storage unavailable
  }
}

// ---- desktop request router

const BASE = "http://desktop.invalid";
const HISTORY_ACTION = /^\/v1\/ui\/history\/(\d+)(?:\/(retry|open))?$/;

function jsonBody(body) {
  if (body === undefined || body === null || body === "") return undefined;
  return typeof body === "string" ? JSON.parse(body) : body;
}

export function routeDesktopRequest(requestPath, options = {}, invoke = invokeCommand) {
  const method = (options.method ?? "GET").toUpperCase();
  const url = new URL(requestPath, BASE);
  const path = url.pathname;
  const q = url.searchParams;
  const num = (name, fallback) => (q.has(name) ? Number(q.get(name)) : fallback);
  const history = HISTORY_ACTION.exec(path);
  if (path === "/v1/ui/account-statistics") return invoke("ui_account_statistics");
  if (path.startsWith("/v1/ui/state")) {
    const args = { limit: num("limit", 50), offset: num("offset", 0) };
    if (q.has("known")) args.knownTag = q.get("known");
    return invoke("ui_state", args);
  }
  if (path.startsWith("/v1/ui/history-retention-impact")) return invoke("ui_history_retention_impact", { limit: num("limit") });
  if (path === "/v1/ui/settings" && method === "PUT") return invoke("ui_update_settings", { payload: jsonBody(options.body) ?? {} });
  if (path === "/v1/ui/history" && method === "DELETE") return invoke("ui_clear_history");
  if (history && history[2] === "retry" && method === "POST") return invoke("ui_retry_history", { id: Number(history[1]) });
  if (history && history[2] === "open" && method === "POST") return invoke("ui_open_history_audio", { id: Number(history[1]) });
  if (history && !history[2] && method === "DELETE") return invoke("ui_delete_history", { id: Number(history[1]) });
  if (path === "/v1/ui/audio-devices") return invoke("audio_input_devices");
  if (path === "/v1/ui/autostart" && method === "PUT") {
    return invoke("set_autostart", { enabled: Boolean(jsonBody(options.body)?.enabled) });
  }
  if (path === "/v1/ui/autostart") return invoke("autostart_status");
  if (path === "/v1/ui/microphone-test/start" && method === "POST") return invoke("microphone_test_start");
  if (path === "/v1/ui/microphone-test/stop" && method === "POST") return invoke("microphone_test_stop");
  if (path === "/v1/ui/microphone-test/status") return invoke("microphone_test_status");
  throw new Error(`Unsupported desktop request: ${method} ${requestPath}`);
}

// ---- resilient event subscriber

export const RETRY_DELAYS = Object.freeze([1000, 2000, 5000, 10000, 30000]);

export function createEventSubscriber(listen, { timers = globalThis, log = console } = {}) {
  let disposed = false;
  const registrations = new Set();

  function subscribe(event, handler, { options, onReady } = {}) {
    if (disposed || typeof listen !== "function") return Promise.resolve();
    const reg = { event, unlisten: null, timer: null };
    registrations.add(reg);
    const wrapped = (e) => {
      if (disposed) return;
      try {
        const r = handler(e);
        if (r && typeof r.then === "function") r.catch((err) => log.warn("Desktop event handler failed", event, err));
      } catch (err) {
        log.warn("Desktop event handler failed", event, err);
      }
    };
    let failures = 0;
    let step = 0;
    let first = null;
    const attempt = async () => {
      reg.timer = null;
      if (disposed) return;
      try {
        if (!reg.unlisten) {
          const un = await (options === undefined ? listen(event, wrapped) : listen(event, wrapped, options));
          if (disposed) {
            await cleanup(event, un);
            return;
          }
          reg.unlisten = un;
          if (failures > 0 && onReady) await onReady({ recovered: true });
        } else if (onReady) {
          await onReady({ recovered: true });
        }
        step = 0;
      } catch (err) {
        if (disposed) return;
        failures += 1;
        log.warn("Desktop event subscription or state recovery failed; retrying", event, err);
        const delay = RETRY_DELAYS[Math.min(step, RETRY_DELAYS.length - 1)];
        step += 1;
        reg.timer = timers.setTimeout(attempt, delay);
      }
    };
    first = attempt();
    return first;
  }

  async function cleanup(event, un) {
    try {
      await un?.();
    } catch (err) {
      log.warn("Desktop event cleanup failed", event, err);
    }
  }

  function dispose() {
    if (disposed) return;
    disposed = true;
    for (const reg of registrations) {
      if (reg.timer !== null) timers.clearTimeout(reg.timer);
      if (reg.unlisten) cleanup(reg.event, reg.unlisten);
    }
    registrations.clear();
  }

  globalThis.addEventListener?.("pagehide", dispose, { once: true });
  return { subscribe, dispose };
}

// ---- window-scoped listening and surface requests

export const windowTarget = (label) => ({ target: { kind: "WebviewWindow", label } });

export function scopedListen(listen, platform, label) {
  if (!usesNativeChrome(platform)) return listen;
  return (event, handler, options = {}) => listen(event, handler, { ...options, ...windowTarget(label) });
}

export async function finishSurfaceRequest(requestId, invoke, action) {
  if (!requestId) return action();
  let opened = false;
  let failure = null;
  try {
    opened = (await action()) === true;
  } catch (err) {
    failure = { err };
  }
  try {
    await invoke("voice_bar_surface_finished", { requestId, opened });
  } catch {
    // fire-and-forget: the action's result stands
  }
  if (failure) throw failure.err;
  return opened;
}

// ---- errors to messages

const ACCOUNT_CODES = new Map([
  ["timeout", "authUi.requestTimeout"],
  ["request_timeout", "authUi.requestTimeout"],
  ["network", "authUi.networkError"],
  ["network_error", "authUi.networkError"],
  ["rate_limited", "authUi.rateLimited"],
  ["unauthorized", "authUi.sessionExpired"],
  ["session_expired", "authUi.sessionExpired"],
  ["invalid_code", "authUi.invalidCode"],
  ["invalid_credentials", "authUi.invalidCredentials"],
  ["account_changed", "authUi.accountChanged"],
  ["browser_open_failed", "native.auth.browserOpenFailed"],
  ["login_cancelled", "native.auth.loginCancelled"],
  ["login_expired", "native.auth.loginExpired"],
]);

// The message descriptor a failed command shows. `account` enables the sign-in code mapping.
export function errorDescriptor(error, fallback, { account = false } = {}) {
  if (isMessageDescriptor(error)) return error;
  if (error && typeof error === "object") {
    for (const f of ["error_descriptor", "userMessage", "message_descriptor", "messageDescriptor", "message"]) {
      if (isMessageDescriptor(error[f])) return error[f];
    }
    if (account) {
      const mapped = ACCOUNT_CODES.get(error.code ?? error.kind);
      if (mapped) return createMessageDescriptor(mapped);
      if (error.status === 429) return createMessageDescriptor("authUi.rateLimited");
      if (Number.isInteger(error.status) && error.status >= 500 && error.status <= 599) {
        return createMessageDescriptor("authUi.serviceTemporarilyUnavailableHTTPTryAgainLater", { status: error.status });
      }
    }
  }
  return typeof fallback === "string" ? createMessageDescriptor(fallback) : fallback;
}

function descriptorId(error) {
  if (!error || typeof error !== "object") return null;
  for (const v of [error, error.message, error.message_descriptor]) if (isMessageDescriptor(v)) return v.id;
  return null;
}

// Whether a command failed only because the account changed while it ran.
export function isAccountChanged(error) {
  return descriptorId(error) === "native.auth.accountChanged";
}

export function classifyAccountError(error) {
  const code = error?.code;
  const id = descriptorId(error);
  if (code === "auth.storage_unavailable" || id === "native.auth.credentialUnavailable") return "storage_unavailable";
  if (code === "auth.sign_in_required" || id === "native.voice_failure.sign_in_required.message") return "sign_in_required";
  return null;
}

// ---- page error reports

export function installPageErrorReports(invoke = invokeCommand, { now = () => Date.now(), target = globalThis } = {}) {
  const sent = [];
  const report = (event) => {
    const t = now();
    while (sent.length && t - sent[0] >= 60000) sent.shift();
    if (sent.length >= 10) return;
    sent.push(t);
    Promise.resolve()
      .then(() => invoke("ui_diagnostics_event", { event }))
      .catch(() => {});
  };
  const onError = (e) => {
    if (e.target === target) report("javascript_error");
  };
  const onRejection = () => report("unhandled_rejection");
  target.addEventListener("error", onError);
  target.addEventListener("unhandledrejection", onRejection);
  return () => {
    target.removeEventListener("error", onError);
    target.removeEventListener("unhandledrejection", onRejection);
  };
}

// ---- typable-focus reports

const NON_TEXT_INPUTS = new Set(["hidden", "button", "submit", "reset", "checkbox", "radio", "file", "image", "range", "color", "password"]);

export function isTypable(el) {
  if (!el || el.nodeType !== 1) return false;
  const tag = el.localName;
  if (tag === "textarea") return !el.disabled && !el.readOnly;
  if (tag === "input") {
    const type = (el.getAttribute("type") ?? "text").toLowerCase();
    return !el.disabled && !el.readOnly && !NON_TEXT_INPUTS.has(type);
  }
  return el.isContentEditable === true;
}

function deepActiveElement(doc) {
  let el = doc.activeElement;
  while (el?.shadowRoot?.activeElement) el = el.shadowRoot.activeElement;
  return el;
}

export function installTypableFocusReports(invoke = invokeCommand, doc = globalThis.document) {
  const win = doc.defaultView;
  const send = () => {
    const typable = doc.hasFocus() && isTypable(deepActiveElement(doc));
    Promise.resolve()
      .then(() => invoke("report_own_typable_focus", { typable }))
      .catch(() => {});
  };
  const later = () => queueMicrotask(send);
  doc.addEventListener("focusin", send, true);
  doc.addEventListener("focusout", later, true);
  win.addEventListener("focus", send);
  win.addEventListener("blur", send);
  doc.addEventListener("visibilitychange", send);
  send();
  return () => {
    doc.removeEventListener("focusin", send, true);
    doc.removeEventListener("focusout", later, true);
    win.removeEventListener("focus", send);
    win.removeEventListener("blur", send);
    doc.removeEventListener("visibilitychange", send);
  };
}

// ---- Alt-key diagnostics

const isAltKey = (e) => e.code === "AltLeft" || e.code === "AltRight" || e.key === "Alt" || e.key === "AltGraph";

export function installAltKeyDiagnostics(invoke = invokeCommand, win = globalThis) {
  const down = new Set();
  const keyOf = (e) => `${e.code}|${e.key}`;
  const describe = (e) => ({
    code: e.code === "AltLeft" || e.code === "AltRight" ? e.code : "other",
    key: e.key === "Alt" || e.key === "AltGraph" ? e.key : "other",
    location: e.location,
    repeat: e.repeat,
    ctrl: e.ctrlKey,
    alt: e.altKey,
    shift: e.shiftKey,
    meta: e.metaKey,
    isComposing: e.isComposing,
  });
  const send = (e, phase, paired) =>
    Promise.resolve()
      .then(() => invoke("ui_alt_key_diagnostic", { event: describe(e), phase, paired }))
      .catch(() => {});
  const onDown = (e) => {
    if (!e.isTrusted || !isAltKey(e)) return;
    const k = keyOf(e);
    if (down.has(k)) return;
    down.add(k);
    send(e, "down", true);
  };
  const onUp = (e) => {
    if (!e.isTrusted || !isAltKey(e)) return;
    const k = keyOf(e);
    const paired = down.delete(k);
    send(e, "up", paired);
  };
  const onBlur = () => down.clear();
  win.addEventListener("keydown", onDown, true);
  win.addEventListener("keyup", onUp, true);
  win.addEventListener("blur", onBlur);
  return () => {
    win.removeEventListener("keydown", onDown, true);
    win.removeEventListener("keyup", onUp, true);
    win.removeEventListener("blur", onBlur);
  };
}

// ---- platform status monitor

const monitors = new Map();

function validStatus(s) {
  return s && typeof s === "object" && typeof s.platform === "string" && typeof s.global_shortcuts?.available === "boolean";
}

export function inPageShortcuts(status) {
  if (!status || status.dom_shortcuts !== true || status.global_shortcuts?.available === true) return new Set();
  const out = new Set();
  for (const s of Array.isArray(status.shortcuts) ? status.shortcuts : []) {
    const n = normalizeShortcut(typeof s === "string" ? s : s?.shortcut);
    if (n) out.add(n);
  }
  return out;
}

export function createPlatformStatusMonitor({ target = globalThis, isSuspended, onStatus } = {}) {
  const existing = monitors.get(target);
  if (existing) {
    existing.configure({ isSuspended, onStatus });
    return existing.api;
  }
  const api = shellInterface();
  if (!api) {
    return { status: null, refresh: () => Promise.resolve(null), configure() {}, dispose() {} };
  }
  const handlers = new Set();
  let suspended = typeof isSuspended === "function" ? isSuspended : () => false;
  let status = null;
  let shortcuts = new Set();
  let running = null;
  let again = false;
  const pressed = new Set();
  const taken = new Set();
  let keyEpoch = 0;
  let keyChain = Promise.resolve();
  const unlistens = [];
  let disposed = false;

  const resetKeys = () => {
    pressed.clear();
    taken.clear();
    keyEpoch += 1;
  };

  const accept = (s) => {
    if (!validStatus(s)) return;
    const before = status?.global_shortcuts?.available;
    status = s;
    knownPlatform = s.platform;
    shortcuts = inPageShortcuts(s);
    if (before !== undefined && before !== s.global_shortcuts.available) resetKeys();
    for (const h of [...handlers]) {
      try {
        h(s);
      } catch {
        // a status handler's failure stays its own
      }
    }
  };

  const refresh = () => {
    if (running) {
      again = true;
      return running;
    }
    running = (async () => {
      do {
        again = false;
        try {
          accept(await api.invoke("desktop_platform_status"));
        } catch {
          // keep the previous status
        }
      } while (again && !disposed);
      running = null;
      return status;
    })();
    return running;
  };

  const sendKey = (code, down, repeat) => {
    const epoch = keyEpoch;
    keyChain = keyChain.then(() => {
      if (epoch !== keyEpoch || suspended()) return undefined;
      const args = down ? { code, down, repeat } : { code, down };
      return api.invoke("desktop_key_event", args).catch(() => {});
    });
  };

  const onKey = (e) => {
    if (!e.isTrusted || !isSupportedKeyCode(e.code) || shortcuts.size === 0) return;
    if (suspended()) {
      resetKeys();
      return;
    }
    const down = e.type === "keydown";
    if (down) {
      if (e.isComposing || e.key === "AltGraph") return;
      pressed.add(e.code);
      if (shortcuts.has(normalizeKeySet(pressed))) for (const k of pressed) taken.add(k);
    } else if (!pressed.has(e.code)) {
      return;
    }
    if (taken.has(e.code)) {
      e.preventDefault();
      e.stopPropagation();
    }
    sendKey(e.code, down, down ? e.repeat : undefined);
    if (!down) {
      pressed.delete(e.code);
      taken.delete(e.code);
    }
  };
  const onFocus = () => refresh();
  const onBlur = () => resetKeys();
  const doc = target.document ?? globalThis.document;
  const onVisibility = () => {
    if (doc.visibilityState === "visible") refresh();
    else resetKeys();
  };
  target.addEventListener("keydown", onKey, true);
  target.addEventListener("keyup", onKey, true);
  target.addEventListener("focus", onFocus);
  target.addEventListener("blur", onBlur);
  doc?.addEventListener("visibilitychange", onVisibility);
  if (typeof api.listen === "function") {
    for (const ev of ["parlino:settings-changed", "parlino:desktop-shortcuts-status", "parlino:microphone-permission-changed"]) {
      Promise.resolve(api.listen(ev, () => refresh()))
        .then((un) => (disposed ? un?.() : unlistens.push(un)))
        .catch(() => {});
    }
  }

  const configure = ({ isSuspended: test, onStatus: handler } = {}) => {
    if (typeof test === "function") suspended = test;
    if (typeof handler === "function") {
      handlers.add(handler);
      if (status) {
        try {
          handler(status);
        } catch {
          // ignored as above
        }
      }
    }
  };
  const dispose = () => {
    if (disposed) return;
    disposed = true;
    monitors.delete(target);
    target.removeEventListener("keydown", onKey, true);
    target.removeEventListener("keyup", onKey, true);
    target.removeEventListener("focus", onFocus);
    target.removeEventListener("blur", onBlur);
    doc?.removeEventListener("visibilitychange", onVisibility);
    for (const un of unlistens) Promise.resolve().then(() => un?.()).catch(() => {});
  };
  const monitor = {
    get status() {
      return status;
    },
    refresh,
    configure,
    dispose,
  };
  monitors.set(target, { api: monitor, configure });
  configure({ onStatus });
  refresh();
  return monitor;
}
