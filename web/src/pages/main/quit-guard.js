// The page side of a quit: on "parlino:prepare-quit" the page is frozen against input, its
// unsaved work is flushed and the result acknowledged with "macos_quit_ack". The page stays frozen
// until the matching "parlino:quit-cancelled" or the end of the application.
import { shellInterface } from "../../kit/bridge/channel.js";
import { currentPlatform, usesNativeChrome, windowTarget } from "../../kit/bridge/platform.js";

const BLOCKED_EVENTS = ["beforeinput", "keydown", "click", "submit", "paste", "drop"];
const RETRY_DELAYS_MS = [1000, 2000, 5000, 10000];

export function createQuitGuard({
  flush,
  win = globalThis,
  root = globalThis.document?.body ?? null,
  platform = currentPlatform,
  timers = globalThis,
} = {}) {
  const api = shellInterface();
  if (
    !usesNativeChrome(platform()) ||
    !api ||
    typeof api.listen !== "function" ||
    typeof flush !== "function" ||
    !root
  )
    return { ready: Promise.resolve(), dispose() {} };

  let disposed = false;
  let pending = null; // { requestId, wasInert }
  const settled = new Set();
  let unlisteners = [];
  let retryTimer = null;
  let retries = 0;

  const label = api.currentWindow?.label;
  const options = label ? windowTarget(label) : undefined;
  const listen = (event, handler) => (options === undefined ? api.listen(event, handler) : api.listen(event, handler, options));
  const removeLater = (list) => {
    for (const unlisten of list)
      timers.setTimeout(() => {
        try {
          Promise.resolve(unlisten?.()).catch(() => {});
        } catch {
          // already gone
        }
      }, 0);
  };

  const blocker = (e) => {
    if (!pending) return;
    e.preventDefault();
    e.stopImmediatePropagation();
  };

  function release() {
    if (!pending) return;
    root.inert = pending.wasInert;
    settled.add(pending.requestId);
    pending = null;
  }

  async function onPrepare(e) {
    const requestId = e?.payload?.requestId;
    if (disposed || typeof requestId !== "string" || !requestId || settled.has(requestId) || pending) return;
    const quit = { requestId, wasInert: root.inert === true };
    pending = quit;
    root.inert = true;
    let saved = true;
    try {
      saved = (await flush()) !== false;
    } catch {
      saved = false;
    }
    if (disposed || pending !== quit) return;
    try {
      await api.invoke("macos_quit_ack", { requestId, saved });
    } catch {
      // the native side cancels the quit at its time limit
    }
  }

  function onCancelled(e) {
    const requestId = e?.payload?.requestId;
    if (typeof requestId !== "string") return;
    settled.add(requestId);
    if (pending?.requestId === requestId) release();
  }

  async function subscribe() {
    const made = [];
    try {
      made.push(await listen("parlino:quit-cancelled", onCancelled));
      if (!disposed) made.push(await listen("parlino:prepare-quit", onPrepare));
    } catch {
      removeLater(made);
      if (disposed) return;
      const delay = RETRY_DELAYS_MS[Math.min(retries, RETRY_DELAYS_MS.length - 1)];
      retries += 1;
      retryTimer = timers.setTimeout(() => {
        retryTimer = null;
        subscribe();
      }, delay);
      return;
    }
    if (disposed) removeLater(made);
    else unlisteners = made;
  }

  function dispose() {
    if (disposed) return;
    disposed = true;
    if (retryTimer !== null) timers.clearTimeout(retryTimer);
    retryTimer = null;
    release();
    removeLater(unlisteners);
    unlisteners = [];
    for (const type of BLOCKED_EVENTS) win.removeEventListener?.(type, blocker, true);
    win.removeEventListener?.("pagehide", dispose);
  }

  for (const type of BLOCKED_EVENTS) win.addEventListener?.(type, blocker, true);
  win.addEventListener?.("pagehide", dispose);
  const ready = subscribe();
  return { ready, dispose };
}
