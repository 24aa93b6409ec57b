// The platform: the known platform, the window-scoped listening it decides, and the platform
// status monitor with its in-page shortcuts.
import { shellInterface } from "./channel.js";
import { isSupportedKeyCode, normalizeShortcut, normalizeKeySet } from "../../lib/keys.js";

// The platform, from the platform status once known, else from the shell's global object.
let knownPlatform = null;
export function currentPlatform() {
  return knownPlatform ?? globalThis.__PARLINO__?.platform ?? null;
}
// Platforms whose main window keeps a native frame, scope listening and confirm natively first.
export const usesNativeChrome = (platform = currentPlatform()) => platform === "macos" || platform === "linux";

export const windowTarget = (label) => ({ target: { kind: "WebviewWindow", label } });

export function scopedListen(listen, platform, label) {
  if (!usesNativeChrome(platform)) return listen;
  return (event, handler, options = {}) => listen(event, handler, { ...options, ...windowTarget(label) });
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
